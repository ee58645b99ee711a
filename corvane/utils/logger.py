"""Loggers of the trading kit (stand-in), on the standard logging module under "corvane.<name>"."""
import logging


class Logger(object):
    def __init__(self, name):
        self._logger = logging.getLogger("corvane." + name)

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


system_log = Logger("system_log")
user_log = Logger("user_log")
