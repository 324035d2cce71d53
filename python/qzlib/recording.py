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
        lib.ZSTD_getFrameContentSize.restype = ctypes.c_ulonglong
        lib.ZSTD_getFrameContentSize.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        _zstd = lib
    return _zstd


# ---- records to the live binding's samples ---------------------------------------------
#
# Each converter first checks that the payload fits the record, as the
# simulator's playback does before it plays a sample (raising _Misfit), where
# the payload is at hand uncompressed (`checked`).

def _fixed(kind):
    return lambda record, payload, checked: qzlib._to_sample(kind, record)


def _gaze(record, payload, checked):
    gaze = qzlib._to_sample(qzlib.Gaze, record)
    return gaze._replace(reserved=bytes(gaze.reserved))


def _sized(record, payload, checked, pointer, size):
    """A buffer of `size` bytes when the stored pointer says it had bytes, else none."""
    if checked and len(payload) != (size if pointer else 0):
        raise _Misfit()


def _image(scaled):
    def convert(record, payload, checked):
        _sized(record, payload, checked, record.data, record.size)
        return qzlib.Image(record.width, record.height, record.format, payload, record.size, record.timestamp,
                           record.timestamp_ticks, record.scalar if scaled else None)
    return convert


def _image_set(trailing, compressed):
    def convert(record, payload, checked):
        if checked:
            if not 0 <= record.image_count <= _records.MAX_IMAGES:
                raise _Misfit()
            at = 0
            for k in range(record.image_count):
                entry = record.images[k]
                if entry.data:
                    size = (entry.width & 0xffffffff) * (entry.height & 0xffffffff)
                    if size > len(payload) - at:
                        raise _Misfit()
                    at += size
            if at != len(payload):
                raise _Misfit()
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


def _audio(record, payload, checked):
    _sized(record, payload, checked, record.data, record.size)
    return qzlib.Audio(payload, record.size, record.timestamp, record.timestamp_ticks)


def _byte_list(record, payload, checked):
    _sized(record, payload, checked, record.data, record.size)
    return qzlib.ByteList(payload, record.sequence, record.stored_at_ns)


def _iris(record, payload, checked):
    left = record.left_size if record.left_iris else 0
    right = record.right_size if record.right_iris else 0
    if checked and len(payload) != left + right:
        raise _Misfit()
    return qzlib.Iris(payload[:left], payload[left:], record.user_id, record.sequence, record.stored_at_ns)


# Objects, then each one's keypoints, packed (docs/recording.md).
def _objects(element, convert):
    def read(record, payload, checked):
        count = record.object_count if record.objects else 0
        size, point = ctypes.sizeof(element), ctypes.sizeof(_records.KeypointData)
        if len(payload) < count * size:
            raise _Misfit()
        at, found = count * size, []
        for i in range(count):
            entry = element.from_buffer_copy(payload, i * size)
            if entry.keypoint_count > (len(payload) - at) // point:
                raise _Misfit()
            points = []
            for _k in range(entry.keypoint_count):
                p = _records.KeypointData.from_buffer_copy(payload, at)
                points.append(qzlib.Keypoint(p.x, p.y, p.score))
                at += point
            found.append(convert(entry, entry.label.decode("utf-8", "replace"), points))
        if at != len(payload):
            raise _Misfit()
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


# ---- what a file says, made safe to print ---------------------------------------------

def printable(text):
    """`text` (str or bytes) with every byte that could drive a terminal or
    split a line shown as \\xNN: C0 controls, DEL, C1 controls and bytes that
    are not UTF-8 (as the C++ reader and qzmon show them)."""
    data = text if isinstance(text, bytes) else str(text).encode("utf-8", "surrogateescape")
    out, i, n = [], 0, len(data)
    while i < n:
        c = data[i]
        if 0x20 <= c < 0x7f:
            out.append(chr(c))
            i += 1
            continue
        size = 2 if 0xc2 <= c <= 0xdf else 3 if 0xe0 <= c <= 0xef else 4 if 0xf0 <= c <= 0xf4 else 0
        code = c & (0x1f if size == 2 else 0x0f if size == 3 else 0x07)
        for k in range(1, size):
            following = data[i + k] if i + k < n else 0
            if following & 0xc0 != 0x80:
                size = 0
                break
            code = (code << 6) | (following & 0x3f)
        if (size == 0 or (size == 3 and code < 0x800) or (size == 4 and not 0x10000 <= code <= 0x10ffff) or
                0xd800 <= code <= 0xdfff or 0x80 <= code <= 0x9f):
            out.append("\\x%02x" % c)
            i += 1
            continue
        out.append(data[i:i + size].decode("utf-8"))
        i += size
    return "".join(out)


