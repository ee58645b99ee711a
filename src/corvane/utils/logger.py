"""Loggers of the trading kit (stand-in), on the standard logging module under "corvane.<name>"."""
from zmquant.utils.logger import Logger

system_log = Logger("system_log", package="corvane")
user_log = Logger("user_log", package="corvane")
