"""Live runs (stand-in): what one trading day has done across its single-step runs, and the
strategy context kept between them. Both persist as plain JSON, never pickled."""
import base64
import binascii
import datetime
import errno
import json
import os
import stat
import time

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
# the commit left nothing; one killed after it is completed by the next step's `recover_step`,
# and readers meanwhile see what the journal holds (`read_committed`).
STEP_JOURNAL = "live_step"
# The state a step commits; a journal naming any other file is damaged.
STATE_KEYS = frozenset(["portfolio", "broker", LIVE_DAY_KEY, CONTEXT_KEY])


# Nothing is locked: a step never waits on a reader (one stopped, one that forked, a folder
# where locks fail), and the steps of a run come one at a time. Every file of the folder
# changes only while a journal lies in it, so a reader notes the journal (or its absence) and
# the files it reads, and reads again when a step changed either meanwhile.
READ_ATTEMPTS = 20


def _sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class _Journal(object):
    """A committed step, checked whole before anything is written or read from it."""

    def __init__(self, path, data):
        def damaged(why):
            return ValueError("damaged live step journal in %s: %s" % (path, why))

        try:
            journal = json.loads(data.decode("ascii"))
        except (ValueError, RecursionError) as e:  # not ASCII, not JSON, nested too deep
            raise damaged(e) from None
        if not isinstance(journal, dict) or set(journal) != {"log_size", "log_lines", "state"}:
            raise damaged("not a step journal")
        size, lines, state = journal["log_size"], journal["log_lines"], journal["state"]
        if size is not None and (type(size) is not int or size < 0):
            raise damaged("bad log size")
        if not isinstance(lines, str) or not lines.isascii() or lines[-1:] not in ("", "\n"):
            raise damaged("bad log lines")
        if not isinstance(state, dict) or not set(state) <= STATE_KEYS:
            raise damaged("bad state keys")
        self.state = {}
        for key, value in state.items():
            try:
                self.state[key] = base64.b64decode(value.encode("ascii"), validate=True)
            except (AttributeError, ValueError, binascii.Error):
                raise damaged("bad %s value" % key) from None
        self.log_size = size
        self.log_lines = lines.encode("ascii")

    def log(self, before):
        """The trade log once this step is applied over `before` (None: no file)."""
        if self.log_size is None:
            return before
        return (before or b"")[:self.log_size] + self.log_lines


def _load_journal(path):
    data = DiskPersistProvider(path).load(STEP_JOURNAL)
    return None if data is None else _Journal(path, data)


def _write_journal(path, data):
    DiskPersistProvider(path).store(STEP_JOURNAL, data)
    _sync_dir(path)


def _write_log(log_path, size, data):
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
    for key, value in journal.state.items():
        provider.store(key, value)
    if journal.log_size is not None:
        _write_log(os.path.join(path, TRADE_LOG), journal.log_size, journal.log_lines)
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
    data = json.dumps(journal).encode("ascii")
    checked = _Journal(path, data)
    _write_journal(path, data)
    _apply_step(path, checked)


def recover_step(path):
    """Completes the step whose journal a killed run left in `path`, if any."""
    try:
        os.unlink(os.path.join(path, STEP_JOURNAL + ".tmp"))  # never committed
    except FileNotFoundError:
        pass
    journal = _load_journal(path)
    if journal is None:
        return
    system_log.warn("completing the live step left unfinished in %s" % path)
    _apply_step(path, journal)


def _identity(info):
    # A store renames a new file into place and the log only grows or is cut back to a
    # journal's size, so any change shows in one of these.
    return (info.st_dev, info.st_ino, info.st_mode, info.st_size, info.st_mtime_ns,
            info.st_ctime_ns)


def _identity_at(file_path):
    try:
        return _identity(os.lstat(file_path))
    except FileNotFoundError:
        return None


def _read_once(path, keys, log, load):
    """One attempt of `read_committed`: its values, or None when a step changed the folder
    meanwhile."""
    provider = DiskPersistProvider(path)
    held = []  # files open until the checks, so that their inodes are not reused meanwhile
    seen = {}  # file path: its identity when read (None: not there)

    def read(key):
        file_path = os.path.join(path, key)
        if load is not None:  # what it opens is unknown: the path's identity before and after
            seen[file_path] = _identity_at(file_path)
            return load(key)
        f = provider.open(key)
        if f is None:
            seen[file_path] = None
            return None
        held.append(f)
        info = os.fstat(f.fileno())
        data = f.read()
        seen[file_path] = _identity(info) if len(data) == info.st_size else "growing"
        return data

    try:
        f = provider.open(STEP_JOURNAL)
        journal = noted = None
        if f is not None:
            held.append(f)
            noted = _identity(os.fstat(f.fileno()))
            journal = _Journal(path, f.read())
        values = {}
        for key in keys:
            values[key] = journal.state[key] if journal is not None and key in journal.state \
                else read(key)
        if log:
            values[TRADE_LOG] = read(TRADE_LOG) if journal is None \
                else journal.log(read(TRADE_LOG))
        # The journal first, then the files. The same journal all along: no step began or
        # ended, and what it does not hold no step writes until it is gone. None before and
        # after: the files unchanged since they were read held that when no journal was there.
        if _identity_at(os.path.join(path, STEP_JOURNAL)) != noted:
            return None
        if journal is None and any(_identity_at(p) != i for p, i in seen.items()):
            return None
        return values
    finally:
        for f in held:
            f.close()


def read_committed(path, keys=(), log=False, load=None):
    """What the live steps committed to `path`, as the next step will find it: the bytes of each
    of `keys` (None when there are none) and, with `log`, of the trade log under TRADE_LOG
    (None: no log). A journal left by a killed step counts as applied; it is read, never
    written, so readers of a read-only directory see it too. `load(key)` reads a file (the
    directory's persist provider by default). Takes no lock: when a step changes the folder
    during the read, it reads again, READ_ATTEMPTS times at most (RuntimeError after that)."""
    keys = tuple(keys)  # each attempt walks them again: a generator is spent after one
    for attempt in range(READ_ATTEMPTS):
        if attempt:
            # A step takes milliseconds and comes once a bar: a short pause lets it end.
            time.sleep(min(0.001 * 2 ** attempt, 0.1))
        values = _read_once(path, keys, log, load)
        if values is not None:
            return values
    raise RuntimeError("the live run's files in %s changed during each of %d reads"
                       % (path, READ_ATTEMPTS))
