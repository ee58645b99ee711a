"""Stock mod helpers (stand-in): the invalid-number guard of position getters."""
import functools
import math


def update_invalid_nan(func):
    """Wraps a getter: a NaN or infinite result reads as 0."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        value = func(*args, **kwargs)
        try:
            if math.isnan(value) or math.isinf(value):
                return 0
        except TypeError:
            pass
        return value

    return wrapper
