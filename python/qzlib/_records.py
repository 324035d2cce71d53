"""The C records of qzlib.h as ctypes structures, and their layout check.

Field names are the C names. Every record but ImuData has the platform's
natural alignment; ImuData is packed (_pack_ = 1), as in the header.
"""
import ctypes
import re

from . import _tables

c_double, c_float, c_int32, c_int64, c_uint8, c_uint32, c_uint64 = (
    ctypes.c_double, ctypes.c_float, ctypes.c_int32, ctypes.c_int64, ctypes.c_uint8, ctypes.c_uint32,
    ctypes.c_uint64)

COLOR_IMAGE_CAPACITY = 4915200
GRAYSCALE_IMAGE_CAPACITY = 307200
MAX_IMAGES = 4
SERIAL_SLOT_SIZE = 100
MIC_DATA_CAPACITY = 192000
OBJECT_LABEL_SIZE = 64
_BYTES = ctypes.POINTER(c_uint8)


class PoseData(ctypes.Structure):
    _fields_ = [("position", c_double * 3), ("quaternion", c_double * 4), ("timestamp", c_double),
                ("timestamp_ticks", c_int64), ("scalar", c_double)]


class ImuData(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("vector1", c_double * 3), ("vector2", c_double * 3), ("flags", c_uint8 * 3),
                ("vector3", c_double * 3), ("scalar", c_double), ("timestamp", c_double),
                ("timestamp_ticks", c_int64)]


class OrientationData(ctypes.Structure):
    _fields_ = [("quaternion", c_double * 4), ("rotation", c_double * 9), ("timestamp", c_double),
                ("timestamp_ticks", c_int64)]


class EventData(ctypes.Structure):
    _fields_ = [("timestamp", c_double), ("timestamp_ticks", c_int64), ("code", c_int64)]


class ClampData(ctypes.Structure):
    _fields_ = [("value0", c_double), ("value1", c_double)]


class ColorImageData(ctypes.Structure):
    _fields_ = [("format", c_int32), ("width", c_int32), ("height", c_int32),
                ("data", c_uint8 * COLOR_IMAGE_CAPACITY), ("size", c_uint32), ("timestamp", c_double),
                ("timestamp_ticks", c_int64)]


class DepthImageData(ctypes.Structure):
    _fields_ = [("format", c_int32), ("width", c_int32), ("height", c_int32), ("scalar", c_double),
                ("data", c_uint8 * COLOR_IMAGE_CAPACITY), ("size", c_uint32), ("timestamp", c_double),
                ("timestamp_ticks", c_int64)]


class ColorImageDataRef(ctypes.Structure):
    _fields_ = [("data", _BYTES), ("size", c_uint32), ("format", c_int32), ("width", c_int32),
                ("height", c_int32), ("timestamp", c_double), ("timestamp_ticks", c_int64)]


class DepthImageDataRef(ctypes.Structure):
    _fields_ = [("data", _BYTES), ("size", c_uint32), ("format", c_int32), ("width", c_int32),
                ("height", c_int32), ("scalar", c_double), ("timestamp", c_double), ("timestamp_ticks", c_int64)]


class GrayScaleImageData(ctypes.Structure):
    _fields_ = [("width", c_int32), ("height", c_int32), ("data", c_uint8 * GRAYSCALE_IMAGE_CAPACITY)]


class FisheyeImagesData(ctypes.Structure):
    _fields_ = [("timestamp", c_double), ("timestamp_ticks", c_int64), ("images", GrayScaleImageData * MAX_IMAGES),
                ("trailing_value", c_int64)]


class EyetrackingImageData(ctypes.Structure):
    _fields_ = [("timestamp", c_double), ("timestamp_ticks", c_int64), ("images", GrayScaleImageData * MAX_IMAGES)]


class GrayScaleImageDataRef(ctypes.Structure):
    _fields_ = [("data", _BYTES), ("width", c_int32), ("height", c_int32)]


class FisheyeImagesDataRef(ctypes.Structure):
    _fields_ = [("images", GrayScaleImageDataRef * MAX_IMAGES), ("image_count", c_int32), ("timestamp", c_double),
                ("timestamp_ticks", c_int64), ("trailing_value", c_int64)]


