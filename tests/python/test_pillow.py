"""The Pillow plugin: opening, loading damaged files, saving every mode."""

import gc
import io
import os
import tempfile

import numpy as np
import pytest
from PIL import Image, ImageFile

import mirl
from conftest import document_page, fixture, run_tool, tool_pixels


@pytest.fixture
def page_file(tmp_path):
    path = tmp_path / "page.mirl"
    mirl.write(path, document_page(203, 97, seed=2), polarity=1)
    return path


def test_open_gives_the_tools_pixels(tool, tmp_path, page_file):
    with Image.open(page_file) as im:
        assert im.format == "MIRL"
        assert (im.mode, im.size) == ("1", (203, 97))
        assert im.info["compression"] == "mirl"
        black = ~np.asarray(im, dtype=bool)
    expected, _ = tool_pixels(tool, page_file, tmp_path)
    assert np.array_equal(black, expected.astype(bool))


def test_open_from_a_stream(page_file):
    with Image.open(io.BytesIO(page_file.read_bytes())) as im:
        from_stream = np.asarray(im)
    with Image.open(page_file) as im:
        assert np.array_equal(from_stream, np.asarray(im))


# An image opened from a stream decodes a copy of its bytes: in a memory file, or where the
# system has none in a temporary file. Neither outlives the image: opened and closed, left to
# the collector, loaded, the copies are gone, with no file left in TMPDIR and no descriptor
# held; a closed image whose copy is gone can no longer be loaded.
@pytest.mark.parametrize("memory", [True, False], ids=["memory file", "temporary file"])
def test_an_image_from_a_stream_leaves_no_copy_behind(page_file, tmp_path, monkeypatch, memory):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    monkeypatch.setattr(tempfile, "tempdir", None)
    if not memory:
        monkeypatch.delattr(os, "memfd_create")
    data = page_file.read_bytes()
    with Image.open(page_file) as im:
        expected = np.asarray(im)
    descriptors = len(os.listdir("/proc/self/fd"))
    for _ in range(5):
        with Image.open(io.BytesIO(data)) as im:
            assert im.size == (203, 97)
    Image.open(io.BytesIO(data)).close()
    im = Image.open(io.BytesIO(data))
    del im
    gc.collect()
    with Image.open(io.BytesIO(data)) as im:
        assert np.array_equal(np.asarray(im), expected)
    assert list(scratch.iterdir()) == []
    assert len(os.listdir("/proc/self/fd")) == descriptors
    with Image.open(io.BytesIO(data)) as im:
        pass
    with pytest.raises(ValueError, match="closed"):
        im.load()


def test_damaged_file_raises_on_load_unless_truncated_images_are_allowed(tool, tmp_path,
                                                                        monkeypatch):
    path = fixture("small-v2-cut-169.mirl")
    with Image.open(path) as im:
        assert im.size == (203, 97)
        with pytest.raises(OSError, match="truncated"):
            im.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as im:
        black = ~np.asarray(im, dtype=bool)
        assert im.info["damage"].kind == "truncated"
    expected, _ = tool_pixels(tool, path, tmp_path)
    assert np.array_equal(black, expected.astype(bool))


