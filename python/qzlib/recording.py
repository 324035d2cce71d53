"""Reading recordings (what `qzmon record` writes) with Python's own sqlite3.

    import qzlib.recording
    with qzlib.recording.open("run.qzrec") as rec:
        print(rec.serial, rec.duration, [s.stem for s in rec.streams.values()])
        for sample in rec.samples("imu_sensor"):
            print(sample.sequence, sample.value.accelerometer)

Each sample's `value` is the named tuple the live binding's reader of that
stream returns (qzlib.Pose, qzlib.Imu, qzlib.Image, qzlib.ImageSet,
qzlib.Audio, ...). Image, depth and audio bytes are stored zstd-compressed;
they are decompressed through libzstd (ctypes). With open(path,
decompress=False) no libzstd is needed and `data` holds the compressed
zstd frame instead (its uncompressed size is in `size`).

The file format is described in docs/recording.md (schema version 1).
"""
import builtins
import collections
import ctypes
import ctypes.util
import os
import sqlite3

import qzlib
from . import _records

SCHEMA_VERSION = 1
FORMAT = "qzlib recording"

__all__ = ["open", "Recording", "RecordingError", "Sample", "StreamInfo", "SCHEMA_VERSION"]


class RecordingError(Exception):
    """A file that cannot be read as a recording; the text is one line "<path>: <problem>"."""


Sample = collections.namedtuple("Sample", "stream sequence stored_ns device_time value")
StreamInfo = collections.namedtuple(
    "StreamInfo", "id stem name record record_size payload dropped samples first_sequence last_sequence "
                  "first_stored_ns last_stored_ns")


# ---- zstd through ctypes -------------------------------------------------------------

_zstd = None


def _libzstd():
    global _zstd
    if _zstd is None:
        names = [n for n in (ctypes.util.find_library("zstd"), "libzstd.so.1", "libzstd.so") if n]
        for name in names:
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError:
                continue
        else:
            return None
        lib.ZSTD_decompress.restype = ctypes.c_size_t
        lib.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        lib.ZSTD_isError.restype = ctypes.c_uint
        lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
        lib.ZSTD_getErrorName.restype = ctypes.c_char_p
        lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
        _zstd = lib
    return _zstd


# ---- records to the live binding's samples ---------------------------------------------

def _record(name, blob):
    return getattr(_records, name).from_buffer_copy(blob)


def _fixed(kind):
    return lambda record, payload: qzlib._to_sample(kind, record)


def _gaze(record, payload):
    gaze = qzlib._to_sample(qzlib.Gaze, record)
    return gaze._replace(reserved=bytes(gaze.reserved))


def _image(scaled):
    def convert(record, payload):
        return qzlib.Image(record.width, record.height, record.format, payload, record.size, record.timestamp,
                           record.timestamp_ticks, record.scalar if scaled else None)
    return convert


def _image_set(trailing, compressed):
    def convert(record, payload):
        images, at = [], 0
        for k in range(max(0, min(record.image_count, _records.MAX_IMAGES))):
            entry = record.images[k]
            if not entry.data:  # stored as 0: the image had no bytes
                images.append(qzlib.GrayImage(entry.width, entry.height, b""))
                continue
            if compressed:  # one frame for the whole set: left to the caller
                images.append(qzlib.GrayImage(entry.width, entry.height, payload if k == 0 else b""))
                continue
            size = (entry.width & 0xffffffff) * (entry.height & 0xffffffff)
            images.append(qzlib.GrayImage(entry.width, entry.height, payload[at:at + size]))
            at += size
        return qzlib.ImageSet(tuple(images), record.timestamp, record.timestamp_ticks,
                              record.trailing_value if trailing else None)
    return convert


def _audio(record, payload):
    return qzlib.Audio(payload, record.size, record.timestamp, record.timestamp_ticks)


def _byte_list(record, payload):
    return qzlib.ByteList(payload, record.sequence, record.stored_at_ns)


def _iris(record, payload):
    left = record.left_size if record.left_iris else 0
    return qzlib.Iris(payload[:left], payload[left:], record.user_id, record.sequence, record.stored_at_ns)


