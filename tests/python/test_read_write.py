"""mirl.info, mirl.read, mirl.rows and mirl.write against the mirl tool, and their errors."""

import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import mirl
from conftest import document_page, fixture, read_pbm, run_tool, tool_pixels

# (width, height, variant, polarity, lossy): odd widths around byte and word edges, every
# coding variant family and both polarities.
ROUND_TRIPS = [
    (1, 1, 1, 0, None),
    (7, 5, 0, 0, None),
    (9, 40, 1, 1, None),
    (33, 17, 2, 0, None),
    (64, 64, 2, 1, None),
    (257, 130, 1, 0, None),
    (300, 211, 2, 0, 4),
]


@pytest.mark.parametrize("width,height,variant,polarity,lossy", ROUND_TRIPS)
def test_write_read_match_the_tool(tool, tmp_path, width, height, variant, polarity, lossy):
    page = document_page(width, height, seed=width * height)
    path = tmp_path / "page.mirl"
    mirl.write(path, page, variant=variant, polarity=polarity, lossy=lossy)

    read = mirl.read(path)
    expected, result = tool_pixels(tool, path, tmp_path)
    assert result.returncode == 0, result.stderr
    assert read.pixels.dtype == np.uint8 and read.pixels.shape == (height, width)
    assert np.array_equal(read.pixels, expected)
    if lossy is None:
        assert np.array_equal(read.pixels, page)
    assert read.complete and read.damage is None
    assert read.variant == variant
    black, white = (0, 0, 0), (255, 255, 255)
    assert read.palette == ((black, white) if polarity == 0 else (white, black))

    packed = mirl.read(path, packed=True).pixels
    assert packed.shape == (height, (width + 7) // 8)
    assert np.array_equal(np.unpackbits(packed, axis=1)[:, :width], read.pixels)
    assert np.array_equal(np.array(list(mirl.rows(path))), read.pixels)


def test_bool_and_wider_integer_pixels_encode_alike(tmp_path):
    page = document_page(50, 30, seed=3)
    files = []
    for i, pixels in enumerate([page.astype(bool), page.astype(np.int64), page]):
        mirl.write(tmp_path / f"{i}.mirl", pixels)
        files.append((tmp_path / f"{i}.mirl").read_bytes())
    assert files[0] == files[1] == files[2]
    assert mirl.encode(page) == files[0]


def test_info_has_the_fields_of_the_tools_json(tool, tmp_path):
    path = tmp_path / "page.mirl"
    mirl.write(path, document_page(120, 80, seed=1), variant=2, polarity=1)
    result = run_tool(tool, "info", "--json", path)
    assert result.returncode == 0
    assert mirl.info(path) == json.loads(result.stdout)[0]
    assert mirl.info(os.fsencode(path))["width"] == 120


def test_version_is_the_tools(tool):
    result = run_tool(tool, "--version")
    assert result.returncode == 0
    assert result.stdout.split() == ["mirl", mirl.__version__]


@pytest.mark.parametrize("call", [mirl.info, mirl.read, lambda p: list(mirl.rows(p))])
def test_a_fifo_reads_like_the_file(tmp_path, call):
    # A FIFO cannot seek: it is read whole first, then decoded as the file would be.
    page = document_page(120, 50, seed=3)
    path = tmp_path / "page.mirl"
    mirl.write(path, page)
    data = path.read_bytes()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(data))
    writer.start()
    got = call(fifo)
    writer.join()
    want = call(path)
    if isinstance(got, dict):
        assert {k: v for k, v in got.items() if k != "file"} == {
            k: v for k, v in want.items() if k != "file"
        }
    elif isinstance(got, list):
        assert all(np.array_equal(a, b) for a, b in zip(got, want)) and len(got) == len(want)
    else:
        assert np.array_equal(got.pixels, want.pixels)


