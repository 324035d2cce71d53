"""qzlib.recording reads recordings with the standard library: a file laid
out as docs/recording.md describes gives back the live binding's samples,
and files that are no recordings are refused with one line."""
import ctypes
import ctypes.util
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

import qzlib
import qzlib.recording
from qzlib import _records

SCHEMA = """
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value);
CREATE TABLE device_info (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);
CREATE TABLE streams (id INTEGER PRIMARY KEY, stem TEXT UNIQUE NOT NULL, name TEXT NOT NULL, record TEXT NOT NULL,
                      record_size INTEGER NOT NULL, payload TEXT NOT NULL, dropped INTEGER NOT NULL DEFAULT 0);
CREATE TABLE samples (stream INTEGER NOT NULL, sequence INTEGER NOT NULL, device_time REAL, device_ns INTEGER,
                      stored_ns INTEGER NOT NULL, record BLOB NOT NULL, payload BLOB,
                      payload_size INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (stream, sequence));
CREATE TABLE settings (stored_ns INTEGER NOT NULL, stream TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL);
"""


def zstd_compress(data):
    lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int]
    out = ctypes.create_string_buffer(lib.ZSTD_compressBound(len(data)))
    n = lib.ZSTD_compress(out, len(out), data, len(data), 1)
    return out.raw[:n]


def pose(i):
    r = _records.PoseData()
    r.position[:] = (i, 2.0 * i, 3.0 * i)
    r.quaternion[:] = (1.0, 0.0, 0.0, 0.0)
    r.timestamp = 0.005 * i
    r.timestamp_ticks = 5000000 * i
    r.scalar = 0.5
    return r


def pixels(i, n):
    return bytes((k * 7 + i) & 0xff for k in range(n))


def write_recording(path, schema_version=1):
    db = sqlite3.connect(path)
    db.executescript(SCHEMA)
    db.executemany("INSERT INTO meta VALUES (?, ?)", [("format", "qzlib recording"),
                                                    ("schema_version", schema_version), ("serial", "QZPYREC")])
    db.execute("INSERT INTO device_info VALUES ('model', 'python fixture')")
    db.execute("INSERT INTO streams VALUES (1, 'slam', 'Slam', 'PoseData', 80, 'none', 0)")
    db.execute("INSERT INTO streams VALUES (2, 'color_camera', 'Color Camera', 'ColorImageDataRef', 40, 'zstd', 2)")
    db.execute("INSERT INTO streams VALUES (3, 'fisheye_cameras', 'Fisheye Cameras', 'FisheyeImagesDataRef', 96,"
               " 'zstd', 0)")
    for i in range(1, 4):
        r = pose(i)
        db.execute("INSERT INTO samples VALUES (1, ?, ?, ?, ?, ?, NULL, 0)",
                   (i, r.timestamp, r.timestamp_ticks, 1000 * i, bytes(r)))
        image = pixels(i, 4 * 3 * 3)
        ref = _records.ColorImageDataRef()
        ctypes.cast(ctypes.byref(ref), ctypes.POINTER(ctypes.c_uint64))[0] = 1  # the data pointer: "had bytes"
        ref.size, ref.format, ref.width, ref.height = len(image), 0, 4, 3
        ref.timestamp, ref.timestamp_ticks = 0.1 * i, 100000000 * i
        db.execute("INSERT INTO samples VALUES (2, ?, ?, ?, ?, ?, ?, ?)",
                   (10 + i, ref.timestamp, ref.timestamp_ticks, 1000 * i + 500, bytes(ref), zstd_compress(image),
                    len(image)))
    fish = _records.FisheyeImagesDataRef()
    fish.image_count = 2
    for k in range(2):
        fish.images[k].width, fish.images[k].height = 3, 2
        ctypes.cast(ctypes.byref(fish.images[k]), ctypes.POINTER(ctypes.c_uint64))[0] = 1
    fish.trailing_value = 77
    both = b"\x01" * 6 + b"\x02" * 6
    db.execute("INSERT INTO samples VALUES (3, 1, 0.0, 0, 2000, ?, ?, ?)", (bytes(fish), zstd_compress(both), 12))
    db.commit()
    db.close()


