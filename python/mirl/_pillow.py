"""The Pillow plugin: Image.open of a .mirl file gives a mode "1" image, Image.save writes one.

Pages are decoded through the package (the filter module, with the tool's damage checks) when
the image is loaded, not when it is opened. A damaged file opens, and loading it raises
OSError("image file is truncated ...") unless ImageFile.LOAD_TRUNCATED_IMAGES is set; then it
loads with the rows it holds and white rows after them, and info["damage"] tells what happened.

An image opened from a stream that is not a file on disk decodes a copy of the stream's bytes:
a memory file where the system has them, else a temporary file. The copy goes when the image
is loaded, closed or collected; a closed image that was not loaded cannot be loaded then.

Image.thumbnail() and draft() decode a page reduced by a whole factor as it decodes: a mode "L"
image, each pixel the grey of the block of the page it covers, with no page-sized buffer.

Saving takes mode "1" as it is; "L", "LA", "RGB", "RGBA" and "P" are made bilevel by the
conversion of ``mirl encode``: composited onto white, then black where the luminance (Rec. 709
weights) is below the threshold (50 per cent unless given), or dithered. Other modes are
refused. Save options: variant, polarity, lossy, tier3 (as mirl.write), threshold (per cent),
dither.
"""

import os
import tempfile
import weakref

import numpy as np
from PIL import Image, ImageFile

import mirl

from . import _mirl

FORMAT = "MIRL"
_MAGIC = _mirl.MAGIC


def _accept(prefix):
    return prefix[: len(_MAGIC)] == _MAGIC


class _StreamCopy:
    """The bytes of a stream where the package can decode them by name: a memory file, named
    through /proc/self/fd, or where there is none a temporary file. release() frees it, and
    so does the collection of this record."""

    def __init__(self, fp):
        fd = _memory_file()
        if fd is not None:
            self._release = weakref.finalize(self, os.close, fd)
            self.path = f"/proc/self/fd/{fd}"
            with os.fdopen(os.dup(fd), "wb") as copy:
                _copy_stream(fp, copy)
        else:
            with tempfile.NamedTemporaryFile(suffix=".mirl", delete=False) as copy:
                self._release = weakref.finalize(self, _remove, copy.name)
                _copy_stream(fp, copy)
            self.path = copy.name

    def release(self):
        self._release()


def _memory_file():
    """A memory file that this process can open by name, or None."""
    try:
        fd = os.memfd_create("mirl-image", os.MFD_CLOEXEC)
    except (AttributeError, OSError):
        return None
    if not os.path.exists(f"/proc/self/fd/{fd}"):
        os.close(fd)
        return None
    return fd


