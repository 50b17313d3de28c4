"""Shared pieces of the Python package's tests: the mirl tool (MIRL_TOOL, set by CTest), pages
made with the encoder, and the tool's PBM output read back for pixel-for-pixel comparisons."""

import os
import subprocess

import numpy as np
import pytest

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures", "damaged")


def fixture(name):
    return os.path.join(FIXTURES, name)


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("MIRL_TOOL")
    if not path:
        pytest.skip("MIRL_TOOL names the mirl tool (CTest sets it)")
    return path


def run_tool(tool, *args):
    return subprocess.run([tool, *map(str, args)], capture_output=True, text=True)


def read_pbm(path):
    """A P4 file as a uint8 array with 1 = black."""
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=3)
    assert fields[0] == b"P4"
    width, height = int(fields[1]), int(fields[2])
    packed = np.frombuffer(fields[3], dtype=np.uint8).reshape(height, (width + 7) // 8)
    return np.unpackbits(packed, axis=1)[:, :width]


def tool_pixels(tool, path, tmp_path):
    """What `mirl convert` makes of the file, as 1 = black, and its exit status."""
    out = tmp_path / (os.path.basename(path) + ".pbm")
    result = run_tool(tool, "convert", path, "-o", out)
    return read_pbm(out), result


def document_page(width, height, seed):
    """A page with text-like strokes, rules and blocks: runs of every length, many changes."""
    rng = np.random.default_rng(seed)
    page = np.zeros((height, width), dtype=np.uint8)
    for _ in range(max(1, width * height // 2000)):
        y, x = rng.integers(0, height), rng.integers(0, width)
        h, w = rng.integers(1, 12), rng.integers(1, 40)
        page[y : y + h, x : x + w] = 1
    page[height // 3, :] = 1
    page[:, width // 2] ^= 1
    return page
