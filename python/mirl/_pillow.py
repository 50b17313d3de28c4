"""The Pillow plugin: Image.open of a .mirl file gives a mode "1" image, Image.save writes one.

Pages are decoded through the package (the filter module, with the tool's damage checks) when
the image is loaded, not when it is opened. A damaged file opens, and loading it raises
OSError("image file is truncated ...") unless ImageFile.LOAD_TRUNCATED_IMAGES is set; then it
loads with the rows it holds and white rows after them, and info["damage"] tells what happened.

Saving takes mode "1" as it is; "L", "LA", "RGB", "RGBA" and "P" are made bilevel by the
conversion of ``mirl encode``: composited onto white, then black where the luminance (Rec. 709
weights) is below the threshold (50 per cent unless given), or dithered. Other modes are
refused. Save options: variant, polarity, lossy, tier3 (as mirl.write), threshold (per cent),
dither.
"""

import os
import tempfile

import numpy as np
from PIL import Image, ImageFile

import mirl

from . import _mirl

FORMAT = "MIRL"
_MAGIC = _mirl.MAGIC


def _accept(prefix):
    return prefix[: len(_MAGIC)] == _MAGIC


class MirlImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = _mirl.FORMAT_NAME

    def _open(self):
        if not _accept(self.fp.read(len(_MAGIC))):
            raise SyntaxError("not a MIRL Proprietary file")
        self._spooled = None
        path = self._path()
        try:
            fields = mirl.info(path)
        except mirl.NotThisFormat as e:
            self._remove_spooled()
            raise SyntaxError(str(e)) from None
        self._mirl_path = path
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
        with tempfile.NamedTemporaryFile(suffix=".mirl", delete=False) as copy:
            while True:
                block = self.fp.read(1 << 20)
                if not block:
                    break
                copy.write(block)
        self._spooled = copy.name
        return copy.name

    def _remove_spooled(self):
        if getattr(self, "_spooled", None):
            os.unlink(self._spooled)
            self._spooled = None

    def load(self):
        if self.im is None:
            try:
                page = mirl.read(self._mirl_path, packed=True)
            except mirl.DamagedFile as e:
                raise OSError(str(e)) from e
            finally:
                self._remove_spooled()
            if page.damage is not None:
                self.info["damage"] = page.damage
                if not ImageFile.LOAD_TRUNCATED_IMAGES:
                    raise OSError(f"image file is truncated: {page.damage.message}")
            self.im = Image.core.new(self.mode, self.size)
            # Packed rows with 1 = black: Pillow's inverted bilevel layout.
            self.frombytes(page.pixels.tobytes(), "raw", "1;I")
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