def _copy_stream(fp, out):
    while True:
        block = fp.read(1 << 20)
        if not block:
            break
        out.write(block)


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class MirlImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = _mirl.FORMAT_NAME

    def _open(self):
        if not _accept(self.fp.read(len(_MAGIC))):
            raise SyntaxError("not a MIRL Proprietary file")
        self._copy = None
        path = self._path()
        try:
            fields = mirl.info(path)
        except BaseException as e:
            self._release_copy()
            if isinstance(e, mirl.NotThisFormat):
                raise SyntaxError(str(e)) from None
            raise
        self._mirl_path = path
        self._reduce = 1
        self._size = (fields["width"], fields["height"])
        self._set_mode("1")
        self.info["compression"] = "mirl"
        self.info["mirl"] = fields
        self.tile = []

    def _set_mode(self, mode):
        # Older Pillow keeps the mode in a plain attribute, newer in _mode.
        if hasattr(type(self), "mode") and isinstance(type(self).mode, property):
            self._mode = mode
        else:
            self.mode = mode

    def _path(self):
        """A path to decode: the file opened, or a copy of what the stream holds."""
        name = self.filename if isinstance(self.filename, (str, bytes)) else ""
        if name and os.path.isfile(name):
            return os.fsdecode(name)
        self.fp.seek(0)
        self._copy = _StreamCopy(self.fp)
        return self._copy.path

    def _release_copy(self):
        if getattr(self, "_copy", None) is not None:
            self._copy.release()
            self._copy = None
            self._mirl_path = None

    def close(self):
        self._release_copy()
        super().close()

    def __exit__(self, *args):
        self._release_copy()
        return super().__exit__(*args)

    def draft(self, mode, size):
        """For thumbnails (Image.thumbnail asks for this): a mode "L" image reduced by a whole
        factor, the largest that keeps it at least ``size``, each pixel the grey of the block of
        the page it covers, box-filtered while the page decodes. Returns the mode and the box of
        the original within the reduced image, or None when no reduction fits (or the image is
        already loaded)."""
        if self.im is not None or self._reduce != 1 or not size:
            return None
        width, height = self.size
        factor = min(width // max(1, int(size[0])), height // max(1, int(size[1])))
        if factor < 2:
            return None
        self._reduce = factor
        self._size = (-(-width // factor), -(-height // factor))
        self._set_mode("L")
        return self.mode, (0, 0, width / factor, height / factor)

    def load(self):
        if self.im is None and self._reduce > 1:
            return self._load_reduced()
        if self.im is None:
            if self._mirl_path is None:
                raise ValueError("Operation on closed image")
            try:
                page = mirl.read(self._mirl_path, packed=True)
            except mirl.DamagedFile as e:
                raise OSError(str(e)) from e
            if page.damage is not None:
                self.info["damage"] = page.damage
                if not ImageFile.LOAD_TRUNCATED_IMAGES:
                    raise OSError(f"image file is truncated: {page.damage.message}")
            # Loaded: the copy of a stream is not needed again. Until then it stays, so that a
            # load refused as truncated can be made again with LOAD_TRUNCATED_IMAGES set.
            self._release_copy()
            self.im = Image.core.new(self.mode, self.size)
            # Packed rows with 1 = black: Pillow's inverted bilevel layout.
            self.frombytes(page.pixels.tobytes(), "raw", "1;I")
            if self._exclusive_fp and self._close_exclusive_fp_after_loading:
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    def _load_reduced(self):
        if self._mirl_path is None:
            raise ValueError("Operation on closed image")
        path = self._mirl_path
        fields = mirl._translate(
            lambda: _mirl.read_reduced(mirl._module(), os.fsencode(path), self._reduce), path
        )
        damage = mirl._damage(fields["report"])
        if damage is not None:
            self.info["damage"] = damage
            if not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated: {damage.message}")
        self._release_copy()
        self.im = Image.core.new(self.mode, self.size)
        self.frombytes(fields["pixels"].tobytes(), "raw", "L")
        if self._exclusive_fp and self._close_exclusive_fp_after_loading:
            self.fp.close()
        self.fp = None
        return Image.Image.load(self)


def _save(im, fp, filename):
    info = im.encoderinfo
    try:
        options = mirl._options(
            info.get("variant", 1), info.get("polarity", 0), info.get("lossy"),
            info.get("tier3", "auto"),
        )
        if im.mode == "1":
            data = _mirl.encode(mirl._pixels_array(~np.asarray(im, dtype=bool)), options)
        else:
            if im.mode == "P":
                im = im.convert("RGBA" if "transparency" in im.info else "RGB")
            if im.mode not in ("L", "LA", "RGB", "RGBA"):
                raise OSError(f"cannot write mode {im.mode} as {FORMAT}")
            threshold = info.get("threshold", 50)
            if not 0 <= threshold <= 100:
                raise ValueError(f"threshold is 0 to 100 (per cent), not {threshold!r}")
            shades = np.asarray(im, dtype=np.uint8)
            if shades.ndim == 2:
                shades = shades[..., np.newaxis]
            mirl._pixels_array(shades[..., 0])  # the size checks
            data = _mirl.encode_shades(
                np.ascontiguousarray(shades), options, int(threshold), bool(info.get("dither"))
            )
    except ValueError as e:
        raise OSError(f"{filename}: {e}") from e
    fp.write(data)


Image.register_open(FORMAT, MirlImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".mirl")
Image.register_mime(FORMAT, "image/x-mirl")