class EyetrackingImageDataRef(ctypes.Structure):
    _fields_ = [("images", GrayScaleImageDataRef * MAX_IMAGES), ("image_count", c_int32), ("timestamp", c_double),
                ("timestamp_ticks", c_int64)]


class QZStreamStats(ctypes.Structure):
    _fields_ = [("started", c_int32), ("has_data", c_int32), ("samples_since_start", c_uint64),
                ("sequence", c_uint64), ("dropped_while_stopped", c_uint64), ("stored_at_ns", c_int64)]


class QZSampleInfo(ctypes.Structure):
    _fields_ = [("sequence", c_uint64), ("stored_at_ns", c_int64)]


class QZQueueStats(ctypes.Structure):
    _fields_ = [("capacity", c_int32), ("queued", c_int32), ("dropped", c_uint64), ("pushed", c_uint64),
                ("popped", c_uint64), ("waiting", c_int32), ("running", c_int32)]


class QZClockModel(ctypes.Structure):
    _fields_ = [("device_ns", c_int64), ("host_ns", c_int64), ("offset_ns", c_int64), ("drift_ppm", c_double),
                ("error_ns", c_int64), ("latency_ns", c_int64), ("samples", c_uint64), ("resets", c_uint32),
                ("usable", c_int32), ("latency_set", c_int32), ("reference_stream", c_int32)]


SET_MAX_STREAMS = 5
STREAM_COUNT = 22


class QZSetImage(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(c_uint8)), ("size", c_uint32), ("width", c_int32), ("height", c_int32),
                ("format", c_int32)]


class QZSetFrame(ctypes.Structure):
    _fields_ = [("stream", c_int32), ("image_count", c_int32), ("sequence", c_uint64), ("stored_at_ns", c_int64),
                ("device_ns", c_int64), ("host_ns", c_int64), ("scalar", c_double),
                ("images", QZSetImage * MAX_IMAGES)]


class QZMatchedSet(ctypes.Structure):
    _fields_ = [("number", c_uint64), ("device_ns", c_int64), ("host_ns", c_int64), ("frame_count", c_int32),
                ("pose_valid", c_int32), ("pose", PoseData), ("imu", ctypes.POINTER(ImuData)),
                ("imu_infos", ctypes.POINTER(QZSampleInfo)), ("imu_count", c_int32), ("reserved", c_int32),
                ("frames", QZSetFrame * SET_MAX_STREAMS)]


class QZSetStats(ctypes.Structure):
    _fields_ = [("sets", c_uint64), ("unmatched", c_uint64 * STREAM_COUNT), ("imu_samples", c_uint64),
                ("imu_dropped", c_uint64), ("frames_dropped", c_uint64), ("poses_queried", c_uint64), ("enabled", c_int32), ("pending", c_int32)]


# The SGBM camera's depth image has the colour records' layout.
SgbmImageData = ColorImageData
SgbmImageDataRef = ColorImageDataRef


class MicData(ctypes.Structure):
    _fields_ = [("timestamp", c_double), ("timestamp_ticks", c_int64), ("size", c_uint32),
                ("data", c_uint8 * MIC_DATA_CAPACITY)]


class MicDataRef(ctypes.Structure):
    _fields_ = [("data", _BYTES), ("size", c_uint32), ("timestamp", c_double), ("timestamp_ticks", c_int64)]


class GazeData(ctypes.Structure):
    _fields_ = [("timestamp", c_double), ("timestamp_ticks", c_int64), ("gaze_origin", c_double * 3),
                ("gaze_direction", c_double * 3), ("pupil_diameter", c_double * 2), ("openness", c_double * 2),
                ("reserved", c_uint8 * 632)]


class GestureData(ctypes.Structure):
    _fields_ = [("values", c_double * 10), ("sequence", c_uint64), ("stored_at_ns", c_int64)]


class GPSDistanceData(ctypes.Structure):
    _fields_ = [("distance", c_double), ("valid", c_uint8), ("sequence", c_uint64), ("stored_at_ns", c_int64)]


class TerrestrialMagnetismData(ctypes.Structure):
    _fields_ = [("field", c_double * 3), ("heading", c_double), ("timestamp", c_double)]


class ByteListData(ctypes.Structure):
    _fields_ = [("data", _BYTES), ("capacity", c_uint32), ("size", c_uint32), ("sequence", c_uint64),
                ("stored_at_ns", c_int64)]


