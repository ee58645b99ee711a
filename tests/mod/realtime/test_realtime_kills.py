"""A live run killed (SIGKILL) at each point of a step that writes its files, read by the
paper-account reader, the trade-log reader and the profit statistics before anything runs
again, then restarted with recover_dt=True: the trade log and the account agree throughout."""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

from corvane.mod.realtime import realtime
from corvane.mod.realtime.realtime import realtime_trade
from zmquant.environment import Environment

T = pd.Timestamp
CAPITAL = 100000
# Two fills at each bar; 2020-12-28 has one-minute bars of 000001.SZ.
STRATEGY = """\
def init(context):
    update_universe("000001.SZ")

def handle_bar(context, bar_dict):
    order_shares("000001.SZ", 100)
    order_shares("000001.SZ", 200)
"""
WINDOW = ["04:00:00", "15:01:00", []]  # the day's window ends a minute after the close
KILLED_STEP = T("2020-12-28 14:58")

# Runs the day from 14:57 in a fresh process; with KILL_AT set, kills itself just before the
# KILL_AT-th file written, renamed or removed in the run's directory during the step at
# KILLED_STEP (or right after that step when it has fewer), between the step's two fills, or
# halfway through writing its trade-log lines. Prints those file events.
CHILD = """\
import json, os, signal, sys, time, types
import pandas as pd
import time_machine
from corvane.mod.zelmo.utils import paths
paths.User.user_id = USER
from corvane.mod.realtime import realtime
import zmquant.main

start = pd.Timestamp("2020-12-28 14:57:30")
coordinates = time_machine.travel(time.mktime(start.timetuple()), tick=False).start()
realtime.time = types.SimpleNamespace(sleep=coordinates.shift)
realtime.runtime_conf["STOCK"]["MINUTE"] = WINDOW
folder = paths.get_user_path(os.path.join("persist", NAME))
armed, events = [False], []

def kill():
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)

def hook(event, args):
    if not armed[0]:
        return
    if event == "open":
        path, mode, flags = args
        if not (any(c in mode for c in "wax+") if mode else flags & (os.O_WRONLY | os.O_RDWR)):
            return
    elif event in ("os.rename", "os.remove", "os.truncate"):
        path = args[0]
    else:
        return
    if isinstance(path, str) and path.startswith(folder + os.sep):
        events.append([event, os.path.basename(path)])
        print(json.dumps(events[-1]))
        if len(events) - 1 == KILL_AT:
            kill()

sys.addaudithook(hook)

from zmquant.mods.realtime import RealtimeMod
log_trade, fills = RealtimeMod._log_trade, []

def between_fills(mod, event):
    # The second fill of the step finds the first one handled.
    fills.append(event)
    if armed[0] and KILL_AT == "between fills" and len(fills) == 2:
        kill()
    log_trade(mod, event)

RealtimeMod._log_trade = between_fills
write = os.write

def half_written(fd, data):
    # Half of what goes to the trade log reaches it.
    if armed[0] and KILL_AT == "half the log" and os.readlink(
            "/proc/self/fd/%d" % fd).endswith(os.sep + "trade_logs"):
        write(fd, data[:len(data) // 2])
        kill()
    return write(fd, data)

os.write = half_written

class Entry(object):
    @staticmethod
    def run(cfg, source_code=None):
        armed[0] = cfg.base.current_dt == KILLED_STEP
        del fills[:]
        zmquant.main.run(cfg, source_code=source_code)
        armed[0] = False
        if cfg.base.current_dt == KILLED_STEP and isinstance(KILL_AT, int):
            kill()

realtime.main = Entry
realtime.realtime_trade("STOCK", "MINUTE", name=NAME, source_code=STRATEGY,
                        capital_base=CAPITAL, benchmark=None)
"""


def child_code(user, name, kill_at):
    values = {"USER": user, "NAME": name, "KILL_AT": kill_at, "WINDOW": WINDOW,
              "STRATEGY": STRATEGY, "CAPITAL": CAPITAL,
              "KILLED_STEP": "pd.Timestamp(%r)" % str(KILLED_STEP)}
    code = CHILD
    for key, value in values.items():
        code = code.replace(key, value if key == "KILLED_STEP" else repr(value))
    return code