# The second: two bytes short of the sample, which the same bytes and five others make whole
# with other rows, so that no decode of the cut can call it complete.
@pytest.mark.parametrize("name", ["small-v2-cut-169.mirl", "sample-cut-19305.mirl"])
def test_damaged_file_gives_the_tools_rows_and_report(tool, tmp_path, name):
    path = fixture(name)
    page = mirl.read(path)
    expected, result = tool_pixels(tool, path, tmp_path)
    assert result.returncode == 3
    assert np.array_equal(page.pixels, expected)
    assert not page.complete
    assert page.damage.kind == "truncated"
    assert 0 < page.damage.rows < page.damage.height == page.pixels.shape[0]
    assert page.damage.message in result.stderr
    assert not page.pixels[page.damage.rows :].any()

    with pytest.raises(mirl.DamagedFile, match=name) as raised:
        mirl.read(path, strict=True)
    assert raised.value.damage == page.damage

    stream = mirl.rows(path)
    assert np.array_equal(np.array(list(stream)), page.pixels)
    assert stream.damage == page.damage
    with pytest.raises(mirl.DamagedFile):
        list(mirl.rows(path, strict=True))


def test_rows_stopped_early_end_the_load(tmp_path):
    path = tmp_path / "page.mirl"
    mirl.write(path, document_page(40, 3000, seed=5))
    with mirl.rows(path) as stream:
        first = next(stream)
    assert first.shape == (40,)
    assert list(stream) == []
    stream = mirl.rows(path)
    next(stream)
    del stream  # the load's thread ends with it


def _foreign(tmp_path):
    path = tmp_path / "notes.mirl"
    path.write_text("not an image\n")
    return path


def _empty(tmp_path):
    path = tmp_path / "empty.mirl"
    path.write_bytes(b"")
    return path


@pytest.mark.parametrize("call", [mirl.info, mirl.read, mirl.rows])
@pytest.mark.parametrize(
    "make,error",
    [
        (lambda t: t / "missing.mirl", FileNotFoundError),
        (lambda t: t, IsADirectoryError),
        (_foreign, mirl.NotThisFormat),
        (_empty, mirl.NotThisFormat),
    ],
)
def test_errors_name_the_file(tmp_path, call, make, error):
    path = make(tmp_path)
    with pytest.raises(error) as raised:
        call(path)
    assert str(path) in str(raised.value)


# A folder and a file whose names are not UTF-8, given as bytes and as the str os.fsdecode
# makes of them: written, read, streamed and described under their own bytes, and named in
# pages, fields and errors by that str.
@pytest.mark.parametrize("form", [bytes, os.fsdecode], ids=["bytes", "fsdecode"])
def test_names_that_are_not_utf8_reach_the_system_as_their_bytes(tmp_path, form):
    folder = os.path.join(os.fsencode(tmp_path), b"scans \xff")
    os.mkdir(folder)
    name = os.path.join(folder, b"caf\xe9.mirl")
    pixels = document_page(61, 23, seed=7)
    mirl.write(form(name), pixels)
    assert os.listdir(folder) == [b"caf\xe9.mirl"]
    shown = os.fsdecode(name)
    page = mirl.read(form(name))
    assert page.path == shown and np.array_equal(page.pixels, pixels)
    assert np.array_equal(np.stack(list(mirl.rows(form(name)))), pixels)
    assert mirl.info(form(name))["file"] == shown

    missing = os.path.join(folder, b"gone \xfe.mirl")
    with pytest.raises(FileNotFoundError) as raised:
        mirl.read(form(missing))
    assert raised.value.filename == os.fsdecode(missing)
    foreign = os.path.join(folder, b"notes \xfe.mirl")
    with open(foreign, "wb") as f:
        f.write(b"shelf list, not an image\n")
    with pytest.raises(mirl.NotThisFormat) as raised:
        mirl.info(form(foreign))
    assert os.fsdecode(foreign) in str(raised.value)