class IrisData(ctypes.Structure):
    _fields_ = [("left_iris", _BYTES), ("right_iris", _BYTES), ("left_capacity", c_uint32),
                ("right_capacity", c_uint32), ("left_size", c_uint32), ("right_size", c_uint32),
                ("user_id", c_int64), ("sequence", c_uint64), ("stored_at_ns", c_int64)]


class KeypointData(ctypes.Structure):
    _fields_ = [("x", c_double), ("y", c_double), ("score", c_double)]


class ObjectData(ctypes.Structure):
    _fields_ = [("class_id", c_int32), ("track_id", c_int32), ("confidence", c_double), ("x", c_double),
                ("y", c_double), ("width", c_double), ("height", c_double), ("keypoint_count", c_uint32),
                ("label_length", c_uint32), ("label", ctypes.c_char * OBJECT_LABEL_SIZE)]


class Det2dObjectData(ctypes.Structure):
    _fields_ = [("class_id", c_int32), ("confidence", c_float), ("x", c_float), ("y", c_float),
                ("width", c_float), ("height", c_float), ("keypoint_count", c_uint32), ("label_length", c_uint32),
                ("label", ctypes.c_char * OBJECT_LABEL_SIZE)]


def _object_list(name, element):
    return type(name, (ctypes.Structure,), {"_fields_": [
        ("objects", ctypes.POINTER(element)), ("keypoints", ctypes.POINTER(KeypointData)),
        ("object_capacity", c_uint32), ("keypoint_capacity", c_uint32), ("object_count", c_uint32),
        ("max_keypoint_count", c_uint32), ("sequence", c_uint64), ("stored_at_ns", c_int64)]})


ObjectListData = _object_list("ObjectListData", ObjectData)
Det2dObjectListData = _object_list("Det2dObjectListData", Det2dObjectData)

RECORDS = {cls.__name__: cls for cls in (
    PoseData, ImuData, OrientationData, EventData, ClampData, ColorImageData, DepthImageData, ColorImageDataRef,
    DepthImageDataRef, GrayScaleImageData, FisheyeImagesData, EyetrackingImageData, GrayScaleImageDataRef,
    FisheyeImagesDataRef, EyetrackingImageDataRef, QZStreamStats, QZSampleInfo, QZQueueStats, MicData, MicDataRef,
    GazeData, GestureData, GPSDistanceData, TerrestrialMagnetismData, ByteListData, IrisData, KeypointData,
    ObjectData, Det2dObjectData, ObjectListData, Det2dObjectListData, QZClockModel, QZSetImage, QZSetFrame,
    QZMatchedSet, QZSetStats)}

_MEMBER = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)(?:\[(\d+)\])?$")


def offset_of(record, member):
    """Byte offset of `member` ("field" or "field[i]") in a ctypes structure."""
    match = _MEMBER.match(member)
    if not match:
        raise ValueError("unreadable member %r" % member)
    field = getattr(record, match.group(1))
    offset = field.offset
    if match.group(2) is not None:
        element = dict(record._fields_)[match.group(1)]._type_
        offset += int(match.group(2)) * ctypes.sizeof(element)
    return offset


def layout_mismatches(records=None, sizes=None, offsets=None):
    """Differences between the ctypes records and the layout qzlib.h asserts."""
    records = RECORDS if records is None else records
    sizes = _tables.RECORD_SIZES if sizes is None else sizes
    offsets = _tables.FIELD_OFFSETS if offsets is None else offsets
    problems = []
    for name, size in sizes.items():
        if name not in records:
            problems.append("%s: no ctypes record" % name)
        elif ctypes.sizeof(records[name]) != size:
            problems.append("%s: size %d, qzlib.h says %d" % (name, ctypes.sizeof(records[name]), size))
    for name in records:
        if name not in sizes:
            problems.append("%s: qzlib.h asserts no size" % name)
    for name, member, offset in offsets:
        if name not in records:
            continue
        try:
            actual = offset_of(records[name], member)
        except AttributeError:
            problems.append("%s.%s: no such field" % (name, member))
            continue
        if actual != offset:
            problems.append("%s.%s: offset %d, qzlib.h says %d" % (name, member, actual, offset))
    return problems


def check_layout():
    problems = layout_mismatches()
    if problems:
        raise ImportError("qzlib records do not match qzlib.h:\n  " + "\n  ".join(problems))
