"""Python binding of qzlib, the multi-sensor tracking device library (ctypes).

    import qzlib
    print(qzlib.devices())
    with qzlib.open("QZSIM0001", slam=True) as dev:
        dev.start("imu")
        dev.wait("imu", timeout=1.0)
        print(dev.imu().vector1)          # accelerometer
        image = dev.color_image()         # raises NoDataError until a frame came

    # every IMU sample, in order, not only the latest one
    with qzlib.open() as dev:
        dev.enable_queue("imu", 4096)
        dev.start("imu")
        for sample in dev.samples("imu", timeout=1.0):
            print(sample.timestamp, sample.vector2)

Every stream has a reader: slam, external, spheretrack, imu, orientation,
event, clamp, color_image, depth_image, sgbm_image, fisheye_images,
eyetracking_images, gaze, iris, gesture, gps, gps_distance,
terrestrial_magnetism, mic, objects, objects_rknn3588, device_status.

The SGBM camera starts with a configuration text, dev.start("sgbm_camera",
config=TEXT): the text goes to the SDK's SGBM start unchanged and this
library does not read it. Its form is the device SDK's own (the SDK view
defines only that it is one text); the simulator accepts any text, "" too,
and delivers the same frames whatever it says.

Without a loadable libqzlib.so (or the device SDK it needs) the package still
imports, so qzlib.recording and the sample types work; every call of the
device part then raises an ImportError naming the cause (device_import_error).

Result codes become exceptions (QZError and its subclasses) carrying the code
and the library's text for it. Calls release the GIL while in the library, so
other Python threads run meanwhile; the library's threading contract (one
thread at a time starts and stops a given device's streams) still applies.
"""
import collections
import ctypes
import enum
import threading
import time

from . import _log
from . import _native
from . import _records
from . import _samples
from . import _tables
from ._records import (  # noqa: F401  (re-exported records)
    ClampData, ColorImageData, ColorImageDataRef, DepthImageData, DepthImageDataRef, EventData,
    EyetrackingImageData, EyetrackingImageDataRef, FisheyeImagesData, FisheyeImagesDataRef, GrayScaleImageData,
    GrayScaleImageDataRef, ImuData, OrientationData, PoseData, QZStreamStats, QZSampleInfo, QZQueueStats, SgbmImageData,
    SgbmImageDataRef, MicData, MicDataRef, GazeData, GestureData, GPSDistanceData, TerrestrialMagnetismData,
    ByteListData, IrisData, KeypointData, ObjectData, Det2dObjectData, ObjectListData, Det2dObjectListData,
    QZClockModel, QZMatchedSet, QZSetStats)

# The version of the headers this package was built with; version() tells
# the loaded library's.
__version__ = _tables.VERSION

_records.check_layout()
# The recording reader and the sample types need no library: without one (no
# libqzsdk.so on a laptop, say) the package still imports, and every call of
# the device part raises the ImportError that names the cause
# (device_import_error; None once the library is loaded).
try:
    _lib, library_path = _native.load()
except ImportError as _error:
    _lib, library_path, device_import_error = _native.Unavailable(_error), None, _error
    _log._lib = _lib
else:
    device_import_error = None
    _native.declare(_lib)
    _log.bind(_lib)
from ._log import ERROR as LOG_ERROR, INFO as LOG_INFO, OFF as LOG_OFF  # noqa: E402
from ._log import log_to_logging, set_log_handler, set_log_level  # noqa: E402,F401

__all__ = ["QZError", "DeviceError", "NullArgumentError", "ImageTooLargeError", "StreamNumberError",
           "InvalidInstanceError", "QueueError", "NoSuchDeviceError", "RefusedError", "Device", "devices", "open",
           "version", "version_string",
           "STREAMS", "SETTINGS", "set_log_handler", "log_to_logging", "set_log_level", "LOG_INFO", "LOG_ERROR",
           "LOG_OFF", "stream_number", "result_text", "library_path", "device_import_error", "Result"]

# The library's result codes by name (qzlib.h's QZ_RESULT_TABLE without QZ_):
# Result.ERR_INVALID_ID == -9, also as module names (qzlib.ERR_INVALID_ID).
Result = enum.IntEnum("Result", _tables.RESULTS)
Result.__doc__ = "The result codes of libqzlib by name (values as in qzlib.h)."
globals().update(Result.__members__)
_NAMED_CODES = frozenset(member.value for member in Result)
__all__ += list(Result.__members__)

# Codes of the image records' `format`: COLOR_FORMAT_RGB, ..., DEPTH_FORMAT_DEPTH16.
globals().update(_tables.IMAGE_FORMATS)
__all__ += list(_tables.IMAGE_FORMATS)

# Streams by stem, in slot order (the number is the stream's QZ_STREAM_* value).
STREAMS = tuple(stem for stem, _name, _start in _tables.STREAMS)
# Camera settings: Device.set_<name>(value) for each.
SETTINGS = tuple(name for name, _camera, _type in _tables.SETTINGS)
_DISPLAY = {stem: name for stem, name, _start in _tables.STREAMS}
_NEEDS_CONFIG = {stem for stem, _name, start in _tables.STREAMS if start == "CONFIG"}
# Longest single wait inside Device.wait, so that Ctrl-C is seen soon.
_WAIT_SLICE_MS = 50


# ---- errors ------------------------------------------------------------------------

def result_text(code):
    """The library's English text for a result code."""
    return _lib.qz_result_to_string(code).decode()


class QZError(Exception):
    """A call into libqzlib failed: `code` is its result (an int; `result` the
    same as a Result member, None for a code without a name), `function` the
    entry point, `text` the library's text for the code."""

    def __init__(self, code, function, text=None):
        self.code = code
        self.result = Result(code) if code in _NAMED_CODES else None
        self.function = function
        self.text = result_text(code) if text is None else text
        super().__init__("%s returned %d: %s" % (function, code, self.text))


class DeviceError(QZError):
    """-1: failed on an open device (no sample yet, stream not running, SDK refused)."""


class NullArgumentError(QZError):
    """-2: a required pointer was NULL (a defect of this binding if ever seen)."""


class ImageTooLargeError(QZError):
    """-3: an image or sample does not fit the record."""


class StreamNumberError(QZError):
    """-4: stream number out of range."""


class QueueError(QZError):
    """-5: no sample queue is enabled for this stream (or it was disabled)."""