# ---- the file ----------------------------------------------------------------------------
#
# The checks are the C++ reader's (recording/file.cpp), in its order and with
# its texts, so both refuse the same files with the same line; one table of
# damaged files drives the tests of both (tests/recordings/damaged.cpp).

MAX_PAYLOAD = 64 << 20  # larger payload sizes are damage, not a reason to allocate
_SQLITE_ERROR, _SQLITE_CORRUPT, _SQLITE_NOTADB = 1, 11, 26
_U64 = (1 << 64) - 1


class _Misfit(Exception):
    """A payload that does not fit its record."""


def _text(value):
    return b"" if value is None else value


def _int64(text):
    """An integer as the C++ reader takes one from meta: optional '-', digits, within 64 bits."""
    text = text.decode("latin-1") if isinstance(text, bytes) else text
    digits = text[1:] if text.startswith("-") else text
    if not digits or len(text) > 20 or not all("0" <= c <= "9" for c in digits):
        return None
    value = int(text)
    return value if -(1 << 63) <= value < (1 << 63) else None


def _strtol(text):
    """What strtol reads of the whole text, or None when it leaves characters over."""
    stripped = text.lstrip(b" \t\n\v\f\r")
    body = stripped[1:] if stripped[:1] in (b"+", b"-") else stripped
    if not body or not body.isdigit():
        return None
    value = int(stripped)
    return max(-(1 << 63), min(value, (1 << 63) - 1))


def _one_line(verdict):
    for line in verdict.split(b"\n"):
        if line and not line.startswith(b"***"):
            return line if len(line) <= 160 else line[:157] + b"..."
    return b"unreadable"


def open(path, decompress=True):  # noqa: A001  (qzlib.recording.open)
    """Opens and checks a recording; raises RecordingError with one line naming the file and the problem."""
    return Recording(path, decompress)


