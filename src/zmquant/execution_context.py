"""Execution phase of the running strategy (stand-in)."""
import functools

from zmquant.const import EXECUTION_PHASE


class ExecutionContext(object):
    _phase = EXECUTION_PHASE.GLOBAL

    @classmethod
    def phase(cls):
        return cls._phase

    @classmethod
    def set_phase(cls, phase):
        cls._phase = phase

    @staticmethod
    def enforce_phase(*phases):
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                if ExecutionContext._phase not in phases:
                    raise RuntimeError("%s cannot be called in %s" % (func.__name__, ExecutionContext._phase))
                return func(*args, **kwargs)

            return wrapper

        return decorator