class ClockNotReadyError(QZError):
    """-6: the device's clock model is not usable yet (the first clock call begins it)."""


class InvalidInstanceError(QZError):
    """-9: no open device has this instance id (closed already?)."""


class NoSuchDeviceError(QZError):
    """qz_init -9: no attached device has this serial number."""


class RefusedError(QZError):
    """A truth-value call answered 0: stream start/stop failed, setting refused."""


_BY_CODE = {Result.ERR_FAILED: DeviceError, Result.ERR_NULL: NullArgumentError,
            Result.ERR_TOO_LARGE: ImageTooLargeError, Result.ERR_STREAM_RANGE: StreamNumberError,
            Result.ERR_NO_QUEUE: QueueError, Result.ERR_NOT_READY: ClockNotReadyError,
            Result.ERR_INVALID_ID: InvalidInstanceError}


def _check(function, code):
    """Raises for a negative result code, returns it otherwise."""
    if code < 0:
        raise _BY_CODE.get(code, QZError)(code, function)
    return code


SetImage = collections.namedtuple("SetImage", "width height format data")
SetFrame = collections.namedtuple("SetFrame", "stream images sequence stored_at_ns device_ns host_ns scalar")
MatchedSet = collections.namedtuple("MatchedSet", "number device_ns host_ns frames pose imu")
MatchedSet.__doc__ = ("A matched set: number, device_ns (its first stream's capture), host_ns (0 while the clock "
                      "model is not usable), frames (SetFrame per named stream, in order, image bytes copied), "
                      "pose (Pose at device_ns, or None), imu (the Imu samples since the previous set).")
SetStats = collections.namedtuple("SetStats",
                                  "sets unmatched imu_samples imu_dropped frames_dropped poses_queried enabled pending")


def _matched_set(record):
    frames = []
    for i in range(record.frame_count):
        f = record.frames[i]
        images = [SetImage(im.width, im.height, im.format, ctypes.string_at(im.data, im.size) if im.size else b"")
                  for im in f.images[:f.image_count]]
        frames.append(SetFrame(STREAMS[f.stream], images, f.sequence, f.stored_at_ns, f.device_ns, f.host_ns,
                               f.scalar))
    pose = _to_sample(Pose, record.pose) if record.pose_valid else None
    imu = [_to_sample(Imu, record.imu[k]) for k in range(record.imu_count)]
    return MatchedSet(record.number, record.device_ns, record.host_ns, frames, pose, imu)


# ---- samples ------------------------------------------------------------------------

def _sample_type(record, name, doc=None):
    return _samples.sample_type(name, [field for field, _type in record._fields_], doc=doc)


def _plain(value):
    if isinstance(value, ctypes.Array):
        return tuple(value)
    return value


# The samples the readers (and qzlib.recording) return. Where the C record's
# field has a role-less name (vector1, scalar), the tuple takes the name that
# qzmon's snapshot.json uses, and the C name stays readable as an alias.
Pose = _samples.sample_type(
    "Pose", "position quaternion timestamp timestamp_ticks confidence",
    c_fields="position quaternion timestamp timestamp_ticks scalar".split(), aliases={"scalar": "confidence"},
    doc="A pose: position (x, y, z), quaternion (w, x, y, z), timestamp (s), timestamp_ticks (ns), confidence "
        "(the C record's scalar).")
Imu = _samples.sample_type(
    "Imu", "accelerometer gyroscope valid magnetometer temperature timestamp timestamp_ticks",
    c_fields="vector1 vector2 flags vector3 scalar timestamp timestamp_ticks".split(),
    aliases={"vector1": "accelerometer", "vector2": "gyroscope", "flags": "valid", "vector3": "magnetometer",
             "scalar": "temperature"},
    doc="An IMU sample: accelerometer (m/s^2), gyroscope (rad/s), valid (the three groups' flags), magnetometer, "
        "temperature, timestamp, timestamp_ticks; the C record's names (vector1, vector2, flags, vector3, scalar) "
        "read the same fields.")
Orientation = _sample_type(OrientationData, "Orientation",
                           "An orientation: quaternion (w, x, y, z), rotation (row-major 3x3), timestamp, "
                           "timestamp_ticks.")
Event = _sample_type(EventData, "Event")
Clamp = _sample_type(ClampData, "Clamp")
StreamStats = _sample_type(QZStreamStats, "StreamStats")
QueueStats = _sample_type(QZQueueStats, "QueueStats")
ClockModel = _sample_type(QZClockModel, "ClockModel", "The device clock model (see qz_get_clock_model).")
SampleInfo = _sample_type(QZSampleInfo, "SampleInfo", "A queue entry: sequence, stored_at_ns.")
Image = _samples.sample_type(
    "Image", "width height format data size timestamp timestamp_ticks metres_per_unit",
    aliases={"scalar": "metres_per_unit"}, base=_samples.ImageArray,
    doc="A colour, depth or SGBM frame: width, height, format (COLOR_FORMAT_* or, for depth, DEPTH_FORMAT_*), "
        "data (bytes, or a read-only borrowed view), size, timestamp, timestamp_ticks, metres_per_unit (depth "
        "frames; None for the others; alias scalar). array(): the numpy form.")
GrayImage = _samples.sample_type("GrayImage", "width height data", base=_samples.GrayArray,
                                 doc="One grey image of a set: width, height, data. array(): the numpy form.")
ImageSet = _samples.sample_type("ImageSet", "images timestamp timestamp_ticks trailing_value",
                                base=_samples.SetArrays,
                                doc="A fisheye or eye-tracking set: images (GrayImage each), timestamp, "
                                    "timestamp_ticks, trailing_value (fisheye: the frame number; None for eye "
                                    "tracking). arrays(): the numpy forms.")
Audio = _samples.sample_type("Audio", "data size timestamp timestamp_ticks", base=_samples.AudioArray,
                             doc="A microphone sample: data (interleaved 16-bit PCM bytes), size, timestamp, "
                                 "timestamp_ticks. array(): the numpy form.")
Gaze = _sample_type(GazeData, "Gaze")
Gesture = _sample_type(GestureData, "Gesture")
GPSDistance = _sample_type(GPSDistanceData, "GPSDistance")
TerrestrialMagnetism = _sample_type(TerrestrialMagnetismData, "TerrestrialMagnetism")
ByteList = _samples.sample_type("ByteList", "data sequence stored_at_ns")
Iris = _samples.sample_type("Iris", "left_iris right_iris user_id sequence stored_at_ns")
Keypoint = _samples.sample_type("Keypoint", "x y score")
DetectedObject = _samples.sample_type("DetectedObject", "class_id track_id label confidence x y width height keypoints")
Det2dObject = _samples.sample_type("Det2dObject", "class_id label confidence x y width height keypoints")
ObjectList = _samples.sample_type("ObjectList", "objects sequence stored_at_ns")

