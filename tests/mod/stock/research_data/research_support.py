"""Helpers of the research data tests: recording stand-ins and small frames."""
import pandas as pd


class Calls(object):
    """A recording stand-in for a platform function: `answer(*args, **kwargs)` gives the
    result of each call."""

    def __init__(self, answer=None):
        self.answer = answer or (lambda *a, **k: None)
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(*args, **kwargs)


def daily_frame(days, **columns):
    return pd.DataFrame(columns, index=pd.DatetimeIndex(pd.to_datetime(days)))
