"""Engine loggers (stand-in). Records go to the standard logging module under
"zmquant.<name>"; the `extra` dict of a call is kept as the record attribute `extra`."""
import logging


class Logger(object):
    def __init__(self, name, package="zmquant"):
        self.name = name
        self._logger = logging.getLogger(package + "." + name)

    def _log(self, level, msg, *args, **kwargs):
        extra = kwargs.pop("extra", None)
        self._logger.log(level, msg, *args, extra={"extra": extra}, **kwargs)

    def debug(self, msg, *args, **kwargs):
        self._log(logging.DEBUG, msg, *args, **kwargs)

    def info(self, msg, *args, **kwargs):
        self._log(logging.INFO, msg, *args, **kwargs)

    def warn(self, msg, *args, **kwargs):
        self._log(logging.WARNING, msg, *args, **kwargs)

    warning = warn

    def error(self, msg, *args, **kwargs):
        self._log(logging.ERROR, msg, *args, **kwargs)

    def exception(self, msg, *args, **kwargs):
        kwargs.setdefault("exc_info", True)
        self._log(logging.ERROR, msg, *args, **kwargs)


system_log = Logger("system_log")
user_system_log = Logger("user_system_log")
user_log = Logger("user_log")
user_normal_log = Logger("user_normal_log")
basic_system_log = Logger("basic_system_log")


def log_tofile(logger, filename):
    """Adds a file output to `logger` and returns the handler."""
    handler = logging.FileHandler(filename, encoding="utf-8")
    logger._logger.addHandler(handler)
    return handler