def _block_grey(white, factor):
    """The grey of each factor x factor block of a page of booleans (True = white), the last
    blocks cut at the edges, rounded as the plugin rounds."""
    h, w = white.shape
    out = np.empty((-(-h // factor), -(-w // factor)), dtype=np.uint8)
    for r in range(out.shape[0]):
        for c in range(out.shape[1]):
            block = white[r * factor:(r + 1) * factor, c * factor:(c + 1) * factor]
            out[r, c] = (int(block.sum()) * 255 + block.size // 2) // block.size
    return out


# draft() (which Image.thumbnail calls) reduces the page by the largest whole factor that keeps
# it at least the size asked for, box-filtered while it decodes: each pixel is the grey of the
# block it covers, in the palette's colours, for both polarities and a size that is not a
# multiple of the factor; where no factor fits, nothing changes.
@pytest.mark.parametrize("polarity", [0, 1])
def test_draft_reduces_while_decoding(tmp_path, polarity):
    path = tmp_path / "page.mirl"
    mirl.write(path, document_page(203, 97, seed=3), polarity=polarity)
    with Image.open(path) as im:
        white = np.asarray(im, dtype=bool)
    with Image.open(path) as im:
        mode, box = im.draft("L", (60, 30))
        assert (mode, im.size) == ("L", (68, 33))
        assert box == (0, 0, 203 / 3, 97 / 3)
        assert np.array_equal(np.asarray(im), _block_grey(white, 3))
    with Image.open(path) as im:
        assert im.draft("L", (150, 90)) is None
        assert (im.mode, im.size) == ("1", (203, 97))
    with Image.open(path) as im:
        im.thumbnail((40, 40))
        assert im.mode == "L" and max(im.size) == 40


def test_draft_of_a_damaged_file_keeps_the_rules_of_load(monkeypatch):
    path = fixture("small-v2-cut-169.mirl")
    with Image.open(path) as im:
        im.draft("L", (50, 20))
        with pytest.raises(OSError, match="truncated"):
            im.load()
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as im:
        im.draft("L", (50, 20))
        im.load()
        assert im.info["damage"].kind == "truncated"
        with Image.open(path) as whole:
            white = np.asarray(whole.convert("1"), dtype=bool)
        assert np.array_equal(np.asarray(im), _block_grey(white, 4))


def test_foreign_file_is_not_identified(tmp_path):
    path = tmp_path / "x.mirl"
    path.write_bytes(b"MIRL" + b"\0" * 3)  # the magic, then too short for a header
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(path)


def test_save_bilevel_round_trips(tmp_path):
    page = document_page(77, 41, seed=4).astype(bool)
    im = Image.fromarray(~page)  # mode "1": True is white
    path = tmp_path / "saved.mirl"
    im.save(path)
    assert np.array_equal(mirl.read(path).pixels.astype(bool), page)
    im.save(tmp_path / "v2.mirl", variant=2, polarity=1)
    assert mirl.info(tmp_path / "v2.mirl")["coding_variant"] == 2
    assert np.array_equal(mirl.read(tmp_path / "v2.mirl").pixels.astype(bool), page)


# (mode, pixel, black): the threshold is half of the Rec. 709 luminance; transparency shows
# white.
THRESHOLDS = [
    ("L", 127, True),
    ("L", 128, False),
    ("RGB", (255, 0, 0), True),  # luminance 54
    ("RGB", (0, 255, 0), False),  # 182
    ("RGB", (120, 140, 100), False),  # 132.7
    ("RGB", (140, 120, 160), True),  # 127.2
    ("RGBA", (0, 0, 0, 0), False),
    ("RGBA", (0, 0, 0, 255), True),
    ("RGBA", (0, 0, 0, 100), False),  # black at 100/255 over white: 155
    ("RGBA", (0, 0, 0, 160), True),  # 95
    ("LA", (0, 120), False),  # 135
]


@pytest.mark.parametrize("mode,pixel,black", THRESHOLDS)
def test_save_makes_other_modes_bilevel_at_half_luminance(tmp_path, mode, pixel, black):
    path = tmp_path / "t.mirl"
    Image.new(mode, (5, 3), pixel).save(path)
    assert (mirl.read(path).pixels == int(black)).all()


@pytest.mark.parametrize("options,flags", [({}, []), ({"threshold": 30}, ["--threshold", "30"]),
                                           ({"dither": True}, ["--dither"])])
def test_save_converts_shades_as_mirl_encode_does(tool, tmp_path, options, flags):
    x, y = np.meshgrid(np.arange(90), np.arange(60))
    rgba = np.stack([x * 2.8, y * 4.2, (x + y) * 1.7, 255 - y], axis=-1).astype(np.uint8)
    im = Image.fromarray(rgba, "RGBA")
    im.save(tmp_path / "in.png")
    result = run_tool(tool, "encode", tmp_path / "in.png", tmp_path / "tool.mirl", *flags)
    assert result.returncode == 0, result.stderr
    im.save(tmp_path / "pillow.mirl", **options)
    assert (tmp_path / "pillow.mirl").read_bytes() == (tmp_path / "tool.mirl").read_bytes()


def test_save_of_a_palette_image_takes_its_colours(tmp_path):
    im = Image.new("P", (4, 2))
    im.putpalette([255, 255, 255, 0, 0, 0])
    im.putpixel((1, 0), 1)
    im.save(tmp_path / "p.mirl")
    expected = np.zeros((2, 4), dtype=np.uint8)
    expected[0, 1] = 1
    assert np.array_equal(mirl.read(tmp_path / "p.mirl").pixels, expected)


@pytest.mark.parametrize("mode", ["I", "F", "CMYK"])
def test_save_refuses_modes_without_a_luminance(tmp_path, mode):
    with pytest.raises(OSError, match=f"cannot write mode {mode}"):
        Image.new(mode, (3, 3)).save(tmp_path / "x.mirl")
