"""Stock mod helpers (stand-in): the invalid-number guard of position getters."""
import functools
import math


def update_invalid_nan(func):
    """Wraps a getter: a NaN or infinite result reads as 0."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        value = func(*args, **kwargs)
        if value.__class__ is float:
            # NaN and the infinities are the floats whose difference with themselves is not 0.
            return value if value - value == 0.0 else 0
        try:
            if math.isnan(value) or math.isinf(value):
                return 0
        except TypeError:
            pass
        return value

    return wrapper
