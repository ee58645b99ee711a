"""Live runs end to end: the entry drives the engine stand-in bar by bar over the sample data
on a fake wall clock, with the run's state kept in its persist directory between runs and
restarts; the trade log is read back into profit figures and a chart."""
import gc
import os
import sys

import matplotlib
import pandas as pd
import pytest

from corvane.mod.realtime import realtime
from corvane.mod.realtime.realtime import RunTime, realtime_trade
from zmquant.environment import Environment

T = pd.Timestamp

# 2020-12-28 (a Monday) and 2020-12-29 have one-minute bars of 000001.SZ in the sample data.
MINUTE_STRATEGY = """\
def init(context):
    context.bars = []
    context.inits = getattr(context, "inits", 0) + 1
    update_universe("000001.SZ")

def handle_bar(context, bar_dict):
    context.bars.append(context.now.strftime("%H:%M"))
    if len(context.bars) <= 3:
        order_shares("000001.SZ", 100)
"""

# Buys on the first day and sells everything on the second.
DAILY_STRATEGY = """\
def init(context):
    context.days = 0

def handle_bar(context, bar_dict):
    context.days += 1
    order_shares("000001.SZ", 300 if context.days == 1 else -300)
"""


class Interrupted(Exception):
    pass


@pytest.fixture
def live(sample_data, user, clock, monkeypatch):
    """The engine's own entry, timed on the fake clock; `stops` interrupt the run at a bar."""
    import zmquant.main

    stops = set()
    started = []

    class Entry(object):
        @staticmethod
        def run(cfg, source_code=None):
            started.append(cfg.base.current_dt)
            if cfg.base.current_dt in stops:
                raise Interrupted(str(cfg.base.current_dt))
            return zmquant.main.run(cfg, source_code=source_code)

    monkeypatch.setattr(realtime, "main", Entry)
    yield stops, started
    gc.collect()
    Environment.del_instance()


def context_of_last_run():
    return Environment.get_instance().user_strategy.context


def test_a_minute_run_resumes_after_its_last_bar(live, clock):
    stops, started = live
    stops.add(T("2020-12-28 14:57"))
    c = clock("2020-12-28 14:54:30")
    with pytest.raises(Interrupted):
        realtime_trade("STOCK", "MINUTE", name="e2e-minute", source_code=MINUTE_STRATEGY,
                       capital_base=100000, benchmark=None)
    assert started == [T("2020-12-28 14:54"), T("2020-12-28 14:55"), T("2020-12-28 14:56"),
                       T("2020-12-28 14:57")]
    # Restarted a little later: the interrupted bar counts as run.
    c.advance(70)
    svc = realtime_trade("STOCK", "MINUTE", recover_dt=True, name="e2e-minute",
                         source_code=MINUTE_STRATEGY, capital_base=100000, benchmark=None)
    assert started[4:] == list(pd.date_range("2020-12-28 14:58", "2020-12-28 15:30", freq="min"))
    assert c.now() == T("2020-12-28 15:31")
    assert svc.last_run_dt == T("2020-12-28 15:30")
    context = context_of_last_run()
    assert context.inits == 1
    assert context.bars == ["14:54", "14:55", "14:56", "14:58", "14:59", "15:00"]
    logs = svc.get_tradelogs()
    assert [(r["asset_code"], r["operation_type"], r["trade_amount"]) for r in logs] == [
        ("000001.SZ", "BUY", 100)] * 3
    assert [r["dt"] for r in logs] == [T("2020-12-28 14:54"), T("2020-12-28 14:55"),
                                       T("2020-12-28 14:56")]
    Environment.del_instance()
    paper = svc.persist
    assert [(p["asset_code"], p["pos_amount"]) for p in paper.positions] == [("000001.SZ", 300)]
    spent = sum(r["trade_value"] + r["commissions"] for r in logs)
    assert paper.ending_cash == pytest.approx(100000 - spent)


