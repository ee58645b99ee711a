"""Live runs (stand-in): what one trading day has done across its single-step runs, and the
strategy context kept between them. Both persist as plain JSON, never pickled."""
import datetime
import json

from zmquant.utils.logger import system_log

# Persist keys of a live run besides the portfolio and the broker.
LIVE_DAY_KEY = "live_day"
CONTEXT_KEY = "user_context"


class LiveDay(object):
    """The marks of the current live trading day: its date, whether its before-trading
    events ran, the last bar it ran and whether it was settled; with the strategy's
    universe, which only `init` sets."""

    def __init__(self, day=None, begun=False, last_bar=None, settled=False, universe=()):
        self.day = day
        self.begun = begun
        self.last_bar = last_bar
        self.settled = settled
        self.universe = sorted(universe)

    def start(self, day):
        """Turns to a new trading day; the universe stays."""
        self.day, self.begun, self.last_bar, self.settled = day, False, None, False

    def dumps(self):
        return json.dumps({
            "day": None if self.day is None else self.day.isoformat(),
            "begun": self.begun,
            "last_bar": None if self.last_bar is None else self.last_bar.isoformat(),
            "settled": self.settled,
            "universe": sorted(self.universe),
        }).encode("utf-8")

    @classmethod
    def loads(cls, data):
        d = json.loads(data.decode("utf-8"))
        return cls(None if d["day"] is None else datetime.date.fromisoformat(d["day"]),
                   d["begun"],
                   None if d["last_bar"] is None
                   else datetime.datetime.fromisoformat(d["last_bar"]),
                   d["settled"], d["universe"])


def _plain(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return True
    if isinstance(value, list):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(isinstance(k, str) and _plain(v) for k, v in value.items())
    return False


def dump_context(context):
    """The context's own attributes as JSON: plain values only (numbers, text, bools, None,
    lists and text-keyed dicts of those); each other one is left out with a warning that
    names it and its type, never its value."""
    kept = {}
    for name, value in vars(context).items():
        if _plain(value):
            kept[name] = value
        else:
            system_log.warn("context.%s is not kept for the next run: a %s is not a plain "
                            "value" % (name, type(value).__name__))
    return json.dumps(kept).encode("utf-8")


def load_context(context, data):
    for name, value in json.loads(data.decode("utf-8")).items():
        setattr(context, name, value)