# Objects, then each one's keypoints, packed (docs/recording.md).
def _objects(element, convert):
    def read(record, payload):
        count = record.object_count if record.objects else 0
        size, point = ctypes.sizeof(element), ctypes.sizeof(_records.KeypointData)
        at, found = count * size, []
        for i in range(count):
            entry = element.from_buffer_copy(payload, i * size)
            points = []
            for _k in range(entry.keypoint_count):
                p = _records.KeypointData.from_buffer_copy(payload, at)
                points.append(qzlib.Keypoint(p.x, p.y, p.score))
                at += point
            found.append(convert(entry, entry.label.decode("utf-8", "replace"), points))
        return qzlib.ObjectList(found, record.sequence, record.stored_at_ns)
    return read


def _converters(compressed):
    return {
        "PoseData": _fixed(qzlib.Pose), "ImuData": _fixed(qzlib.Imu), "OrientationData": _fixed(qzlib.Orientation),
        "EventData": _fixed(qzlib.Event), "ClampData": _fixed(qzlib.Clamp), "GazeData": _gaze,
        "GestureData": _fixed(qzlib.Gesture), "GPSDistanceData": _fixed(qzlib.GPSDistance),
        "TerrestrialMagnetismData": _fixed(qzlib.TerrestrialMagnetism),
        "ColorImageDataRef": _image(False), "SgbmImageDataRef": _image(False), "DepthImageDataRef": _image(True),
        "FisheyeImagesDataRef": _image_set(True, compressed), "EyetrackingImageDataRef": _image_set(False, compressed),
        "MicDataRef": _audio, "ByteListData": _byte_list, "IrisData": _iris,
        "ObjectListData": _objects(_records.ObjectData, lambda o, label, points: qzlib.DetectedObject(
            o.class_id, o.track_id, label, o.confidence, o.x, o.y, o.width, o.height, points)),
        "Det2dObjectListData": _objects(_records.Det2dObjectData, lambda o, label, points: qzlib.Det2dObject(
            o.class_id, label, o.confidence, o.x, o.y, o.width, o.height, points)),
    }


# ---- the file ----------------------------------------------------------------------------

def open(path, decompress=True):  # noqa: A001  (qzlib.recording.open)
    """Opens and checks a recording; raises RecordingError with one line naming the file and the problem."""
    return Recording(path, decompress)