class Reading(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qzpyrec-")
        self.path = os.path.join(self.dir, "a.qzrec")
        write_recording(self.path)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_samples_are_the_live_bindings_tuples(self):
        with qzlib.recording.open(self.path) as rec:
            self.assertEqual(rec.serial, "QZPYREC")
            self.assertEqual(rec.device_info, {"model": "python fixture"})
            self.assertEqual(list(rec.streams), ["slam", "color_camera", "fisheye_cameras"])
            self.assertEqual(rec.streams["color_camera"].dropped, 2)
            self.assertEqual(rec.streams["color_camera"].first_sequence, 11)
            slam = list(rec.samples("slam"))
            self.assertEqual([s.sequence for s in slam], [1, 2, 3])
            self.assertIsInstance(slam[1].value, qzlib.Pose)
            self.assertEqual(slam[1].value.position, (2.0, 4.0, 6.0))
            self.assertEqual(slam[1].value.timestamp_ticks, 10000000)
            color = list(rec.samples("color_camera"))
            self.assertIsInstance(color[2].value, qzlib.Image)
            self.assertEqual(color[2].value.data, pixels(3, 36))
            self.assertEqual((color[2].value.width, color[2].value.height, color[2].value.size), (4, 3, 36))
            self.assertIsNone(color[2].value.scalar)
            (fish,) = rec.samples("fisheye_cameras")
            self.assertIsInstance(fish.value, qzlib.ImageSet)
            self.assertEqual([image.data for image in fish.value.images], [b"\x01" * 6, b"\x02" * 6])
            self.assertEqual(fish.value.trailing_value, 77)

    def test_all_streams_come_in_store_time_order(self):
        with qzlib.recording.open(self.path) as rec:
            order = [(s.stream, s.sequence) for s in rec.samples()]
        # Store times 1000, 1500, 2000 (two: slam first by stream id), 2500, 3000, 3500.
        self.assertEqual(order, [("slam", 1), ("color_camera", 11), ("slam", 2), ("fisheye_cameras", 1),
                                 ("color_camera", 12), ("slam", 3), ("color_camera", 13)])

    def test_payloads_can_stay_compressed(self):
        with qzlib.recording.open(self.path, decompress=False) as rec:
            first = next(iter(rec.samples("color_camera"))).value
        self.assertEqual(first.data[:4], b"\x28\xb5\x2f\xfd")  # a zstd frame
        self.assertEqual(first.size, 36)

    def test_what_is_no_recording_is_refused_in_one_line(self):
        text = os.path.join(self.dir, "notes.txt")
        with open(text, "w") as f:
            f.write("hello\n")
        other = os.path.join(self.dir, "other.db")
        db = sqlite3.connect(other)
        db.execute("CREATE TABLE photos (id INTEGER)")
        db.commit()
        db.close()
        newer = os.path.join(self.dir, "newer.qzrec")
        write_recording(newer, schema_version=2)
        truncated = os.path.join(self.dir, "cut.qzrec")
        with open(self.path, "rb") as f, open(truncated, "wb") as g:
            g.write(f.read(60))
        cases = [
            (os.path.join(self.dir, "none.qzrec"), "no such file"),
            (text, "not a recording (not an SQLite database)"),
            (other, "not a qzlib recording (no meta table)"),
            (newer, "schema version 2 is newer than this reader's 1; use a newer qzlib"),
        ]
        for path, problem in cases:
            with self.subTest(problem=problem):
                with self.assertRaises(qzlib.recording.RecordingError) as caught:
                    qzlib.recording.open(path)
                self.assertEqual(str(caught.exception), "%s: %s" % (path, problem))
        with self.assertRaises(qzlib.recording.RecordingError) as caught:
            with qzlib.recording.open(truncated) as rec:
                list(rec.samples())
        self.assertTrue(str(caught.exception).startswith(truncated + ": "))
        self.assertNotIn("\n", str(caught.exception))


def read_everything(path):
    """What the C++ reader's `qzrec_check read` prints for the file: "ok" or the refusal."""
    try:
        with qzlib.recording.open(path) as rec:
            for stem in rec.streams:
                for _sample in rec.samples(stem):
                    pass
        return "ok"
    except qzlib.recording.RecordingError as error:
        return str(error)


QZREC_CHECK = os.environ.get("QZREC_CHECK", "")


@unittest.skipUnless(QZREC_CHECK and os.path.exists(QZREC_CHECK), "qzrec_check (the C++ reader's table) not built")
class AsTheCppReaderJudges(unittest.TestCase):
    """The C++ reader's table of damaged files, and byte changes of its fixture:
    Python refuses each file the C++ reader refuses, with the same line, and
    reads what it reads."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qzpydamage-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def judge(self, paths):
        out = subprocess.run([QZREC_CHECK, "read"] + paths, capture_output=True, check=True).stdout
        return out.decode("utf-8", "surrogateescape").splitlines()

    def test_the_table_of_damaged_files(self):
        made = subprocess.run([QZREC_CHECK, "make", self.dir], capture_output=True, check=True).stdout.decode()
        rows = [line.split("\t") for line in made.splitlines()]
        self.assertGreater(len(rows), 30)
        for (name, path, problem), cpp in zip(rows, self.judge([path for _name, path, _problem in rows])):
            with self.subTest(name):
                self.assertTrue(cpp.startswith(path + ": " + problem), cpp)
                self.assertEqual(read_everything(path), cpp)

    def test_byte_changes_and_cuts_are_judged_alike(self):
        good = os.path.join(self.dir, "good.qzrec")
        subprocess.run([QZREC_CHECK, "fixture", good, "6"], check=True)
        with open(good, "rb") as f:
            data = f.read()
        variants = [data[:at] + bytes([data[at] ^ 0x5a]) + data[at + 1:] for at in range(0, len(data), 997)]
        variants += [data[:cut] for cut in range(0, len(data), len(data) // 13 + 1)]
        paths = []
        for k, variant in enumerate(variants):
            paths.append(os.path.join(self.dir, "variant-%d.qzrec" % k))
            with open(paths[-1], "wb") as f:
                f.write(variant)
        verdicts = self.judge(paths)
        self.assertIn("ok", verdicts)
        self.assertTrue(any(v != "ok" for v in verdicts))
        for path, cpp in zip(paths, verdicts):
            with self.subTest(path):
                self.assertEqual(read_everything(path), cpp)


def _recorder():
    qzmon = os.environ.get("QZMON", "")
    if not qzmon or not os.path.exists(qzmon):
        return None
    usage = subprocess.run([qzmon, "--help"], capture_output=True, text=True).stdout
    return qzmon if "\n  record " in usage else None


def _holds_enough(path):
    """Whether the committed part of the recording has what the test checks."""
    try:
        with qzlib.recording.open(path, decompress=False) as rec:
            counts = {stem: info.samples for stem, info in rec.streams.items()}
    except qzlib.recording.RecordingError:
        return False  # not created yet
    return (counts.get("imu_sensor", 0) > 100 and counts.get("color_camera", 0) > 5 and
            counts.get("gps_stream", 0) >= 1 and counts.get("object_detector", 0) > 5)


@unittest.skipUnless(_recorder(), "qzmon with its record command not built")
class FromTheRecorder(unittest.TestCase):
    """A recording qzmon made from the simulator reads back sample for sample."""

    def test_a_recording_of_the_simulator(self):
        folder = tempfile.mkdtemp(prefix="qzpyrec-")
        try:
            path = os.path.join(folder, "sim.qzrec")
            env = dict(os.environ)
            env.pop("QZSIM_PLAYBACK", None)
            # Recorded until the file holds what is checked below, then Ctrl-C:
            # GPS comes once a second, its first sample a second after the start,
            # and later on a loaded machine.
            out_path, err_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
            with open(out_path, "w") as out, open(err_path, "w") as err:
                recorder = subprocess.Popen(
                    [os.environ["QZMON"], "record", "--out", path,
                     "--streams", "imu_sensor,color_camera,fisheye_cameras,gps_stream,object_detector"],
                    env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            try:
                give_up = time.monotonic() + 90  # ends only a broken run
                while not _holds_enough(path):
                    self.assertIsNone(recorder.poll(), "qzmon record ended by itself")
                    self.assertLess(time.monotonic(), give_up, "the recording never held enough samples")
                    time.sleep(0.05)
                recorder.send_signal(signal.SIGINT)
                recorder.wait(timeout=120)
            finally:
                if recorder.poll() is None:
                    recorder.kill()
                    recorder.wait()
            with open(out_path) as out, open(err_path) as err:
                stdout, stderr = out.read(), err.read()
            self.assertEqual(recorder.returncode, 0, stderr)
            self.assertIn("0 samples dropped", stdout)
            with qzlib.recording.open(path) as rec:
                self.assertEqual(rec.serial, "QZSIM0001")
                imu = list(rec.samples("imu_sensor"))
                self.assertGreater(len(imu), 100)
                self.assertEqual([s.sequence for s in imu], list(range(1, len(imu) + 1)))
                for s in imu:  # the simulator's stamp: temperature from the nanosecond stamp
                    self.assertEqual(s.value.scalar, 25.0 + (s.value.timestamp_ticks % 1000) / 1000.0)
                color = list(rec.samples("color_camera"))
                self.assertGreater(len(color), 5)
                for s in color:
                    self.assertEqual(len(s.value.data), 1280 * 720 * 3)
                    self.assertEqual(s.value.data[0], s.value.timestamp_ticks % 8)
                for s in rec.samples("fisheye_cameras"):
                    self.assertEqual([len(image.data) for image in s.value.images], [640 * 400] * 2)
                    self.assertEqual(s.value.images[1].data[0], s.value.timestamp_ticks % 8)
                gps = list(rec.samples("gps_stream"))
                self.assertGreaterEqual(len(gps), 1)
                self.assertIsInstance(gps[0].value, qzlib.ByteList)
                self.assertTrue(gps[0].value.data.startswith(b"$GPGGA,") and gps[0].value.data.endswith(b"\r\n"))
                objects = list(rec.samples("object_detector"))
                self.assertGreater(len(objects), 5)
                for s in objects:
                    self.assertEqual(len(s.value.objects), 3)
                    for o in s.value.objects:
                        corners = [(p.x, p.y) for p in o.keypoints]
                        self.assertEqual(corners, [(o.x, o.y), (o.x + o.width, o.y), (o.x + o.width, o.y + o.height),
                                                   (o.x, o.y + o.height)])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
