"""The sample types the readers return: named tuples with a short repr, the
C record's field names as aliases where the tuple's names are the meaningful
ones, and numpy forms of images and audio when numpy is importable.

numpy is optional: nothing here imports it before an array() call.
"""
import collections
import operator

from . import _tables

_COLOR = {code: name for name, code in _tables.IMAGE_FORMATS.items() if name.startswith("COLOR_FORMAT_")}
_DEPTH = {code: name for name, code in _tables.IMAGE_FORMATS.items() if name.startswith("DEPTH_FORMAT_")}
# Longest byte string or list a repr shows in full.
_SHOWN = 16


def _short(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        try:
            size = len(value)
        except ValueError:  # a released borrowed view
            return "<released view>"
        return repr(bytes(value)) if size <= _SHOWN else "<%d bytes>" % size
    if isinstance(value, (list, tuple)) and not hasattr(value, "_fields"):
        if len(value) > _SHOWN:
            return "<%d items>" % len(value)
        text = ", ".join(_short(item) for item in value)
        return "[%s]" % text if isinstance(value, list) else "(%s%s)" % (text, "," if len(value) == 1 else "")
    return repr(value)


class ShortRepr:
    """A repr that names every field but shows long byte strings and lists
    by their length (a colour frame's repr is one short line)."""
    __slots__ = ()

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%s" % (field, _short(getattr(self, field))) for field in self._fields))


def _numpy(what):
    try:
        import numpy
    except ImportError as error:
        raise ImportError("%s needs numpy (Debian: python3-numpy); the bytes are in .data" % what) from error
    return numpy


def _array(what, data, dtype, shape):
    """A read-only array over `data`: bytes are shared (the array keeps them
    alive), a borrowed view is copied first, since the library reuses its
    memory; ValueError when the bytes do not fill `shape`."""
    numpy = _numpy(what)
    if not isinstance(data, bytes):
        data = bytes(data)  # a borrowed view: copy, or the array would go stale with it
    dtype = numpy.dtype(dtype)
    count = 1
    for extent in shape:
        count *= extent
    if count * dtype.itemsize > len(data):
        raise ValueError("%s: %d bytes do not make a %s array of %s" % (what, len(data), "x".join(map(str, shape)),
                                                                       dtype))
    array = numpy.frombuffer(data, dtype=dtype, count=count).reshape(shape)
    array.flags.writeable = False
    return array


class ImageArray(ShortRepr):
    __slots__ = ()

    def array(self):
        """The image as a read-only numpy array: (height, width, 3) uint8 for
        RGB and BGR, (height, width, 2) uint8 for YUYV (Y, then U or V),
        (height, width) little-endian uint16 for 16-bit depth (the depth
        camera's DEPTH16 and the SGBM camera; times metres_per_unit: metres),
        the bytes as they are (1-D uint8) for a raw depth layout.

        A copied frame (the default of the readers) shares its bytes with the
        array, which keeps them alive; a borrowed frame (borrow=True) is copied,
        since its bytes are the library's and go at the next read. Raises
        ImportError without numpy."""
        h, w = self.height, self.width
        if self.metres_per_unit is not None:  # a depth camera's frame
            if self.format == _tables.IMAGE_FORMATS["DEPTH_FORMAT_DEPTH16"]:
                return _array("Image.array()", self.data, "<u2", (h, w))
            return _array("Image.array()", self.data, "u1", (len(self.data),))
        name = _COLOR.get(self.format)
        if name in ("COLOR_FORMAT_RGB", "COLOR_FORMAT_BGR"):
            return _array("Image.array()", self.data, "u1", (h, w, 3))
        if name == "COLOR_FORMAT_YUYV":
            return _array("Image.array()", self.data, "u1", (h, w, 2))
        if name == "COLOR_FORMAT_DEPTH16":
            return _array("Image.array()", self.data, "<u2", (h, w))
        return _array("Image.array()", self.data, "u1", (len(self.data),))


class GrayArray(ShortRepr):
    __slots__ = ()

    def array(self):
        """The grey image as a read-only (height, width) uint8 numpy array
        (shared with copied bytes, a copy of borrowed ones; see Image.array)."""
        return _array("GrayImage.array()", self.data, "u1", (self.height, self.width))


class SetArrays(ShortRepr):
    __slots__ = ()

    def arrays(self):
        """The set's images as a list of read-only (height, width) uint8 numpy
        arrays, in camera order (see GrayImage.array)."""
        return [image.array() for image in self.images]


class AudioArray(ShortRepr):
    __slots__ = ()

    def array(self):
        """The PCM samples as a read-only 1-D little-endian int16 numpy array,
        channels interleaved (shared with copied bytes, a copy of borrowed
        ones)."""
        return _array("Audio.array()", self.data, "<i2", (len(self.data) // 2,))


def sample_type(name, fields, c_fields=None, aliases=None, base=ShortRepr, doc=None):
    """A named tuple class `name` of `fields`; `c_fields` are the C record's
    fields they are read from (default: the same names), `aliases` more names
    for fields (alias -> field), readable like them."""
    fields = tuple(fields.split()) if isinstance(fields, str) else tuple(fields)
    namespace = {"__slots__": (), "_c_fields": tuple(c_fields) if c_fields else fields,
                 "__doc__": doc or "%s(%s)" % (name, ", ".join(fields))}
    for alias, field in (aliases or {}).items():
        namespace[alias] = property(operator.attrgetter(field), doc="the same as %s" % field)
    kind = type(name, (base, collections.namedtuple(name, fields)), namespace)
    kind.__module__ = "qzlib"
    return kind