@pytest.mark.parametrize(
    "pixels,kwargs,error,words",
    [
        (np.zeros((4, 4), dtype=np.float32), {}, TypeError, "float32"),
        (np.array([["a"]]), {}, TypeError, "<U1"),
        (np.zeros((2, 3, 4), dtype=np.uint8), {}, ValueError, "2-D"),
        (np.zeros((0, 5), dtype=np.uint8), {}, ValueError, "1 to 65535"),
        (np.full((3, 3), 2, dtype=np.uint8), {}, ValueError, "row 0, column 0"),
        (np.array([[0, 1], [1, -1]]), {}, ValueError, "pixels are 0"),
        (np.zeros((3, 3), dtype=np.uint8), {"variant": 1, "lossy": 2}, ValueError, "variant"),
        (np.zeros((3, 3), dtype=np.uint8), {"polarity": 2}, ValueError, "polarity"),
    ],
)
def test_write_refuses_what_it_cannot_encode(tmp_path, pixels, kwargs, error, words):
    path = tmp_path / "out.mirl"
    with pytest.raises(error, match=words):
        mirl.write(path, pixels, **kwargs)
    assert os.listdir(tmp_path) == []


def test_write_into_a_missing_folder_names_it(tmp_path):
    with pytest.raises(OSError, match="nowhere"):
        mirl.write(tmp_path / "nowhere" / "x.mirl", np.zeros((2, 2), dtype=np.uint8))


def test_a_page_too_big_for_memory_raises_memory_error(tmp_path):
    # 4 GiB of pixels under a 1 GiB address-space limit: in a child, so the limit stays there.
    path = tmp_path / "big.mirl"
    mirl.write(path, np.zeros((65535, 16), dtype=np.uint8))
    data = bytearray(path.read_bytes())
    data[16:18] = (65535).to_bytes(2, "little")  # the header's width
    path.write_bytes(bytes(data))
    assert mirl.info(path)["width"] == 65535
    child = (
        "import resource, sys, mirl\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))\n"
        "try:\n"
        "    mirl.read(sys.argv[1])\n"
        "except MemoryError as e:\n"
        "    print(e)\n"
        "    sys.exit(0)\n"
        "sys.exit(1)\n"
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", child, str(path)], capture_output=True,
                            text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert "big.mirl" in result.stdout


def test_rows_of_a_tall_wide_page_stay_in_row_memory(tmp_path):
    # A 65535 x 4000 page holds 262 MB of pixels; streaming it must stay far below.
    path = tmp_path / "wide.mirl"
    child_write = (
        "import sys, numpy as np, mirl\n"
        "page = np.zeros((4000, 65535), dtype=np.uint8)\n"
        "page[::7, ::3] = 1\n"
        "mirl.write(sys.argv[1], page)\n"
    )
    subprocess.run([sys.executable, "-c", child_write, str(path)], check=True, timeout=300)
    child_read = (
        "import resource, sys, mirl\n"
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "n = black = 0\n"
        "for row in mirl.rows(sys.argv[1]):\n"
        "    n += 1\n"
        "    black += int(row.sum())\n"
        "after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
        "print(n, black, (after - before) // 1024)\n"
    )
    out = subprocess.run([sys.executable, "-c", child_read, str(path)], check=True,
                         capture_output=True, text=True, timeout=300).stdout.split()
    rows, black, grown_mb = map(int, out)
    assert rows == 4000 and black == len(range(0, 4000, 7)) * len(range(0, 65535, 3))
    assert grown_mb < 40


@pytest.mark.parametrize(
    "work",
    [
        lambda path: mirl.read(path, verify=False),
        lambda path: sum(1 for _ in mirl.rows(path, packed=True)),
        lambda path: mirl.encode(np.ones((1500, 1500), dtype=np.uint8)),
    ],
    ids=["read", "rows", "encode"],
)
def test_the_gil_is_given_up_while_working(tmp_path, work):
    # With a switch interval far longer than the test, a thread holding the GIL keeps it until
    # it blocks: the main thread then gets to run during the work only if the work gives the
    # GIL up, and so finds the worker still in its first call.
    path = tmp_path / "page.mirl"
    mirl.write(path, document_page(1500, 2000, seed=9))
    calls = 20
    done = []
    started = threading.Event()

    def worker():
        started.set()
        for _ in range(calls):
            work(path)
            done.append(1)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=worker)
        thread.start()
        started.wait()
        seen = len(done)
    finally:
        sys.setswitchinterval(interval)
    thread.join()
    assert seen < calls