# Retries of a caller-buffer read that a growing stream can answer -3 to.
_GROW_ATTEMPTS = 8


def _to_sample(kind, record):
    return kind(*(_plain(getattr(record, field)) for field in kind._c_fields))


# Image bytes are copied out of the library's reference at once (`bytes`), or
# with borrow=True handed as a memoryview over the library's own bytes, valid
# only as long as the library keeps them (see the methods).
def _bytes(pointer, size, borrow):
    if size <= 0 or not pointer:
        return b""
    if borrow:  # read-only: the bytes are the library's cache
        view = memoryview((ctypes.c_uint8 * size).from_address(ctypes.addressof(pointer.contents)))
        return view.cast("B").toreadonly()
    return ctypes.string_at(pointer, size)


def _views(sample):
    """The borrowed views in an Image, ImageSet or Audio."""
    if isinstance(sample, ImageSet):
        return [image.data for image in sample.images if isinstance(image.data, memoryview)]
    return [sample.data] if isinstance(sample.data, memoryview) else []


def _release(views):
    for view in views:
        try:
            view.release()
        except BufferError:  # exported (a numpy array made from it): can only be left
            pass


def _image(ref, size, borrow, scalar=None):
    return Image(ref.width, ref.height, ref.format, _bytes(ref.data, size, borrow), size, ref.timestamp,
                 ref.timestamp_ticks, scalar)


def _gray_images(ref, count, borrow):
    return tuple(GrayImage(ref.images[k].width, ref.images[k].height,
                           _bytes(ref.images[k].data, ref.images[k].width * ref.images[k].height, borrow))
                 for k in range(count))


def _audio(ref, size, borrow):
    return Audio(_bytes(ref.data, size, borrow), size, ref.timestamp, ref.timestamp_ticks)


def _gaze(gaze):
    return gaze._replace(reserved=bytes(gaze.reserved))


def _detected(r, convert):
    stride = r.keypoint_capacity
    found = []
    for i in range(r.object_count):
        entry = r.objects[i]
        points = [Keypoint(p.x, p.y, p.score)
                  for p in (r.keypoints[i * stride + k] for k in range(entry.keypoint_count))]
        found.append(convert(entry, entry.label.decode("utf-8", "replace"), points))
    return ObjectList(found, r.sequence, r.stored_at_ns)


def _object(o, label, points):
    return DetectedObject(o.class_id, o.track_id, label, o.confidence, o.x, o.y, o.width, o.height, points)


def _det2d(o, label, points):
    return Det2dObject(o.class_id, label, o.confidence, o.x, o.y, o.width, o.height, points)


# Record type -> the named tuple a sample becomes (borrow applies to bytes).
_SAMPLE_OF = {
    "PoseData": lambda r, borrow: _to_sample(Pose, r),
    "ImuData": lambda r, borrow: _to_sample(Imu, r),
    "OrientationData": lambda r, borrow: _to_sample(Orientation, r),
    "EventData": lambda r, borrow: _to_sample(Event, r),
    "ClampData": lambda r, borrow: _to_sample(Clamp, r),
    "ColorImageDataRef": lambda r, borrow: _image(r, r.size, borrow),
    "DepthImageDataRef": lambda r, borrow: _image(r, r.size, borrow, r.scalar),
    "FisheyeImagesDataRef": lambda r, borrow: ImageSet(_gray_images(r, r.image_count, borrow), r.timestamp,
                                                       r.timestamp_ticks, r.trailing_value),
    "EyetrackingImageDataRef": lambda r, borrow: ImageSet(_gray_images(r, r.image_count, borrow), r.timestamp,
                                                          r.timestamp_ticks, None),
    "SgbmImageDataRef": lambda r, borrow: _image(r, r.size, borrow),
    "MicDataRef": lambda r, borrow: _audio(r, r.size, borrow),
    "GazeData": lambda r, borrow: _gaze(_to_sample(Gaze, r)),
    "GestureData": lambda r, borrow: _to_sample(Gesture, r),
    "GPSDistanceData": lambda r, borrow: _to_sample(GPSDistance, r),
    "TerrestrialMagnetismData": lambda r, borrow: _to_sample(TerrestrialMagnetism, r),
    "ByteListData": lambda r, borrow: ByteList(ctypes.string_at(r.data, r.size), r.sequence, r.stored_at_ns),
    "IrisData": lambda r, borrow: Iris(ctypes.string_at(r.left_iris, r.left_size),
                                       ctypes.string_at(r.right_iris, r.right_size), r.user_id, r.sequence,
                                       r.stored_at_ns),
    "ObjectListData": lambda r, borrow: _detected(r, _object),
    "Det2dObjectListData": lambda r, borrow: _detected(r, _det2d),
}


def _bytes_buffer(size, keep):
    buffer = (ctypes.c_uint8 * size)()
    keep.append(buffer)
    return ctypes.cast(buffer, ctypes.POINTER(ctypes.c_uint8)), size


def _grow_byte_list(r, needed, keep):
    r.data, r.capacity = _bytes_buffer(max(256, needed.size if needed else 0), keep)


def _grow_iris(r, needed, keep):
    r.left_iris, r.left_capacity = _bytes_buffer(max(256, needed.left_size if needed else 0), keep)
    r.right_iris, r.right_capacity = _bytes_buffer(max(256, needed.right_size if needed else 0), keep)


def _object_grower(element):
    def grow(r, needed, keep):
        objects = max(16, needed.object_count if needed else 0)
        keypoints = max(8, needed.max_keypoint_count if needed else 0)
        entries, points = (element * objects)(), (KeypointData * (objects * keypoints))()
        keep.extend((entries, points))
        r.objects = ctypes.cast(entries, ctypes.POINTER(element))
        r.keypoints = ctypes.cast(points, ctypes.POINTER(KeypointData))
        r.object_capacity, r.keypoint_capacity = objects, keypoints
    return grow


