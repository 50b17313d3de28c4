"""MIRL Proprietary bilevel images in numpy and Pillow.

    info(path)                 what the file holds: the fields of ``mirl info --json``
    read(path, strict=False)   the page as a Page, pixels a numpy array with 1 = black
    rows(path)                 the page's rows one at a time, for pages too big to hold
    write(path, pixels, ...)   encodes a 2-D array of 0 and 1 (or bool), 1 = black

Decoding goes through the filter module, loaded as the ``mirl`` tool loads it, with the same
damage checks. Importing the package registers the Pillow plugin when Pillow is there.

A path is a str, bytes or os.PathLike. A name that is not UTF-8 reaches the system as its own
bytes, given as bytes or as the str os.fsdecode makes of them; pages and messages name it by
that str.
"""

import os

import numpy as np

from . import _mirl, _paths

__version__ = _mirl.VERSION

__all__ = [
    "Error",
    "NotThisFormat",
    "DamagedFile",
    "Damage",
    "Page",
    "Rows",
    "info",
    "read",
    "rows",
    "write",
]


class Error(Exception):
    """Base of the errors of this package that are not OSError or MemoryError."""


class NotThisFormat(Error, ValueError):
    """The file is not a MIRL Proprietary file."""


class DamagedFile(Error):
    """The file is damaged: cut short, its coded data ending early, or not decodable at all.

    ``damage`` is the Damage report (None when the load gave no rows at all)."""

    def __init__(self, message, damage=None):
        super().__init__(message)
        self.damage = damage


class Damage:
    """What a damaged file gave: ``kind`` ("truncated" or "ended early"), ``rows`` (rows
    decoded from the file; the others are white), ``height`` and the tool's ``message``."""

    __slots__ = ("kind", "rows", "height", "message")

    def __init__(self, kind, rows, height, message):
        self.kind = kind
        self.rows = rows
        self.height = height
        self.message = message

    def __eq__(self, other):
        return isinstance(other, Damage) and all(
            getattr(self, k) == getattr(other, k) for k in self.__slots__
        )

    def __repr__(self):
        return f"Damage(kind={self.kind!r}, rows={self.rows}, height={self.height})"


def _damage(report):
    if report is None or report["kind"] == "complete":
        return None
    return Damage(report["kind"], report["rows"], report["height"], report["message"])


def _module():
    """The filter module's path for the binding, as bytes."""
    # MIRL_MODULE, when set, is taken by the host library's own search (an empty path).
    if os.environ.get("MIRL_MODULE"):
        return b""
    path = _paths.MODULE
    if not os.path.isabs(path):
        path = os.path.normpath(os.path.join(os.path.dirname(__file__), path))
    return os.fsencode(path) if os.path.exists(path) else b""


def _fspath(path):
    """The path as a str, a name that is not UTF-8 as os.fsdecode gives it."""
    return os.fsdecode(os.fspath(path))


def _translate(call, path):
    """Runs call(), giving the package's exceptions for the binding's."""
    try:
        return call()
    except _mirl.NotThisFormat as e:
        raise NotThisFormat(str(e)) from None
    except _mirl.LoadFailed as e:
        raise DamagedFile(str(e)) from None
    except MemoryError as e:
        raise MemoryError(f"{path}: not enough memory for the page") from e


class Page:
    """A decoded page.

    pixels       numpy uint8, shape (height, width), 1 = black as displayed; with packed=True
                 shape (height, (width + 7) // 8), eight pixels a byte, leftmost in the most
                 significant bit
    palette      the colours (r, g, b) of pixel values 0 and 1
    orientation  the orientation field (2 or 0)
    variant      the coding variant
    damage       None, or a Damage report
    complete     every row decoded from the file
    """

    __slots__ = ("path", "pixels", "width", "palette", "orientation", "variant", "damage",
                 "packed")

    def __init__(self, path, fields, packed):
        self.path = path
        self.pixels = fields["pixels"]
        self.width = fields["width"]
        self.palette = fields["palette"]
        self.orientation = fields["orientation"]
        self.variant = fields["variant"]
        self.damage = _damage(fields["report"])
        self.packed = packed

    @property
    def complete(self):
        return self.damage is None

    @property
    def height(self):
        return self.pixels.shape[0]

    def __repr__(self):
        state = "complete" if self.complete else self.damage.kind
        return f"<mirl.Page {self.path!r} {self.width}x{self.height} {state}>"


def info(path):
    """The fields of ``mirl info --json`` for the file, as a dict."""
    path = _fspath(path)
    return _translate(lambda: _mirl.info(_module(), os.fsencode(path)), path)


def read(path, strict=False, packed=False, verify=True):
    """Decodes the file into a Page.

    A damaged file gives the rows it holds and white rows after them, with ``damage`` set;
    with strict=True it raises DamagedFile instead. ``verify`` has no effect (every file is
    decoded once, with the rows its bytes determine told exactly); it is kept for callers that
    pass it."""
    del verify
    path = _fspath(path)
    fields = _translate(lambda: _mirl.read(_module(), os.fsencode(path), bool(packed)), path)
    page = Page(path, fields, bool(packed))
    if strict and page.damage is not None:
        raise DamagedFile(f"{path}: damaged, {page.damage.message}", page.damage)
    return page


