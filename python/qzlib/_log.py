"""Where the library's diagnostic lines go: stdout/stderr (the default), a
Python callable, or the logging module."""
import atexit
import ctypes
import logging
import signal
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
# An interrupt (KeyboardInterrupt, SystemExit) a handler raised on this
# thread inside a library call: nothing may unwind into C, so it is raised
# again as that call returns (after_call).
_pending = threading.local()


def after_call(result, _function, _arguments):
    """ctypes errcheck of every entry point: raises what a log handler left."""
    error = getattr(_pending, "error", None)
    if error is not None:
        _pending.error = None
        raise error
    return result


def _interrupt(error):
    """Lets a KeyboardInterrupt or SystemExit from a handler reach the program."""
    if not isinstance(threading.current_thread(), threading._DummyThread):
        # A thread of the program, inside one of its calls into the library.
        if getattr(_pending, "error", None) is None:
            _pending.error = error
        return
    # A thread of the library or the SDK: the program's main thread gets it,
    # an interrupt as Ctrl-C would come, an exit at its next step.
    main = threading.main_thread().ident
    if isinstance(error, KeyboardInterrupt):
        signal.pthread_kill(main, signal.SIGINT)
        return
    code = error.code
    exit_type = type("SystemExit", (SystemExit,), {"__init__": lambda self, *_: SystemExit.__init__(self, code)})
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(main), ctypes.py_object(exit_type))


def bind(lib):
    global _lib
    lib.qz_set_log_handler.restype = ctypes.c_int
    lib.qz_set_log_handler.argtypes = [_HANDLER, ctypes.c_void_p]
    lib.qz_set_log_level.restype = ctypes.c_int
    lib.qz_set_log_level.argtypes = [ctypes.c_int]
    lib.qz_set_log_handler.errcheck = lib.qz_set_log_level.errcheck = after_call
    _lib = lib


def set_log_handler(handler):
    """Sends every line of the library to handler(level, line) instead of
    stdout/stderr; level is INFO or ERROR (the logging module's numbers), line
    a str without its newline. None restores the standard streams. The handler
    may run on any thread that writes a line (the SDK's too), several at once;
    it should not call into qzlib. Once this returns, the previous handler is
    not running and is not called again. A KeyboardInterrupt or SystemExit it
    raises reaches the program: on the thread whose qzlib call wrote the line,
    raised as that call returns; from a thread of the library or the SDK, in
    the main thread (an interrupt as Ctrl-C would come). Other exceptions are
    logged ("qzlib log handler failed") and the library goes on."""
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
                except (KeyboardInterrupt, SystemExit) as error:
                    _interrupt(error)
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