# Records whose caller buffers a queue read provides (and grows on -3).
_GROWERS = {"ByteListData": _grow_byte_list, "IrisData": _grow_iris,
            "ObjectListData": _object_grower(ObjectData), "Det2dObjectListData": _object_grower(Det2dObjectData)}


class _Batch:
    """Records (with their caller buffers, if they take any) and sample infos
    for pops of up to `count` samples."""

    def __init__(self, record_name, record_type, count):
        self.records, self.infos = (record_type * count)(), (QZSampleInfo * count)()
        self._type = record_type
        self._grow = _GROWERS.get(record_name)
        self._keep = []
        self._give(None)

    def _give(self, needed):
        if self._grow:
            keep = []
            for record in self.records:
                self._grow(record, needed, keep)
            self._keep = keep

    def pop(self, device, entry, count, timeout):
        """A pop; a sample too large for the buffers stays queued (-3 with
        its sizes in records[0]): grow them all and pop again."""
        code = device._pop(entry, self.records, self.infos, count, timeout)
        for _attempt in range(_GROW_ATTEMPTS):
            if code != -3 or not self._grow:
                break
            needed = self._type()
            ctypes.memmove(ctypes.byref(needed), ctypes.byref(self.records[0]), ctypes.sizeof(needed))
            self._give(needed)
            code = device._pop(entry, self.records, self.infos, count, 0)
        return code


def _queue_readers():
    """Stem -> (pop entry point, record type, converter) for every readable
    stream: its reference pop where it has one (bytes are copied out), else
    its copy pop."""
    readers = {}
    for getter, stem, record, kind in _tables.READERS:
        if record in _SAMPLE_OF and (stem not in readers or kind == "REF"):
            readers[stem] = ("qz_pop_" + getter, record, _SAMPLE_OF[record])
    return readers


_QUEUE_READERS = _queue_readers()
# Longest single wait inside the library, so that Ctrl-C is seen promptly.
_WAIT_SLICE = 0.1


# ---- module functions -------------------------------------------------------------------

def version():
    """(major, minor, patch) of the loaded library."""
    packed = _lib.qz_get_version()
    return (packed >> 16) & 0xFF, (packed >> 8) & 0xFF, packed & 0xFF


def version_string():
    """The loaded library's version as text, e.g. "2.0.0"."""
    return _lib.qz_get_version_string().decode()


def devices(timeout=1.0, max_count=16):
    """Serial numbers of the attached devices, ascending (empty when none)."""
    buffer = ctypes.create_string_buffer(max_count * _records.SERIAL_SLOT_SIZE)
    count = ctypes.c_int(0)
    _check("qz_get_devices", _lib.qz_get_devices(buffer, ctypes.byref(count), max_count, timeout))
    raw = buffer.raw
    return [raw[i * _records.SERIAL_SLOT_SIZE:(i + 1) * _records.SERIAL_SLOT_SIZE].split(b"\0", 1)[0].decode()
            for i in range(count.value)]


def stream_number(stream):
    """The QZ_STREAM_* number of a stream named by stem ("imu_sensor") or by
    its stem without the kind suffix ("imu", "color", "fisheye", "clamp")."""
    return STREAMS.index(_stem(stream))


def _stem(stream):
    if stream in STREAMS:
        return stream
    matches = [stem for stem in STREAMS
               if any(stem == stream + suffix for suffix in ("_sensor", "_stream", "_camera", "_cameras"))]
    if len(matches) != 1:
        raise ValueError("unknown stream %r (streams: %s)" % (stream, ", ".join(STREAMS)))
    return matches[0]


def open(serial=None, slam=False, clamp=False, color=False, fisheye=False):  # noqa: A001  (qzlib.open)
    """Opens a device (the first attached one when `serial` is None), starting
    the selected streams; use as a context manager to close it on exit.
    Opening a serial number already open returns a Device for the same id."""
    if serial is None:
        found = devices()
        if not found:
            raise NoSuchDeviceError(-9, "qz_get_devices", "no device attached")
        serial = found[0]
    code = _lib.qz_init(serial.encode(), slam, clamp, color, fisheye)
    if code == -9:
        raise NoSuchDeviceError(code, "qz_init", "no device with serial number %s" % serial)
    _check("qz_init", code)
    return Device(code, serial)


# ---- devices ------------------------------------------------------------------------------

class _PlaybackPosition(ctypes.Structure):
    """The simulator's QzsimPlaybackPosition (qzsim.h); it only grows at the end."""
    _fields_ = [("duration_s", ctypes.c_double), ("position_s", ctypes.c_double), ("speed", ctypes.c_double),
                ("loops", ctypes.c_uint64), ("loop", ctypes.c_int32), ("playing", ctypes.c_int32),
                ("name", ctypes.c_char * 256), ("ended", ctypes.c_int32), ("paused", ctypes.c_int32)]


_END_SLICE_S = 0.05  # how often an iterator with until_end asks whether the replay ended
_playback_query = []


def _playback_position():
    """The simulator's qzsim_playback_position, found through the loaded
    library's own dependencies (the SDK it links); None for an SDK without
    playback."""
    if not _playback_query:
        try:
            query = _lib.qzsim_playback_position
            query.argtypes = [ctypes.c_char_p, ctypes.POINTER(_PlaybackPosition), ctypes.c_size_t]
            query.restype = ctypes.c_int
        except (AttributeError, ImportError):
            query = None
        _playback_query.append(query)
    return _playback_query[0]