class Rows:
    """The rows of a page, one numpy uint8 array at a time (see rows()). ``width`` and
    ``height`` are known at once, ``damage`` once the last row is taken."""

    def __init__(self, path, strict, packed):
        self.path = path
        self._strict = strict
        self._stream = _translate(
            lambda: _mirl.RowStream(_module(), os.fsencode(path), bool(packed)), path
        )
        self.width = self._stream.width
        self.height = self._stream.height
        self._done = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._done:
            raise StopIteration
        try:
            return _translate(self._stream.next, self.path)
        except StopIteration:
            self._done = True
            damage = self.damage
            if self._strict and damage is not None:
                raise DamagedFile(f"{self.path}: damaged, {damage.message}", damage) from None
            raise

    @property
    def palette(self):
        return self._stream.palette

    @property
    def damage(self):
        return _damage(self._stream.report)

    def close(self):
        """Stops the load; the rows not taken are not decoded."""
        self._stream.close()
        self._done = True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rows(path, strict=False, packed=False, verify=True):
    """Yields the page's rows in order, each a numpy uint8 array of the width (1 = black), or
    packed bits with packed=True. Memory stays at a few rows whatever the page's height.

    The rows are those read() gives, from one decode: the host hands over only rows the file's
    own bytes determine, as they are decoded, then white rows; ``damage`` tells how many came
    from the file. With strict=True a damaged file raises DamagedFile after its last row.
    ``verify`` has no effect, as for read()."""
    del verify
    return Rows(_fspath(path), strict, packed)


_TIER3 = {"auto": 0, "3": 3, "6": 6, 3: 3, 6: 6}


def _pixels_array(pixels):
    """The pixels as a C-contiguous uint8 array of 0 and 1, checked as far as the dtype goes;
    the binding checks the values."""
    array = np.asarray(pixels)
    if array.dtype == np.bool_:
        array = array.view(np.uint8)
    elif array.dtype.kind in "iu":
        if array.dtype != np.uint8:
            if array.size and (array.min() < 0 or array.max() > 1):
                raise ValueError("pixels are 0 (white) or 1 (black)")
            array = array.astype(np.uint8)
    else:
        raise TypeError(
            f"pixels must be a bool or integer array of 0 and 1, not {array.dtype}"
        )
    if array.ndim != 2:
        raise ValueError(f"pixels must be a 2-D array (height, width), not {array.ndim}-D")
    height, width = array.shape
    if not (0 < width <= 65535 and 0 < height <= 65535):
        raise ValueError(f"a page is 1 to 65535 pixels each way, not {width} x {height}")
    return np.ascontiguousarray(array)


def _options(variant, polarity, lossy, tier3):
    if not isinstance(variant, (int, np.integer)) or not 0 <= variant <= 65535:
        raise ValueError(f"variant is 0 to 65535, not {variant!r}")
    if polarity not in (0, 1):
        raise ValueError(f"polarity is 0 or 1, not {polarity!r}")
    if tier3 not in _TIER3:
        raise ValueError(f"tier3 is 'auto', 3 or 6, not {tier3!r}")
    options = _mirl.WriteOptions()
    options.variant = int(variant)
    options.polarity = int(polarity)
    options.tier3 = _TIER3[tier3]
    if lossy is not None:
        if variant < 2:
            raise ValueError(
                "lossy needs a coding variant of 2 or more: only there can rows be left out"
            )
        if not 0 <= lossy <= 65535:
            raise ValueError(f"lossy is 0 to 65535, not {lossy!r}")
        options.lossy = int(lossy)
    return options


def write(path, pixels, variant=1, polarity=0, lossy=None, tier3="auto"):
    """Encodes pixels (2-D, 0 and 1 or bool, 1 = black) into the file at path, as
    ``mirl encode`` does: variant is the coding variant (1, the default, writes the smallest
    lossless files), polarity 0 stores black as pixel value 0 and 1 as 1, lossy=MAX leaves out
    rows that interpolation rebuilds with at most MAX pixels wrong (variant 2 and above), tier3
    is the escape width of long runs. The file appears complete or not at all."""
    path = _fspath(path)
    array = _pixels_array(pixels)
    options = _options(variant, polarity, lossy, tier3)
    _mirl.write(os.fsencode(path), array, options)


def encode(pixels, variant=1, polarity=0, lossy=None, tier3="auto"):
    """As write(), giving the file's bytes."""
    return _mirl.encode(_pixels_array(pixels), _options(variant, polarity, lossy, tier3))


try:
    from . import _pillow  # noqa: F401  registers the plugin
except ImportError:  # Pillow is not installed
    pass
