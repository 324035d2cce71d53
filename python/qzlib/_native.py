"""Finds and loads libqzlib.so and declares the C entry points' prototypes."""
import ctypes
import ctypes.util
import os

from . import _log
from . import _records as r
from . import _tables

SOVERSION = int(_tables.VERSION.split(".")[0])
_NAMES = ("libqzlib.so.%d" % SOVERSION, "libqzlib.so")


def _candidates():
    """Where the library may be, in order: $QZLIB_LIBRARY (a file or a
    directory), the lib directory of the prefix the package was installed
    into, next to the package (inside it, beside it, or two levels up), then
    the loader path."""
    env = os.environ.get("QZLIB_LIBRARY")
    if env:
        if os.path.isdir(env):
            for name in _NAMES:
                yield os.path.join(env, name)
        else:
            yield env
        return  # an explicit choice is never second-guessed
    here = os.path.dirname(os.path.abspath(__file__))
    parent = os.path.dirname(here)
    directories = [here, parent]
    try:
        from . import _location  # written by `cmake --install`
        directories.insert(0, os.path.normpath(os.path.join(here, _location.LIBDIR)))
    except ImportError:
        pass
    # <prefix>/lib/python3.X/site-packages/qzlib -> <prefix>/lib
    directories.append(os.path.dirname(os.path.dirname(parent)))
    for directory in directories:
        for name in _NAMES:
            path = os.path.join(directory, name)
            if os.path.exists(path):
                yield path
    for name in _NAMES:
        yield name  # the dynamic loader's own search
    found = ctypes.util.find_library("qzlib")
    if found:
        yield found


def _not_found(candidate, error):
    """True when dlopen's error says the candidate itself was not found (as
    opposed to a library it needs, or a file that is no library)."""
    text = str(error)
    name = os.path.basename(candidate)
    return not os.path.exists(candidate) and (text.startswith(candidate + ":") or text.startswith(name + ":"))


def load():
    """(library, path). Raises ImportError whose first line is the cause: a
    library libqzlib.so needs that the loader cannot find (libqzsdk.so, the
    device SDK), or libqzlib.so itself not found."""
    missing, failed = [], []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            (missing if _not_found(candidate, error) else failed).append((candidate, error))
    if failed:
        candidate, error = failed[0]
        text = str(error)
        # dlopen: "<needed library>: cannot open shared object file: ..." when
        # the file was found but a library it links against was not.
        needed = text.split(":", 1)[0]
        if "cannot open shared object file" in text and os.path.basename(needed) != os.path.basename(candidate):
            cause = ("%s is missing: %s needs it (install the device SDK, or add the folder that holds %s "
                     "to LD_LIBRARY_PATH)" % (needed, candidate, needed))
        else:
            cause = "cannot load %s: %s" % (candidate, text)
        others = ["%s: %s" % pair for pair in failed[1:] + missing]
        raise ImportError(cause + ("\n  also tried:\n  " + "\n  ".join(others) if others else ""))
    raise ImportError("libqzlib.so not found (set QZLIB_LIBRARY to its path or folder); tried:\n  " +
                      "\n  ".join("%s: %s" % pair for pair in missing))


class Unavailable:
    """Stands in for a library that did not load: any entry point raises the
    ImportError that says why, so the parts of the package that need no
    library (qzlib.recording, the sample types) still import."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name.startswith("qz_"):
            raise ImportError("qzlib's device part is not available: %s" % self.error) from self.error
        raise AttributeError(name)

    def __bool__(self):
        return False


def _declare(lib, name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    function.errcheck = _log.after_call  # a log handler's interrupt is raised as the call returns
    return function


def declare(lib):
    """Sets restype/argtypes of every entry point; raises AttributeError for a
    missing one, so an old library fails at import rather than mid-call."""
    i, d, p = ctypes.c_int, ctypes.c_double, ctypes.POINTER
    _declare(lib, "qz_get_devices", i, ctypes.c_char_p, p(i), i, d)
    _declare(lib, "qz_init", i, ctypes.c_char_p, ctypes.c_bool, ctypes.c_bool, ctypes.c_bool, ctypes.c_bool)
    _declare(lib, "qz_uninit", i, i)
    _declare(lib, "qz_sleep", i, i, i)
    _declare(lib, "qz_wakeup", i, i)
    for stem, _name, start in _tables.STREAMS:
        if start == "CONFIG":
            _declare(lib, "qz_%s_init" % stem, i, i, ctypes.c_char_p)
        else:
            _declare(lib, "qz_%s_init" % stem, i, i)
        _declare(lib, "qz_%s_uninit" % stem, i, i)
    _declare(lib, "qz_start_stream", i, i, i, ctypes.c_char_p)
    _declare(lib, "qz_stop_stream", i, i, i)
    _declare(lib, "qz_is_stream_started", i, i, i)
    for getter, _stem, record, _kind in _tables.READERS:
        _declare(lib, "qz_get_" + getter, i, i, p(getattr(r, record)))
        _declare(lib, "qz_pop_" + getter, i, i, p(getattr(r, record)), p(r.QZSampleInfo), i, i)
    _declare(lib, "qz_get_slam_pose", i, i, p(r.PoseData), d)
    _declare(lib, "qz_get_slam_pose_at", i, i, p(r.PoseData), d)
    _declare(lib, "qz_get_color_image_metadata", i, i, p(i), p(i))
    _declare(lib, "qz_get_fisheye_metadata", i, i, p(i), p(i))
    for name, _camera, value_type in _tables.SETTINGS:
        _declare(lib, "qz_set_" + name, i, i, ctypes.c_float if value_type == "float" else i)
    _declare(lib, "qz_set_camera_setting", i, i, i, d)
    _declare(lib, "qz_get_stream_stats", i, i, i, p(r.QZStreamStats))
    _declare(lib, "qz_wait_for_sample", i, i, i, ctypes.c_uint64, i)
    _declare(lib, "qz_enable_queue", i, i, i, i)
    _declare(lib, "qz_disable_queue", i, i, i)
    _declare(lib, "qz_get_queue_stats", i, i, i, p(r.QZQueueStats))
    _declare(lib, "qz_device_time_to_host", i, i, ctypes.c_int64, p(ctypes.c_int64))
    _declare(lib, "qz_device_time_to_wall", i, i, ctypes.c_int64, p(ctypes.c_int64))
    _declare(lib, "qz_get_clock_model", i, i, p(r.QZClockModel))
    _declare(lib, "qz_set_clock_latency", i, i, i, ctypes.c_int64)
    _declare(lib, "qz_enable_sets", i, i, p(i), i, ctypes.c_int64)
    _declare(lib, "qz_disable_sets", i, i)
    _declare(lib, "qz_pop_set", i, i, p(r.QZMatchedSet), i)
    _declare(lib, "qz_get_set_stats", i, i, p(r.QZSetStats))
    _declare(lib, "qz_result_to_string", ctypes.c_char_p, i)
    _declare(lib, "qz_get_version", i)
    _declare(lib, "qz_get_version_string", ctypes.c_char_p)
    return lib