def run_child(tmp_path, user, name, kill_at):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(child_code(user, name, kill_at))],
                          cwd=str(tmp_path), env=dict(os.environ), capture_output=True,
                          text=True, timeout=300)
    return proc, [json.loads(line) for line in proc.stdout.splitlines()]


@pytest.fixture
def restart(sample_data, user, clock, monkeypatch):
    """Restarts a run with recover_dt=True at 14:59:30 and answers its service."""
    monkeypatch.setitem(realtime.runtime_conf["STOCK"], "MINUTE", WINDOW)
    c = clock("2020-12-28 14:59:30")

    def again(name):
        c.advance(T("2020-12-28 14:59:30") - c.now())
        try:
            return realtime_trade("STOCK", "MINUTE", recover_dt=True, name=name,
                                  source_code=STRATEGY, capital_base=CAPITAL, benchmark=None)
        finally:
            Environment.del_instance()

    yield again
    Environment.del_instance()


def read_before_restart(name):
    """Reads the killed run's folder with each reader; they must agree with each other. Answers
    the fills of the trade log."""
    svc = realtime_trade("STOCK", "MINUTE", dry_run=True, name=name, source_code=STRATEGY,
                         capital_base=CAPITAL, benchmark=None)
    fills = [r for r in svc.get_tradelogs() if r["symbol_ty"] != "INIT"]
    paper = svc.persist
    try:
        held = {p["asset_code"]: p["pos_amount"] for p in paper.positions}
        cash = paper.ending_cash
    finally:
        del paper
        Environment.del_instance()
    profit = svc.calcu_symbol_profit().df("000001.SZ")
    assert held == {"000001.SZ": sum(r["trade_amount"] for r in fills)}, name
    assert cash == pytest.approx(
        CAPITAL - sum(r["trade_value"] + r["commissions"] for r in fills)), name
    assert profit["数量"].tolist() == [r["trade_amount"] for r in fills], name
    assert profit["总盈亏"].tolist() == [0] * len(fills), name
    return fills


def test_a_kill_at_any_point_of_a_step_leaves_log_and_account_equal(sample_data, user, restart,
                                                                    tmp_path):
    probe, events = run_child(tmp_path, user, "probe", None)
    assert probe.returncode == 0, probe.stderr
    assert events, "the step wrote nothing"
    # Between the fills, before each file event, halfway through the log, after the step.
    points = ["between fills"] + list(range(len(events))) + ["half the log", len(events)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        killed = list(pool.map(lambda k: run_child(tmp_path, user, "kill-%s" % k, k)[0], points))
    outcomes = []
    for k, proc in zip(points, killed):
        assert proc.returncode == -signal.SIGKILL, (k, proc.stderr)
        seen = read_before_restart("kill-%s" % k)
        svc = restart("kill-%s" % k)
        fills = [r for r in svc.get_tradelogs() if r["symbol_ty"] != "INIT"]
        paper = svc.persist
        held = {p["asset_code"]: p["pos_amount"] for p in paper.positions}
        cash = paper.ending_cash
        del paper
        Environment.del_instance()
        assert held == {"000001.SZ": sum(r["trade_amount"] for r in fills)}, (k, events)
        assert cash == pytest.approx(
            CAPITAL - sum(r["trade_value"] + r["commissions"] for r in fills)), (k, events)
        # The readers saw what the restart completed the killed step to.
        assert seen == [r for r in fills if r["dt"] <= KILLED_STEP], (k, events)
        per_bar = pd.Series([r["dt"] for r in fills]).value_counts().sort_index()
        outcomes.append(per_bar.get(KILLED_STEP, 0))
        # Every other bar filled twice, the one killed in full or not at all.
        assert per_bar.drop(KILLED_STEP, errors="ignore").to_dict() == {
            T("2020-12-28 " + m): 2 for m in ("14:57", "14:59", "15:00")}, (k, events)
    assert set(outcomes) <= {0, 2}
    # Killed before it wrote anything the step is lost; killed after it, it is kept.
    assert outcomes[:2] == [0, 0] and outcomes[-1] == 2