class Device:
    """An open device. Methods raise QZError subclasses on failure."""

    def __init__(self, instance_id, serial):
        self.id = instance_id
        self.serial = serial
        self.closed = False

    def __repr__(self):
        return "<qzlib.Device %s id=%d%s>" % (self.serial, self.id, " closed" if self.closed else "")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        """Stops every stream and closes the device; a second close does nothing."""
        if not self.closed:
            _check("qz_uninit", _lib.qz_uninit(self.id))
            self.closed = True
            self._drop_held()
            self._end_lending()

    # -- streams --

    def start(self, stream, config=None):
        """Starts a stream. The SGBM camera needs its configuration text
        (config=TEXT): handed to the SDK unchanged, its form is the device
        SDK's; the simulator accepts any text, "" too."""
        stem = _stem(stream)
        entry = "qz_%s_init" % stem
        if stem in _NEEDS_CONFIG:
            if config is None:
                raise ValueError("%s needs a configuration text: start(%r, config=TEXT), TEXT handed to the SDK "
                                 "unchanged (its form is the device SDK's; the simulator accepts any, \"\" too)"
                                 % (stem, stem))
        elif config is not None:
            raise ValueError("%s takes no configuration" % stem)
        ok = _lib.qz_start_stream(self.id, stream_number(stem), None if config is None else config.encode())
        if ok != 1:
            raise RefusedError(ok, entry, "%s did not start" % _DISPLAY[stem])

    def stop(self, stream):
        """Stops a stream (its cached sample goes, waits and pops blocked on it
        wake); raises RefusedError when it did not stop."""
        stem = _stem(stream)
        entry = "qz_%s_uninit" % stem
        ok = _lib.qz_stop_stream(self.id, stream_number(stem))
        if ok != 1:
            raise RefusedError(ok, entry, "%s did not stop" % _DISPLAY[stem])

    def is_started(self, stream):
        """Whether the stream is started (qz_is_stream_started)."""
        return _check("qz_is_stream_started", _lib.qz_is_stream_started(self.id, stream_number(stream))) == 1

    def stats(self, stream):
        """The stream's counters (StreamStats: started, has_data,
        samples_since_start, sequence, dropped_while_stopped, stored_at_ns)."""
        stats = QZStreamStats()
        _check("qz_get_stream_stats", _lib.qz_get_stream_stats(self.id, stream_number(stream), ctypes.byref(stats)))
        return _to_sample(StreamStats, stats)

    def wait(self, stream, after=0, timeout=None):
        """Blocks until the stream caches a sample numbered above `after`
        (see stats().sequence); True when one is there, False when `timeout`
        seconds (None: no limit) passed first. Ctrl-C interrupts it."""
        number = stream_number(stream)
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            # In slices: a signal reaches Python only between library calls.
            if deadline is None:
                slice_ms = _WAIT_SLICE_MS
            else:
                slice_ms = min(_WAIT_SLICE_MS, max(0, int((deadline - time.monotonic()) * 1000)))
            code = _check("qz_wait_for_sample", _lib.qz_wait_for_sample(self.id, number, after, slice_ms))
            if code == 1:
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False

    # -- sample queues --
    # A queue keeps every sample of a stream, in order (see qzlib.h); the
    # getters above answer only the latest one.

    def enable_queue(self, stream, capacity):
        """Gives the stream a queue of `capacity` samples (a new capacity
        keeps the newest samples that fit)."""
        _check("qz_enable_queue", _lib.qz_enable_queue(self.id, stream_number(stream), capacity))

    def disable_queue(self, stream):
        """Discards the queued samples (those an iterator held too); a waiting
        read raises QueueError."""
        _check("qz_disable_queue", _lib.qz_disable_queue(self.id, stream_number(stream)))
        self._drop_held(_stem(stream))

    # ---- one clock (see qzlib.h) ----

    def to_host_time(self, device_ns):
        """Host steady-clock ns (time.monotonic_ns()) at which device time `device_ns` was captured.
        Raises ClockNotReadyError while the model is not usable (the first clock call begins it)."""
        out = ctypes.c_int64()
        _check("qz_device_time_to_host", _lib.qz_device_time_to_host(self.id, int(device_ns), ctypes.byref(out)))
        return out.value

    def to_wall_time(self, device_ns):
        """The same as wall-clock ns (time.time_ns())."""
        out = ctypes.c_int64()
        _check("qz_device_time_to_wall", _lib.qz_device_time_to_wall(self.id, int(device_ns), ctypes.byref(out)))
        return out.value

    def clock(self):
        """The device's clock model as it stands (ClockModel; usable == 0 until it is)."""
        model = QZClockModel()
        _check("qz_get_clock_model", _lib.qz_get_clock_model(self.id, ctypes.byref(model)))
        return _to_sample(ClockModel, model)

    def set_clock_latency(self, latency_ns, stream=None):
        """The known capture-to-host latency of one stream, or of the device (stream None); < 0 clears."""
        number = -1 if stream is None else stream_number(stream)
        _check("qz_set_clock_latency", _lib.qz_set_clock_latency(self.id, number, int(latency_ns)))

    # ---- matched sets (see qzlib.h) ----

    def enable_sets(self, streams, tolerance_ms=5.0):
        """Matched sets of these frame streams ("color", "tof", "sgbm", "fisheye",
        "eyetracking"), captured within `tolerance_ms` of one another. Takes
        over those streams' queues and SLAM's and the IMU's."""
        numbers = [stream_number(s) for s in streams]
        array = (ctypes.c_int * max(1, len(numbers)))(*numbers)
        _check("qz_enable_sets", _lib.qz_enable_sets(self.id, array, len(numbers), int(tolerance_ms * 1e6)))
        Device._sets_config[self.id] = (tuple(numbers), int(tolerance_ms * 1e6))

    def disable_sets(self):
        """Drops the waiting frames and gives the queues back (disabled)."""
        _check("qz_disable_sets", _lib.qz_disable_sets(self.id))
        Device._sets_config.pop(self.id, None)

    def set_stats(self):
        """The matched sets' counters (SetStats; unmatched: stem -> frames dropped without partners)."""
        stats = QZSetStats()
        _check("qz_get_set_stats", _lib.qz_get_set_stats(self.id, ctypes.byref(stats)))
        return SetStats(stats.sets, {STREAMS[i]: n for i, n in enumerate(stats.unmatched) if n},
                        stats.imu_samples, stats.imu_dropped, stats.frames_dropped, stats.poses_queried,
                        stats.enabled, stats.pending)

    def sets(self, streams, tolerance_ms=5.0, timeout=None):
        """Iterates over matched sets (MatchedSet) of these frame streams, in
        time order; enables them first unless they are enabled with the same
        streams and tolerance. Ends when no set came for `timeout` seconds
        (None: never) or a named stream is not running. Ctrl-C interrupts a
        wait. Loses nothing when the loop is left: each set is popped only
        when the loop asks for it, and the sets stay enabled (frames keep
        waiting) until disable_sets()."""
        config = (tuple(stream_number(s) for s in streams), int(tolerance_ms * 1e6))
        if Device._sets_config.get(self.id) != config:
            self.enable_sets(streams, tolerance_ms)
        record = QZMatchedSet()
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if deadline is None:
                wait = _WAIT_SLICE
            else:
                wait = min(_WAIT_SLICE, max(0.0, deadline - time.monotonic()))
            code = _lib.qz_pop_set(self.id, ctypes.byref(record), int(wait * 1000 + 0.999))
            if code == 0:
                if deadline is not None and time.monotonic() >= deadline:
                    return
                continue
            if code == -1:
                return
            _check("qz_pop_set", code)
            yield _matched_set(record)
            if deadline is not None:
                deadline = time.monotonic() + max(0.0, timeout)

    _sets_config = {}  # instance id -> the enabled (streams, tolerance_ns)

    def queue_stats(self, stream):
        """The queue's counters (QueueStats). Samples an iterator took but did
        not hand out (see samples()) count as queued, not yet popped."""
        stats = QZQueueStats()
        _check("qz_get_queue_stats", _lib.qz_get_queue_stats(self.id, stream_number(stream), ctypes.byref(stats)))
        held = self._held_count(_stem(stream))
        return _to_sample(QueueStats, stats)._replace(queued=stats.queued + held, popped=stats.popped - held)

    def _queue_reader(self, stream):
        stem = _stem(stream)
        if stem not in _QUEUE_READERS:
            raise ValueError("%s has no reader" % stem)
        return _QUEUE_READERS[stem]

    def _pop(self, entry, records, infos, count, timeout):
        """One pop of up to `count` samples, waiting at most `timeout` seconds
        (None: no limit) in short slices so that a signal (Ctrl-C) is seen.
        The library's answer: n, 0 on time-out, or a negative code."""
        function = getattr(_lib, entry)
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            if deadline is None:
                wait = _WAIT_SLICE
            else:
                wait = min(_WAIT_SLICE, max(0.0, deadline - time.monotonic()))
            code = function(self.id, records, infos, count, int(wait * 1000 + 0.999))
            if code != 0 or (deadline is not None and time.monotonic() >= deadline):
                return code

    # Samples a pop took but an iterator has not handed out yet (it was left
    # early): (instance id, stem) -> deque of (sample, SampleInfo). The next
    # read() or samples() of the stream hands them out first, so no sample a
    # pop took is lost; queue_stats() counts them as queued. Kept per id, not
    # per Device, since opening an open serial gives a second Device object.
    _held = {}
    _held_lock = threading.Lock()

    def _take_held(self, stem, count):
        with Device._held_lock:
            held = Device._held.get((self.id, stem))
            if not held:
                return []
            return [held.popleft() for _k in range(min(count, len(held)))]

    def _hold(self, stem, pairs):
        with Device._held_lock:
            Device._held.setdefault((self.id, stem), collections.deque()).extend(pairs)

    def _held_count(self, stem):
        with Device._held_lock:
            return len(Device._held.get((self.id, stem), ()))

    def _drop_held(self, stem=None):
        with Device._held_lock:
            for key in [k for k in Device._held if k[0] == self.id and (stem is None or k[1] == stem)]:
                del Device._held[key]

    def _pop_pairs(self, stream, count, timeout):
        """Pops up to `count` samples (waiting up to `timeout`) and converts
        them at once (image bytes copied before any later pop can end the
        library's references): a list of (sample, SampleInfo), or the pop's
        0 (time-out) or -1 (stopped, nothing queued)."""
        stem = _stem(stream)
        entry, record, convert = self._queue_reader(stem)
        batch = _Batch(record, getattr(_records, record), count)
        code = batch.pop(self, entry, count, timeout)
        if code == -1 or code == 0:
            return code
        _check(entry, code)
        pairs = []

        def convert_from(first):
            for k in range(first, code):
                pairs.append((convert(batch.records[k], False), _to_sample(SampleInfo, batch.infos[k])))

        try:
            convert_from(0)
        except BaseException:
            # Interrupted (Ctrl-C) while converting: what the pop took is
            # held for the next read instead of being lost.
            try:
                convert_from(len(pairs))
            finally:
                self._hold(stem, pairs)
            raise
        return pairs

    def _put_back(self, stem, pairs):
        """Returns samples taken from the held ones to their front, in order."""
        if pairs:
            with Device._held_lock:
                Device._held.setdefault((self.id, stem), collections.deque()).extendleft(reversed(pairs))

    def read(self, stream, max=256, timeout=0.0, info=False):  # noqa: A002  (max, as in the C pops)
        """Up to `max` queued samples, oldest first, as the getters' named
        tuples (image bytes copied); with info=True (sample, SampleInfo) pairs.
        Samples an iterator of samples() took but did not hand out come
        first. Waits up to `timeout` seconds (0: no wait, None: no limit) for
        the first; [] when none came. Raises DeviceError when nothing is
        queued and the stream is not running, QueueError without a queue.
        Interrupted (Ctrl-C), it hands out nothing and loses nothing."""
        if max <= 0:
            raise ValueError("max must be positive")
        stem = _stem(stream)
        self._queue_reader(stem)
        pairs = self._take_held(stem, max)
        try:
            if len(pairs) < max:
                got = self._pop_pairs(stem, max - len(pairs), 0.0 if pairs else timeout)
                if got == -1 and not pairs:
                    _check(_QUEUE_READERS[stem][0], got)
                if isinstance(got, list):
                    pairs += got
        except BaseException:
            self._put_back(stem, pairs)
            raise
        return pairs if info else [sample for sample, _info in pairs]

    def samples(self, stream, timeout=None, info=False, batch=64, until_end=False):
        """Iterates over the stream's queued samples in order, as they come;
        ends when no sample came for `timeout` seconds (None: never) or the
        stream stopped with nothing left queued. Ctrl-C interrupts a wait.

        until_end=True, for a recording the simulator replays without
        looping: it also ends once the replay has played its last sample and
        every sample it queued was handed out (see replay_ended()), instead
        of waiting for ever after the last one. A live device never ends it.

        Loses nothing: it pops up to `batch` samples at a time, and those it
        has not handed out when the loop is left (break, an exception) stay
        with the device: the next read() or samples() of the stream hands
        them out first, and queue_stats() counts them as queued meanwhile."""
        if batch <= 0:
            raise ValueError("batch must be positive")
        stem = _stem(stream)
        self._queue_reader(stem)
        while True:
            pairs = self._take_held(stem, 1)
            if not pairs:
                got = self._pop_until_end(stem, batch, timeout) if until_end else self._pop_pairs(stem, batch, timeout)
                if not isinstance(got, list):
                    return
                self._hold(stem, got)
                continue
            sample, sample_info = pairs[0]
            yield (sample, sample_info) if info else sample

    def _pop_until_end(self, stem, batch, timeout):
        """_pop_pairs, in slices, that also answers 0 once the replay has
        ended with nothing left queued."""
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        while True:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            step = _END_SLICE_S if left is None else min(_END_SLICE_S, left)
            # Asked before the pop: the samples played before the end are
            # queued by then, so an empty pop after it leaves nothing behind.
            ended = self.replay_ended()
            got = self._pop_pairs(stem, batch, step)
            if isinstance(got, list) or got == -1 or ended or (left is not None and left <= step):
                return got

    def replay_ended(self):
        """True when this device is a recording the simulator replays without
        looping and it has played its last sample (the simulator's playback
        position, qzsim_playback_position in qzsim.h); False for a live
        device, a looping replay and an SDK without playback."""
        query = _playback_position()
        if query is None:
            return False
        position = _PlaybackPosition()
        return query(self.serial.encode(), ctypes.byref(position), ctypes.sizeof(position)) == 1 and position.ended != 0

    # -- power --

    def sleep(self, level=0):
        """Asks the device to sleep at `level`; DeviceError when the SDK refused."""
        _check("qz_sleep", _lib.qz_sleep(self.id, level))

    def wakeup(self):
        """Wakes the device; DeviceError when the SDK refused."""
        _check("qz_wakeup", _lib.qz_wakeup(self.id))

    # -- samples --

    def _read(self, getter, record_type, kind):
        record = record_type()
        _check("qz_get_" + getter, getattr(_lib, "qz_get_" + getter)(self.id, ctypes.byref(record)))
        return _to_sample(kind, record)

    def slam(self):
        """The latest SLAM pose (Pose); DeviceError while none is cached."""
        return self._read("slam_data", PoseData, Pose)

    def external(self):
        """The latest pose of the external stream (Pose)."""
        return self._read("external_stream_data", PoseData, Pose)

    def spheretrack(self):
        """The latest sphere-tracking pose (Pose)."""
        return self._read("spheretrack_stream_data", PoseData, Pose)

    def imu(self):
        """The latest IMU sample (Imu: accelerometer, gyroscope, valid,
        magnetometer, temperature, timestamp, timestamp_ticks)."""
        return self._read("imu_sensor_data", ImuData, Imu)

    def orientation(self):
        """The latest orientation (Orientation: quaternion, rotation)."""
        return self._read("orientation_stream_data", OrientationData, Orientation)

    def event(self):
        """The latest event (Event: timestamp, timestamp_ticks, code)."""
        return self._read("event_stream_data", EventData, Event)

    def clamp(self):
        """The latest clamp sample (Clamp: value0, value1)."""
        return self._read("clamp_stream_data", ClampData, Clamp)

    def gaze(self):
        """The eye record: gaze origin and direction, pupil diameters, openness, and its other bytes."""
        return _gaze(self._read("gaze_stream_data", GazeData, Gaze))

    def gesture(self):
        """The latest gesture (Gesture: values, sequence, stored_at_ns)."""
        return self._read("gesture_stream_data", GestureData, Gesture)

    def gps_distance(self):
        """The latest GPS distance (GPSDistance: distance, valid, ...)."""
        return self._read("gps_distance_stream_data", GPSDistanceData, GPSDistance)

    def terrestrial_magnetism(self):
        """The latest magnetometer sample (TerrestrialMagnetism: field,
        heading, timestamp)."""
        return self._read("terrestrial_magnetism_stream_data", TerrestrialMagnetismData, TerrestrialMagnetism)

    # Caller-buffer readers: a -3 tells the sizes the sample needs; read again
    # with buffers that large (a newer sample may need more still).

    def _read_grown(self, getter, record, size_buffers):
        entry = "qz_get_" + getter
        function = getattr(_lib, entry)
        code = -3
        for _attempt in range(_GROW_ATTEMPTS):
            size_buffers(record)
            code = function(self.id, ctypes.byref(record))
            if code != -3:
                break
        _check(entry, code)
        return record

    def _byte_list(self, getter):
        record = ByteListData()
        buffers = []

        def size_buffers(rec):
            capacity = max(256, rec.size)
            buffers[:] = [(ctypes.c_uint8 * capacity)()]
            rec.data, rec.capacity = ctypes.cast(buffers[0], ctypes.POINTER(ctypes.c_uint8)), capacity
            return buffers

        self._read_grown(getter, record, size_buffers)
        return ByteList(bytes(buffers[0][:record.size]), record.sequence, record.stored_at_ns)

    def gps(self):
        """The latest GPS sample: the NMEA sentence's bytes (e.g. b"$GPGGA,...*HH\\r\\n")."""
        return self._byte_list("gps_stream_data")

    def device_status(self):
        """The latest device status bytes."""
        return self._byte_list("device_status_stream_data")

    def iris(self):
        """Both iris byte lists and the user id."""
        record = IrisData()
        buffers = []

        def size_buffers(rec):
            left, right = max(256, rec.left_size), max(256, rec.right_size)
            buffers[:] = [(ctypes.c_uint8 * left)(), (ctypes.c_uint8 * right)()]
            rec.left_iris = ctypes.cast(buffers[0], ctypes.POINTER(ctypes.c_uint8))
            rec.right_iris = ctypes.cast(buffers[1], ctypes.POINTER(ctypes.c_uint8))
            rec.left_capacity, rec.right_capacity = left, right
            return buffers

        self._read_grown("iris_stream_data", record, size_buffers)
        return Iris(bytes(buffers[0][:record.left_size]), bytes(buffers[1][:record.right_size]), record.user_id,
                    record.sequence, record.stored_at_ns)

    def _objects(self, getter, list_type, element_type, convert):
        record = list_type()
        buffers = []

        def size_buffers(rec):
            objects, keypoints = max(16, rec.object_count), max(8, rec.max_keypoint_count)
            buffers[:] = [(element_type * objects)(), (KeypointData * (objects * keypoints))()]
            rec.objects = ctypes.cast(buffers[0], ctypes.POINTER(element_type))
            rec.keypoints = ctypes.cast(buffers[1], ctypes.POINTER(KeypointData))
            rec.object_capacity, rec.keypoint_capacity = objects, keypoints
            return buffers

        self._read_grown(getter, record, size_buffers)
        stride = record.keypoint_capacity
        found = []
        for i in range(record.object_count):
            entry = buffers[0][i]
            points = [Keypoint(p.x, p.y, p.score)
                      for p in buffers[1][i * stride:i * stride + entry.keypoint_count]]
            found.append(convert(entry, entry.label.decode("utf-8", "replace"), points))
        return ObjectList(found, record.sequence, record.stored_at_ns)

    def objects(self):
        """The object detector's latest objects (labels cut to 63 bytes)."""
        return self._objects("object_detector_data", ObjectListData, ObjectData,
                             lambda o, label, points: DetectedObject(o.class_id, o.track_id, label, o.confidence, o.x,
                                                                     o.y, o.width, o.height, points))

    def objects_rknn3588(self):
        """The RKNN3588 detector's latest objects (single precision)."""
        return self._objects("object_detector_RKNN3588_data", Det2dObjectListData, Det2dObjectData,
                             lambda o, label, points: Det2dObject(o.class_id, label, o.confidence, o.x, o.y, o.width,
                                                                  o.height, points))

    def slam_pose(self, time=0.0):
        """The SDK's pose prediction `time` seconds ahead (Pose)."""
        record = PoseData()
        _check("qz_get_slam_pose", _lib.qz_get_slam_pose(self.id, ctypes.byref(record), time))
        return _to_sample(Pose, record)

    def slam_pose_at(self, timestamp):
        """The SDK's pose at the device time `timestamp` (Pose)."""
        record = PoseData()
        _check("qz_get_slam_pose_at", _lib.qz_get_slam_pose_at(self.id, ctypes.byref(record), timestamp))
        return _to_sample(Pose, record)

    # -- images --
    # By default the bytes are copied out of the library's reference at once
    # (`bytes`; .array() shares them). borrow=True hands a read-only memoryview
    # over the library's own bytes instead, valid until the next read of the
    # same kind on this device (borrowed or not) or its close: then this
    # binding releases the view, and using it raises ValueError instead of
    # reading bytes that changed (views sliced from it are not tracked).

    # (instance id, reference getter) -> the views lent by its last read.
    _lent = {}
    _lent_lock = threading.Lock()

    def _lend(self, getter, sample):
        """Releases the views the getter's previous read lent (its bytes are
        gone now) and remembers the new sample's."""
        views = [value for value in _views(sample)]
        with Device._lent_lock:
            old = Device._lent.pop((self.id, getter), [])
            if views:
                Device._lent[(self.id, getter)] = views
        _release(old)
        return sample

    def _end_lending(self):
        with Device._lent_lock:
            keys = [key for key in Device._lent if key[0] == self.id]
            old = [view for key in keys for view in Device._lent.pop(key)]
        _release(old)

    def _ref_read(self, getter, ref):
        entry = "qz_get_" + getter
        return _check(entry, getattr(_lib, entry)(self.id, ctypes.byref(ref)))

    def color_image(self, borrow=False):
        """The latest colour frame (Image: width, height, format, data, ...);
        image.array() is its numpy form, (height, width, 3) uint8 for RGB/BGR."""
        ref = ColorImageDataRef()
        size = self._ref_read("color_camera_data_ref", ref)
        return self._lend("color_camera_data_ref", _image(ref, size, borrow))

    def depth_image(self, borrow=False):
        """The latest depth frame (Image, metres_per_unit set); image.array()
        is (height, width) uint16 for DEPTH_FORMAT_DEPTH16."""
        ref = DepthImageDataRef()
        size = self._ref_read("tof_camera_data_ref", ref)
        return self._lend("tof_camera_data_ref", _image(ref, size, borrow, ref.scalar))

    def fisheye_images(self, borrow=False):
        """The latest fisheye set (ImageSet of GrayImage, trailing_value the
        frame number); images.arrays(): one (height, width) uint8 array each."""
        ref = FisheyeImagesDataRef()
        count = self._ref_read("fisheye_cameras_data_ref", ref)
        images = ImageSet(_gray_images(ref, count, borrow), ref.timestamp, ref.timestamp_ticks, ref.trailing_value)
        return self._lend("fisheye_cameras_data_ref", images)

    def eyetracking_images(self, borrow=False):
        """The latest eye-tracking set (ImageSet of GrayImage); .arrays() as
        for fisheye_images."""
        ref = EyetrackingImageDataRef()
        count = self._ref_read("eyetracking_camera_data_ref", ref)
        images = ImageSet(_gray_images(ref, count, borrow), ref.timestamp, ref.timestamp_ticks, None)
        return self._lend("eyetracking_camera_data_ref", images)

    def sgbm_image(self, borrow=False):
        """The SGBM camera's depth image (format COLOR_FORMAT_DEPTH16: 16-bit
        depth per pixel); image.array() is (height, width) uint16."""
        ref = SgbmImageDataRef()
        size = self._ref_read("sgbm_camera_data_ref", ref)
        return self._lend("sgbm_camera_data_ref", _image(ref, size, borrow))

    def mic(self, borrow=False):
        """The latest microphone sample (Audio): interleaved 16-bit PCM bytes;
        audio.array() is them as int16."""
        ref = MicDataRef()
        size = self._ref_read("mic_stream_data_ref", ref)
        return self._lend("mic_stream_data_ref", _audio(ref, size, borrow))

    def color_image_size(self):
        """(width, height) of the latest colour frame."""
        width, height = ctypes.c_int(), ctypes.c_int()
        _check("qz_get_color_image_metadata",
               _lib.qz_get_color_image_metadata(self.id, ctypes.byref(width), ctypes.byref(height)))
        return width.value, height.value

    def fisheye_image_sizes(self):
        """(width, height) of each of the four fisheye images of the latest set."""
        widths, heights = (ctypes.c_int * _records.MAX_IMAGES)(), (ctypes.c_int * _records.MAX_IMAGES)()
        _check("qz_get_fisheye_metadata", _lib.qz_get_fisheye_metadata(self.id, widths, heights))
        return tuple(zip(widths, heights))


def _make_setter(name, value_type):
    entry = "qz_set_" + name
    convert = float if value_type == "float" else int

    def setter(self, value):
        code = getattr(_lib, entry)(self.id, convert(value))
        if code == 0:
            raise RefusedError(0, entry, "the camera refused the setting")
        _check(entry, code)

    setter.__name__ = "set_" + name
    setter.__doc__ = "Camera setting %s (%s); raises RefusedError, or DeviceError when the camera is not running." % (
        name, value_type)
    return setter


for _name, _camera, _type in _tables.SETTINGS:
    setattr(Device, "set_" + _name, _make_setter(_name, _type))
del _name, _camera, _type
