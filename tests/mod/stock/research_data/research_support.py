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


# A slow, literal model of the calendar candles, to hold the native ones against.
AGGREGATION = {"open": "first", "close": "last", "settle": "last", "open_interest": "last",
               "volume": "sum", "turnover": "sum", "high": "max", "low": "min"}


def reference_candle(bars, fields):
    if len(bars) == 0:
        return pd.DataFrame()
    out = pd.DataFrame(index=[bars.index[-1]])
    for name in fields:
        how = AGGREGATION.get(name)
        if how == "first":
            out[name] = bars[name].iloc[0]
        elif how == "last":
            out[name] = bars[name].iloc[-1]
        elif how:
            out[name] = getattr(bars[name], how)()
    return out


def _prepend(new, old):
    frames = [f for f in (new, old) if len(f) or len(f.columns)]
    if not frames:
        return pd.DataFrame()
    return frames[0] if len(frames) == 1 else pd.concat(frames)


def reference_day_steps(date_list, securities, fields, bar_count, bars, trade_days):
    """Candles of the intervals (newest first), as the rule reads: the first interval with
    trading days starts the result, later ones go in front and stop the walk at the count."""
    enough = False
    by_key = isinstance(securities, list)
    result = {} if by_key else pd.DataFrame()
    for interval in date_list:
        if enough:
            break
        if len(trade_days(interval[0], interval[1])) == 0:
            continue
        lo, hi = pd.Timestamp(interval[0]), pd.Timestamp(interval[1])

        def candle(frame):
            return reference_candle(frame[(frame.index >= lo) & (frame.index <= hi)], fields)

        if by_key:
            if not result:
                result = {k: candle(f) for k, f in bars.items()}
                continue
            new = {k: candle(f) for k, f in bars.items()}
            for k in result:
                result[k] = _prepend(new[k], result[k])
                if len(result[k]) >= bar_count:
                    enough = True
        elif result.empty:
            result = candle(bars)
        else:
            result = _prepend(candle(bars), result)
            if len(result) >= bar_count:
                enough = True
    return result
