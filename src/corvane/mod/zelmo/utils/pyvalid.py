"""Argument validators of the platform (stand-in). `accepts(*checks)` checks the leading
positional arguments given to a `DateValidator`: None, empty text and whatever pandas reads
as a time pass. Type checks are advisory: the decorated functions answer a wrong type with
their own messages."""
import functools

import pandas as pd

from zmquant.utils.exception import ZMInvalidArgument


class DateValidator(object):
    def __call__(self, value):
        if value is None or value == "":
            return True
        try:
            pd.Timestamp(value)
        except (TypeError, ValueError):
            return False
        return True


def accepts(*checks):
    def decorator(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            for i, (check, value) in enumerate(zip(checks, args)):
                if isinstance(check, DateValidator) and not check(value):
                    raise ZMInvalidArgument("invalid argument %d of %s: %r" % (
                        i + 1, getattr(fn, "__name__", "?"), value))
            return fn(*args, **kwargs)

        return wrapper

    return decorator