class Recording:
    """An open recording: serial, device_info, meta, streams (stem ->
    StreamInfo), duration, samples(stream), settings(); close() or use as a
    context manager. Read only: nothing is written, a write-ahead log a
    recorder left beside the file is read but not merged (`unmerged_samples`
    counts the samples that are only there)."""

    def __init__(self, path, decompress=True):
        self.path = str(path)
        self.decompress = decompress
        self._db = None
        self.unmerged_samples = 0
        if not os.path.exists(self.path):
            self._fail("no such file")
        if not os.path.isfile(self.path):
            self._fail("not a regular file")
        if os.path.getsize(self.path) == 0:
            self._fail("empty file, not a recording")
        with builtins.open(self.path, "rb") as f:
            if f.read(16) != b"SQLite format 3\x00":
                self._fail("not a recording (not an SQLite database)")
        self._check_truncation()
        if decompress and _libzstd() is None:
            self._fail("libzstd not found; open(path, decompress=False) reads the compressed bytes")
        self._db = self._connect()
        try:
            self._load()
        except BaseException:
            self.close()
            raise
        self._convert = _converters(not decompress)

    def _fail(self, problem):
        raise RecordingError("%s: %s" % (self.path, problem))

    def _fail_sqlite(self, error, doing):
        """The C++ reader's line for an SQLite failure while `doing`."""
        code = getattr(error, "sqlite_errorcode", None)
        primary = None if code is None else code & 0xff
        text = str(error)
        if primary == _SQLITE_NOTADB or (primary is None and "not a database" in text):
            why = "not an SQLite database"
        elif primary == _SQLITE_CORRUPT:
            why = "damaged (%s)" % text
        else:
            why = text
        if doing:
            why += " while " + doing
        if primary == _SQLITE_ERROR:
            why = "damaged (%s)" % why
        self._fail(printable(why))

    def _query(self, sql, doing, params=()):
        try:
            return self._db.execute(sql, params).fetchall()
        except sqlite3.Error as error:
            self._fail_sqlite(error, doing)

    def _uri(self, query):
        return "file:%s?%s" % (self.path.replace("%", "%25").replace("?", "%3f").replace("#", "%23"), query)

    def _check_truncation(self):
        # The header tells the database's size; a shorter file lost its tail.
        # A log beside it may hold pages the file does not have yet.
        wal = self.path + "-wal"
        if os.path.exists(wal) and os.path.getsize(wal) > 0:
            return
        size = os.path.getsize(self.path)
        with builtins.open(self.path, "rb") as f:
            header = f.read(100)
        if len(header) < 100:
            self._fail("truncated (%d bytes, shorter than an SQLite header)" % size)
        page = int.from_bytes(header[16:18], "big")
        if page == 1:
            page = 65536
        if page < 512 or page & (page - 1):
            self._fail("damaged (page size %d)" % page)
        pages = int.from_bytes(header[28:32], "big")
        if header[24:28] == header[92:96] and pages > 0 and size < pages * page:
            self._fail("truncated (%d of %d bytes)" % (size, pages * page))
        if size % page:
            self._fail("truncated (%d bytes, not whole pages)" % size)

    def _connect(self):
        try:
            db = sqlite3.connect(self._uri("mode=ro"), uri=True)
        except sqlite3.Error as error:
            self._fail("cannot open (%s)" % printable(str(error)))
        db.text_factory = bytes  # the file's bytes as they are, as the C++ reader sees them
        return db

    def _load(self):
        verdict = _text(self._query("PRAGMA quick_check", "checking")[0][0])
        if verdict != b"ok":
            self._fail("damaged (%s)" % printable(_one_line(verdict)))
        tables = {_text(row[0]) for row in self._query("SELECT name FROM sqlite_master WHERE type='table'",
                                                        "reading the schema")}
        if b"meta" not in tables:
            self._fail("not a qzlib recording (no meta table)")
        rows = self._query("SELECT CAST(key AS TEXT), CAST(value AS TEXT), value FROM meta", "reading meta")
        text = {_text(k): _text(v) for k, v, _value in rows}
        if text.get(b"format", b"") != FORMAT.encode():
            self._fail('not a qzlib recording (meta has no format "%s")' % FORMAT)
        version = text.get(b"schema_version", b"")
        parsed = _strtol(version)
        if parsed is None or parsed < 1:
            self._fail('damaged (schema version "%s")' % printable(version))
        if parsed > SCHEMA_VERSION:
            self._fail("schema version %s is newer than this reader's %d; use a newer qzlib" %
                       (printable(version), SCHEMA_VERSION))
        self.schema_version = parsed
        self.meta = {_text(k).decode("utf-8", "replace"): value.decode("utf-8", "replace")
                     if isinstance(value, bytes) else value for k, _v, value in rows}
        for table in ("device_info", "streams", "samples", "settings"):
            if table.encode() not in tables:
                self._fail("damaged (no %s table)" % table)
        self.device_info = {_text(k).decode("utf-8", "replace"): _text(v).decode("utf-8", "replace")
                            for k, v in self._query("SELECT key, value FROM device_info", "reading device_info")}
        self.streams = collections.OrderedDict()
        self._by_id = {}
        streams = self._query("SELECT id, CAST(stem AS TEXT), CAST(name AS TEXT), CAST(record AS TEXT),"
                              " CAST(record_size AS INTEGER), CAST(payload AS TEXT), CAST(dropped AS INTEGER)"
                              " FROM streams ORDER BY id", "reading streams")
        for ident, stem, name, record, size, payload, dropped in streams:
            stem, size = _text(stem), size or 0
            if size <= 0 or size > (1 << 20):
                self._fail("damaged (stream %s: record size %d)" % (printable(stem), size))
            if _text(payload) not in (b"none", b"zstd", b"raw"):
                self._fail('damaged (stream %s: payload "%s")' % (printable(stem), printable(_text(payload))))
            info = StreamInfo(ident, stem.decode("utf-8", "surrogateescape"), _text(name).decode("utf-8", "replace"),
                              _text(record).decode("utf-8", "replace"), size, _text(payload).decode(),
                              max(0, dropped or 0), 0, 0, 0, 0, 0)
            self.streams[info.stem] = info
            self._by_id[ident] = info
        ended = _int64(text.get(b"ended_ns", b""))
        for ident, n, first, last, first_ns, last_ns, _stored, _raw in self._query(
                "SELECT CAST(stream AS INTEGER), count(*), CAST(min(sequence) AS INTEGER), CAST(max(sequence) AS INTEGER),"
                " CAST(min(stored_ns) AS INTEGER), CAST(max(stored_ns) AS INTEGER), total(length(payload)),"
                " total(payload_size) FROM samples GROUP BY stream", "reading samples"):
            ident = ident or 0
            info = self._by_id.get(ident)
            if info is None:
                self._fail("damaged (samples of an unknown stream %d)" % ident)
            first, last = (first or 0) & _U64, (last or 0) & _U64
            if last < first or last - first + 1 < n:
                self._fail("damaged (stream %s: sequence numbers)" % printable(info.stem))
            first_ns, last_ns = first_ns or 0, last_ns or 0
            # A steady clock that starts at 0, and does not pass the end the
            # recorder committed: outside, the file is damaged.
            outside = first_ns if first_ns < 0 else last_ns if ended is not None and last_ns > ended else 0
            if outside:
                self._fail("damaged (stream %s: a sample stored at %d ns, outside the recording's time)" %
                           (printable(info.stem), outside))
            info = info._replace(samples=n, first_sequence=first, last_sequence=last, first_stored_ns=first_ns,
                                 last_stored_ns=last_ns)
            self.streams[info.stem] = info
            self._by_id[ident] = info
        wal = self.path + "-wal"
        if os.path.exists(wal) and os.path.getsize(wal) > 0:
            merged = 0
            try:
                main_only = sqlite3.connect(self._uri("immutable=1"), uri=True)
                try:
                    merged = main_only.execute("SELECT count(*) FROM samples").fetchone()[0]
                finally:
                    main_only.close()
            except sqlite3.Error:
                pass
            self.unmerged_samples = max(0, sum(s.samples for s in self.streams.values()) - merged)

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
        return [(ns, _text(stream).decode("utf-8", "replace"), _text(name).decode("utf-8", "replace"),
                 _text(value).decode("utf-8", "replace"))
                for ns, stream, name, value in self._query(
                    "SELECT stored_ns, stream, name, value FROM settings ORDER BY stored_ns, rowid",
                    "reading settings")]

    def _payload(self, where, payload, declared, coding):
        """The C++ cursor's checks and decoding of one payload."""
        if declared < 0 or declared > MAX_PAYLOAD:
            self._fail("damaged (%s: payload size %d)" % (where, declared))
        stored = len(payload)
        if coding == "none":
            if declared != 0 or stored != 0:
                self._fail("damaged (%s: a payload on a stream without)" % where)
            return b""
        if coding == "raw":
            if stored != declared:
                self._fail("damaged (%s: payload of %d bytes, not %d)" % (where, stored, declared))
            return payload
        if declared == 0:
            if stored != 0:
                self._fail("damaged (%s: payload size)" % where)
            return b""
        if stored <= 0:
            self._fail("damaged (%s: no payload)" % where)
        if not self.decompress:
            return payload  # handed out compressed, unchecked: the caller decodes it
        zstd = _libzstd()
        if zstd.ZSTD_getFrameContentSize(payload, stored) != declared:
            self._fail("damaged (%s: compressed payload does not hold %d bytes)" % (where, declared))
        out = ctypes.create_string_buffer(declared)
        n = zstd.ZSTD_decompress(out, declared, payload, stored)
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
        sql = ("SELECT CAST(stream AS INTEGER), CAST(sequence AS INTEGER), CAST(stored_ns AS INTEGER), device_time,"
               " CAST(record AS BLOB), CAST(payload AS BLOB), CAST(payload_size AS INTEGER) FROM samples")
        if stream is None:
            rows, doing = self._db.execute(sql + " ORDER BY stored_ns, stream, sequence"), "reading samples"
        else:
            rows = self._db.execute(sql + " WHERE stream = ? ORDER BY sequence", (self.streams[stream].id,))
            doing = "reading " + printable(stream)
        try:
            for ident, sequence, stored_ns, device_time, record, payload, declared in rows:
                ident, sequence, stored_ns = ident or 0, sequence or 0, stored_ns or 0
                info = self._by_id.get(ident)
                if info is None:
                    self._fail("damaged (samples of an unknown stream %d)" % ident)
                where = "%s sample %d" % (printable(info.stem), sequence)
                record = _text(record)
                if len(record) != info.record_size:
                    self._fail("damaged (%s: a record of %d bytes, not %d)" % (where, len(record), info.record_size))
                data = self._payload(where, _text(payload), declared or 0, info.payload)
                convert = self._convert.get(info.record)
                if convert is None:
                    value = bytes(record)
                else:
                    kind = getattr(_records, info.record)
                    checked = self.decompress or info.payload != "zstd"
                    try:
                        if len(record) != ctypes.sizeof(kind):
                            raise _Misfit()
                        value = convert(kind.from_buffer_copy(record), data, checked)
                    except (_Misfit, ValueError):
                        self._fail("damaged (%s: the payload does not fit the record)" % where)
                yield Sample(info.stem, sequence, stored_ns, device_time, value)
        except sqlite3.Error as error:
            self._fail_sqlite(error, doing)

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