@pytest.mark.filterwarnings("ignore:Glyph")
def test_a_daily_run_over_two_days(live, clock, tmp_path, monkeypatch):
    stops, started = live
    c = clock("2020-12-28 03:59:00")
    svc = realtime_trade("STOCK", "DAILY", name="e2e-daily", source_code=DAILY_STRATEGY,
                         capital_base=100000, benchmark=None)
    targets = ["04:00", "09:00", "09:01", "09:26", "09:30", "09:31", "15:15", "15:30"]
    assert started == [T("2020-12-28 " + t) for t in targets]
    assert c.now() == T("2020-12-28 15:31")
    # Restarted before the next session opens: it resumes after the last target time.
    c.advance(T("2020-12-29 03:59:00") - c.now())
    again = realtime_trade("STOCK", "DAILY", recover_dt=True, name="e2e-daily",
                           source_code=DAILY_STRATEGY, capital_base=100000, benchmark=None)
    assert started[8:] == [T("2020-12-29 " + t) for t in targets]
    assert context_of_last_run().days == 2
    logs = again.get_tradelogs()
    assert [(r["operation_type"], r["trade_amount"], r["dt"].date()) for r in logs] == [
        ("BUY", 300, T("2020-12-28").date()), ("SALE", -300, T("2020-12-29").date())]
    buy, sale = logs
    profit = -buy["trade_value"] - buy["commissions"] - sale["trade_value"] - sale["commissions"] \
        - sale["cost"]
    report = again.calcu_symbol_profit()
    assert report.capital_asset == 100000
    frame = report.df("000001.SZ")
    assert frame["盈亏"].tolist() == [0, pytest.approx(profit)]
    assert frame["总盈亏"].tolist() == [0, pytest.approx(profit)]
    Environment.del_instance()
    assert again.persist.positions == []
    # The chart of the run is written as a picture.
    matplotlib.use("Agg")
    from matplotlib import image
    from matplotlib import pyplot as plt

    picture = tmp_path / "profit.png"
    monkeypatch.setattr(plt, "show", lambda: plt.savefig(picture))
    with matplotlib.rc_context():  # the chart's style stays with this test
        assert report.plot() is None
    plt.close("all")
    assert image.imread(str(picture)).shape[2] in (3, 4)


def test_runs_of_one_user_stay_in_that_users_directory(sample_data, monkeypatch, tmp_path):
    from corvane.mod.zelmo.utils import paths

    monkeypatch.setattr(paths.User, "user_id", paths.User.user_id)
    monkeypatch.setattr(paths, "WORK_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    with RunTime("carol"):
        svc = realtime_trade("STOCK", "MINUTE", dry_run=True, name="dry", source_code="",
                             capital_base=1, benchmark=None)
        assert os.getcwd() == os.path.realpath(paths.get_user_path())
    assert svc.persist_path == os.path.join(paths.get_user_path(), "persist", "dry")
    assert os.path.isfile(os.path.join(svc.persist_path, "__attrs__"))
    assert os.getcwd() == str(tmp_path)


def test_a_live_day_where_flock_fails(live, clock, monkeypatch, failing_flock):
    # A persist folder on NFS, or where no lock manager answers: the run, its restart and its
    # readers work as anywhere else.
    stops, started = live
    monkeypatch.setitem(realtime.runtime_conf["STOCK"], "MINUTE", ["04:00:00", "15:01:00", []])
    stops.add(T("2020-12-28 14:59"))
    c = clock("2020-12-28 14:57:30")
    with pytest.raises(Interrupted):
        realtime_trade("STOCK", "MINUTE", name="e2e-nfs", source_code=MINUTE_STRATEGY,
                       capital_base=100000, benchmark=None)
    svc = realtime_trade("STOCK", "MINUTE", recover_dt=True, name="e2e-nfs",
                         source_code=MINUTE_STRATEGY, capital_base=100000, benchmark=None)
    assert started == [T("2020-12-28 14:57"), T("2020-12-28 14:58"), T("2020-12-28 14:59"),
                       T("2020-12-28 15:00"), T("2020-12-28 15:01")]
    assert c.now() == T("2020-12-28 15:02")
    logs = svc.get_tradelogs()
    assert [r["dt"] for r in logs] == [T("2020-12-28 14:57"), T("2020-12-28 14:58"),
                                       T("2020-12-28 15:00")]
    assert svc.calcu_symbol_profit().df("000001.SZ")["数量"].tolist() == [100] * 3
    Environment.del_instance()
    paper = svc.persist
    assert [(p["asset_code"], p["pos_amount"]) for p in paper.positions] == [("000001.SZ", 300)]
