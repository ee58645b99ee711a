"""A fake wall clock for live runs, a platform user of each test's own, and a recording engine
entry."""
import time
import types
import uuid

import pandas as pd
import pytest
import time_machine

from corvane.mod.zelmo.utils import paths


class Clock(object):
    """Local wall-clock time standing still until the code under test sleeps (or a fake run
    takes time); every sleep is recorded."""

    def __init__(self, start):
        start = pd.Timestamp(start)
        self._traveller = time_machine.travel(time.mktime(start.timetuple()) + start.microsecond / 1e6,
                                              tick=False)
        self._coordinates = self._traveller.start()
        self.sleeps = []

    @staticmethod
    def now():
        return pd.Timestamp.now()

    def sleep(self, seconds):
        assert seconds >= 0, seconds
        self.sleeps.append(seconds)
        self._coordinates.shift(seconds)

    def advance(self, seconds):
        self._coordinates.shift(seconds)

    def stop(self):
        self._traveller.stop()


@pytest.fixture
def clock(monkeypatch):
    """`clock(start)` stops local time at `start`; the live-run module sleeps on it."""
    from corvane.mod.realtime import realtime

    made = []

    def make(start):
        c = Clock(start)
        made.append(c)
        monkeypatch.setattr(realtime, "time", types.SimpleNamespace(sleep=c.sleep))
        return c

    yield make
    for c in made:
        c.stop()


@pytest.fixture
def user(monkeypatch):
    """A platform user of this test's own, made current."""
    user_id = "u-" + uuid.uuid4().hex[:12]
    monkeypatch.setattr(paths.User, "user_id", user_id)
    return user_id


class RecordingMain(object):
    """Stands for the engine entry: records each run (bar time, wall-clock time at its start,
    configuration, source); `durations` make runs take time, `failures` make them raise."""

    def __init__(self, clock=None):
        self.runs = []
        self.clock = clock
        self.durations = {}
        self.failures = {}

    def run(self, cfg, source_code=None):
        dt = cfg.base.current_dt
        self.runs.append(types.SimpleNamespace(dt=dt, at=pd.Timestamp.now(), cfg=cfg,
                                               source_code=source_code))
        if self.clock is not None and dt in self.durations:
            self.clock.advance(self.durations[dt])
        if dt in self.failures:
            raise self.failures[dt]

    @property
    def dts(self):
        return [r.dt for r in self.runs]


@pytest.fixture
def engine(monkeypatch):
    """The live-run module's engine entry replaced by a recorder; `engine.clock` may be set."""
    from corvane.mod.realtime import realtime

    main = RecordingMain()
    monkeypatch.setattr(realtime, "main", main)
    return main