class Recording:
    """An open recording: serial, device_info, meta, streams (stem ->
    StreamInfo), duration, samples(stream), settings(); close() or use as a
    context manager."""

    def __init__(self, path, decompress=True):
        self.path = str(path)
        self.decompress = decompress
        self._db = None
        if not os.path.exists(self.path):
            self._fail("no such file")
        if not os.path.isfile(self.path):
            self._fail("not a regular file")
        if os.path.getsize(self.path) == 0:
            self._fail("empty file, not a recording")
        with builtins.open(self.path, "rb") as f:
            if f.read(16) != b"SQLite format 3\x00":
                self._fail("not a recording (not an SQLite database)")
        if decompress and _libzstd() is None:
            self._fail("libzstd not found; open(path, decompress=False) reads the compressed bytes")
        self._db = self._connect()
        try:
            self._load()
        except sqlite3.DatabaseError as error:
            self.close()
            self._fail(self._describe(error))
        except RecordingError:
            self.close()
            raise
        self._convert = _converters(not decompress)

    def _fail(self, problem):
        raise RecordingError("%s: %s" % (self.path, problem))

    @staticmethod
    def _describe(error):
        text = str(error).splitlines()[0] if str(error) else "unreadable"
        if "not a database" in text:
            return "not a recording (not an SQLite database)"
        return "damaged (%s)" % text

    def _connect(self):
        # Read-write only so SQLite can replay the WAL a killed recorder left;
        # nothing is written. A read-only place falls back to read-only.
        uri = "file:%s?mode=%%s" % self.path.replace("?", "%3f").replace("#", "%23")
        for mode in ("rw", "ro"):
            try:
                db = sqlite3.connect(uri % mode, uri=True)
                db.execute("PRAGMA query_only=1")
                return db
            except sqlite3.OperationalError as error:
                last = error
            except sqlite3.DatabaseError as error:
                self._fail(self._describe(error))
        self._fail("cannot open (%s)" % last)

    def _load(self):
        db = self._db
        verdict = db.execute("PRAGMA quick_check").fetchone()[0]
        if verdict != "ok":
            self._fail("damaged (%s)" % [line for line in verdict.splitlines() if not line.startswith("***")][0])
        tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
        if "meta" not in tables:
            self._fail("not a qzlib recording (no meta table)")
        self.meta = {str(k): v for k, v in db.execute("SELECT key, value FROM meta")}
        if str(self.meta.get("format")) != FORMAT:
            self._fail('not a qzlib recording (meta has no format "%s")' % FORMAT)
        version = str(self.meta.get("schema_version", ""))
        if not version.isdigit() or int(version) < 1:
            self._fail('damaged (schema version "%s")' % version)
        if int(version) > SCHEMA_VERSION:
            self._fail("schema version %s is newer than this reader's %d; use a newer qzlib" % (version, SCHEMA_VERSION))
        self.schema_version = int(version)
        for table in ("device_info", "streams", "samples", "settings"):
            if table not in tables:
                self._fail("damaged (no %s table)" % table)
        self.device_info = dict(db.execute("SELECT key, value FROM device_info"))
        counts = {row[0]: row[1:] for row in db.execute(
            "SELECT stream, count(*), min(sequence), max(sequence), min(stored_ns), max(stored_ns)"
            " FROM samples GROUP BY stream")}
        self.streams = collections.OrderedDict()
        self._by_id = {}
        for row in db.execute("SELECT id, stem, name, record, record_size, payload, dropped FROM streams ORDER BY id"):
            ident, stem, name, record, size, payload, dropped = row
            if payload not in ("none", "zstd", "raw"):
                self._fail('damaged (stream %s: payload "%s")' % (stem, payload))
            n, first, last, first_ns, last_ns = counts.get(ident, (0, 0, 0, 0, 0))
            info = StreamInfo(ident, stem, name, record, size, payload, dropped, n, first, last, first_ns, last_ns)
            self.streams[stem] = info
            self._by_id[ident] = info

    @property
    def serial(self):
        return str(self.meta.get("serial", ""))

    @property
    def duration(self):
        """Seconds from the first to the last stored sample."""
        spans = [(s.first_stored_ns, s.last_stored_ns) for s in self.streams.values() if s.samples]
        if not spans:
            return 0.0
        return (max(b for _a, b in spans) - min(a for a, _b in spans)) / 1e9

    def settings(self):
        """(stored_ns, stream, name, value) of each setting change, in order."""
        return list(self._db.execute("SELECT stored_ns, stream, name, value FROM settings ORDER BY stored_ns, rowid"))

    def _payload(self, where, payload, declared, coding):
        if payload is None:
            return b""
        payload = bytes(payload)
        if coding != "zstd" or not self.decompress or not declared:
            return payload
        zstd = _libzstd()
        out = ctypes.create_string_buffer(declared)
        n = zstd.ZSTD_decompress(out, declared, payload, len(payload))
        if zstd.ZSTD_isError(n):
            self._fail("damaged (%s: %s)" % (where, zstd.ZSTD_getErrorName(n).decode()))
        if n != declared:
            self._fail("damaged (%s: short payload)" % where)
        return out.raw

    def samples(self, stream=None):
        """The samples of one stream in sequence order, or of every stream in
        store-time order. The stream is named as for the device: its stem
        ("imu_sensor") or the stem without its kind ("imu", "color")."""
        if stream is not None and stream not in self.streams:
            try:
                stream = qzlib._stem(stream)
            except ValueError:
                pass
        if stream is not None and stream not in self.streams:
            raise KeyError("%s: no stream %s" % (self.path, stream))
        sql = "SELECT stream, sequence, stored_ns, device_time, record, payload, payload_size FROM samples"
        if stream is None:
            rows = self._db.execute(sql + " ORDER BY stored_ns, stream, sequence")
        else:
            rows = self._db.execute(sql + " WHERE stream = ? ORDER BY sequence", (self.streams[stream].id,))
        try:
            for ident, sequence, stored_ns, device_time, record, payload, declared in rows:
                info = self._by_id.get(ident)
                if info is None:
                    self._fail("damaged (samples of an unknown stream %d)" % ident)
                where = "%s sample %d" % (info.stem, sequence)
                if len(record) != info.record_size:
                    self._fail("damaged (%s: a record of %d bytes, not %d)" % (where, len(record), info.record_size))
                convert = self._convert.get(info.record)
                data = self._payload(where, payload, declared, info.payload)
                value = convert(_record(info.record, record), data) if convert else bytes(record)
                yield Sample(info.stem, sequence, stored_ns, device_time, value)
        except sqlite3.DatabaseError as error:
            self._fail(self._describe(error))

    def close(self):
        if self._db is not None:
            self._db.close()
            self._db = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<qzlib recording %s: %s, %d streams>" % (self.path, self.serial, len(self.streams))
