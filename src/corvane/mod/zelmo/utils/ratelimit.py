"""Call-rate limits of the platform's utilities (stand-in).

`limits(calls, period, raise_message=...)` makes a limiter; the limiter wraps functions, and
everything it wraps shares its one budget of `calls` calls per `period` seconds. A period
starts at the first call after the previous one has run out. The clock and the sleep are the
module's `now` and `sleep`, read at every call."""

import threading
import time
from functools import wraps

__all__ = ["RateLimitException", "limits", "sleep_and_retry", "wraps", "now", "sleep"]


# The limited callable that `sleep_and_retry` is calling in this thread: it must report the
# limit (so the caller can wait) even when its limiter would not raise.
_retrying = threading.local()


def now():
    return time.monotonic()


def sleep(seconds):
    time.sleep(seconds)


class RateLimitException(Exception):
    """A call beyond the limit; `period_remaining` is the wait, in seconds, until the next
    period starts."""

    def __init__(self, message, period_remaining):
        super(RateLimitException, self).__init__(message)
        self.period_remaining = period_remaining


class RateLimitDecorator(object):
    def __init__(self, calls=15, period=900, clock=None, raise_on_limit=True, raise_message=None):
        self.calls = calls
        self.period = period
        self.clock = clock
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        self.last_reset = None
        self.num_calls = 0

    def _now(self):
        return (self.clock or now)()

    def _admit(self):
        """None when the call is admitted, else the seconds left in the current period."""
        with self._lock:
            return self._admit_locked(self._now())

    def _admit_locked(self, t):
        # A clock that went back starts a new period rather than blocking for ever.
        if self.last_reset is None or not 0 <= t - self.last_reset < self.period:
            self.last_reset = t
            self.num_calls = 0
        if self.num_calls >= self.calls:
            return self.period - (t - self.last_reset)
        self.num_calls += 1
        return None

    def __call__(self, func):
        # The fail-fast choice is the one the limiter holds when it wraps, so a caller that
        # sets it and wraps at once keeps its own choice.
        raise_on_limit = self.raise_on_limit

        @wraps(func)
        def limited(*args, **kwargs):
            waiting = getattr(_retrying, "func", None) is limited
            _retrying.func = None
            remaining = self._admit()
            if remaining is not None:
                if raise_on_limit or waiting:
                    message = self.raise_message
                    if message is None:
                        message = "too many calls"
                    raise RateLimitException(message, remaining)
                return None
            return func(*args, **kwargs)

        return limited


limits = RateLimitDecorator


def sleep_and_retry(func):
    """Waits out the limit and calls again until the call is admitted."""

    @wraps(func)
    def wrapper(*args, **kwargs):
        while True:
            _retrying.func = func
            try:
                return func(*args, **kwargs)
            except RateLimitException as e:
                sleep(e.period_remaining)

    return wrapper
