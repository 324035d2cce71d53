"""Where the library's diagnostic lines go: stdout/stderr (the default), a
Python callable, or the logging module."""
import atexit
import ctypes
import logging
import threading

from . import _tables

INFO = _tables.LOG_LEVELS["INFO"]    # progress lines; logging.INFO
ERROR = _tables.LOG_LEVELS["ERROR"]  # failures and warnings; logging.ERROR
OFF = _tables.LOG_LEVELS["OFF"]      # as a minimum level: no line at all

_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)

_lib = None
_lock = threading.Lock()
_in_handler = threading.local()
# The ctypes callback in use: the library calls it until replaced, so it must
# stay referenced.
_installed = None


def bind(lib):
    global _lib
    lib.qz_set_log_handler.restype = ctypes.c_int
    lib.qz_set_log_handler.argtypes = [_HANDLER, ctypes.c_void_p]
    lib.qz_set_log_level.restype = ctypes.c_int
    lib.qz_set_log_level.argtypes = [ctypes.c_int]
    _lib = lib


def set_log_handler(handler):
    """Sends every line of the library to handler(level, line) instead of
    stdout/stderr; level is INFO or ERROR (the logging module's numbers), line
    a str without its newline. None restores the standard streams. The handler
    may run on any thread that writes a line (the SDK's too), several at once;
    it should not call into qzlib. Once this returns, the previous handler is
    not running and is not called again."""
    global _installed
    if getattr(_in_handler, "active", False):
        # The library holds its log lock for this call; waiting here for
        # _lock could wait for a thread that waits for that lock.
        raise RuntimeError("qzlib.set_log_handler called from inside a log handler")
    with _lock:
        if handler is None:
            callback = ctypes.cast(None, _HANDLER)
        else:
            def call(level, line, _user):
                _in_handler.active = True
                try:
                    handler(level, line.decode("utf-8", "replace"))
                except BaseException:  # noqa: B902  (nothing may unwind into C)
                    logging.getLogger(__name__).exception("qzlib log handler failed")
                finally:
                    _in_handler.active = False
            callback = _HANDLER(call)
        if _lib.qz_set_log_handler(callback, None) != 0:
            raise RuntimeError("qzlib.set_log_handler called from inside a log handler")
        # Only now is the previous callback certainly not running any more.
        _installed = callback if handler is not None else None


def log_to_logging(logger="qzlib"):
    """Routes the library's lines to the logging module: logger (a Logger or
    its name) receives each line at level INFO or ERROR."""
    target = logger if isinstance(logger, logging.Logger) else logging.getLogger(logger)
    set_log_handler(target.log)
    return target


def set_log_level(level):
    """Drops the library's lines below `level` (INFO: all, the default; ERROR:
    failures only; OFF: none), for a handler and the standard streams alike."""
    _lib.qz_set_log_level(int(level))


@atexit.register
def _restore_at_exit():
    # A line from an SDK thread during interpreter shutdown must not call
    # into a Python that is going away.
    if _installed is not None and _lib is not None:
        _lib.qz_set_log_handler(ctypes.cast(None, _HANDLER), None)
