"""The package imports without a loadable libqzlib.so: the recording reader
works from the standard library (and libzstd) alone, and the device part
raises an ImportError whose first line names the real cause."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from test_recording import write_recording

# Run in a fresh interpreter: reads a recording, then tries the device part.
PROBE = r"""
import sys
import qzlib.recording
import qzlib
with qzlib.recording.open(sys.argv[1]) as rec:
    print("read", rec.serial, [s.sequence for s in rec.samples("slam")], len(list(rec.samples("color_camera"))))
print("import error", qzlib.device_import_error is not None, qzlib.library_path)
try:
    qzlib.devices()
except ImportError as error:
    print("device part:", str(error).splitlines()[0])
"""


class WithoutTheLibrary(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qzpyimport-")
        self.recording = os.path.join(self.dir, "a.qzrec")
        write_recording(self.recording)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def library_needing_a_missing_sdk(self):
        # The built library with its needed "libqzsdk.so" renamed to a file no
        # loader finds: what a machine without the device SDK sees.
        with open(os.environ["QZLIB_LIBRARY"], "rb") as f:
            image = f.read()
        self.assertIn(b"libqzsdk.so\0", image)
        path = os.path.join(self.dir, "libqzlib.so.2")
        with open(path, "wb") as f:
            f.write(image.replace(b"libqzsdk.so\0", b"libqzsdX.so\0"))
        return path

    def probe(self, library):
        env = dict(os.environ, QZLIB_LIBRARY=library)
        run = subprocess.run([sys.executable, "-c", PROBE, self.recording], env=env, capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def test_recordings_read_and_the_device_part_names_the_cause(self):
        cases = (
            (self.library_needing_a_missing_sdk(),
             "device part: qzlib's device part is not available: libqzsdX.so is missing: "),
            (os.path.join(self.dir, "nowhere", "libqzlib.so.2"),
             "device part: qzlib's device part is not available: libqzlib.so not found (set QZLIB_LIBRARY"),
        )
        for library, cause in cases:
            with self.subTest(library=library):
                lines = self.probe(library)
                self.assertEqual(lines[0], "read QZPYREC [1, 2, 3] 3")
                self.assertEqual(lines[1], "import error True None")
                self.assertTrue(lines[2].startswith(cause), lines[2])


if __name__ == "__main__":
    unittest.main()
