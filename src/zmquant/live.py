"""Live runs (stand-in): what one trading day has done across its single-step runs, and the
strategy context kept between them. Both persist as plain JSON, never pickled."""
import base64
import datetime
import errno
import json
import os
import stat

from zmquant.utils.disk_persist_provider import DiskPersistProvider
from zmquant.utils.logger import system_log

# Persist keys of a live run besides the portfolio and the broker.
LIVE_DAY_KEY = "live_day"
CONTEXT_KEY = "user_context"
# The run's trade log, beside its state.
TRADE_LOG = "trade_logs"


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


# A live step's state and the trade-log lines of its fills are made durable together through
# this journal in the persist directory: it is written whole first (the commit), then the
# state files and the log lines are written from it, then it is removed. A step killed before
# the commit left nothing; one killed after it is completed by the next step's `recover_step`.
STEP_JOURNAL = "live_step"


def _sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_journal(path, journal):
    DiskPersistProvider(path).store(STEP_JOURNAL, json.dumps(journal).encode("ascii"))
    _sync_dir(path)


def _write_log(log_path, size, text):
    # The log as it was before the step, then the step's lines: what a killed attempt wrote
    # of them is cut off first, so a repeated one writes them once.
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                 | os.O_CLOEXEC, 0o666)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise OSError(errno.EINVAL, "not a regular file", log_path)
        if info.st_size > size:
            os.ftruncate(fd, size)
        os.lseek(fd, 0, os.SEEK_END)
        data = text.encode("ascii")
        while data:
            data = data[os.write(fd, data):]
        os.fsync(fd)
    finally:
        os.close(fd)


def _drop_journal(path):
    os.unlink(os.path.join(path, STEP_JOURNAL))
    _sync_dir(path)


def _apply_step(path, journal):
    provider = DiskPersistProvider(path)
    for key, value in journal["state"].items():
        provider.store(key, base64.b64decode(value))
    if journal["log_size"] is not None:
        _write_log(os.path.join(path, TRADE_LOG), journal["log_size"], journal["log_lines"])
    _drop_journal(path)


def commit_step(path, values, log_lines=None):
    """Persists one live step: `values`, (key, bytes) pairs of its state, and `log_lines`, the
    text of its trade-log lines (None: the run keeps no trade log)."""
    os.makedirs(path, mode=0o700, exist_ok=True)
    log_size = None
    if log_lines is not None:
        try:
            log_size = os.lstat(os.path.join(path, TRADE_LOG)).st_size
        except FileNotFoundError:
            log_size = 0
    journal = {"log_size": log_size, "log_lines": log_lines or "",
               "state": {key: base64.b64encode(value).decode("ascii") for key, value in values}}
    _write_journal(path, journal)
    _apply_step(path, journal)


def recover_step(path):
    """Completes the step whose journal a killed run left in `path`, if any."""
    try:
        os.unlink(os.path.join(path, STEP_JOURNAL + ".tmp"))  # never committed
    except FileNotFoundError:
        pass
    data = DiskPersistProvider(path).load(STEP_JOURNAL)
    if data is None:
        return
    system_log.warn("completing the live step left unfinished in %s" % path)
    _apply_step(path, json.loads(data.decode("ascii")))
