"""Back-tests run by the engine stand-in over the sample data set, with the system's data
source, bar map, quote board, orders, trades, cost models, positions, accounts, portfolio,
benchmark book and analyser."""
import io
import os
import pickle
import textwrap

import pytest

from zmquant.config import deep_update, parse_config
from zmquant.environment import Environment
from zmquant.examples import backtest
from zmquant.main import run
from zmquant.utils.exception import ZMUserError

SAMPLE = open(backtest.STRATEGY, encoding="utf-8").read()
BUY_AND_HOLD_INDEX = """\
def handle_bar(context, bar_dict):
    if not context.portfolio.stock_account.positions:
        order_target_percent("000300.SH", 1)
"""
RESULT_KEYS = ["summary", "trades", "portfolio", "benchmark_portfolio", "stock_account",
               "stock_positions", "future_account", "future_positions"]


@pytest.fixture(autouse=True)
def _engine(sample_data):
    # Each run makes its environment current; later tests make their own.
    yield
    Environment.del_instance()


def make_config(out_dir, start="2019-01-03", end="2019-04-30", fees=True, **base):
    config = backtest.sample_config(str(out_dir), start, end, strategy_file="strategy.py")
    if not fees:
        config["mod"]["sys_simulation"] = {"commission_multiplier": 0, "slippage": 0,
                                           "tax_rate": 0}
    config["base"].update(base)
    return config


def run_quietly(config, source):
    return run(config, source, show_progress=False)


def test_sample_backtest_writes_its_result(tmp_path):
    result = run_quietly(make_config(tmp_path), SAMPLE)
    with open(tmp_path / "result.pkl", "rb") as f:
        stored = pickle.load(f)
    assert list(stored) == RESULT_KEYS == list(result)
    summary = stored["summary"]
    portfolio = Environment.get_instance().portfolio
    assert summary["strategy_name"] == "strategy"
    assert (summary["start_date"], summary["end_date"]) == ("2019-01-03", "2019-04-30")
    assert (summary["stock"], summary["future"], summary["units"]) == (1000000, 300000, 1300000)
    assert summary["total_value"] == round(portfolio.total_value, 4)
    assert summary["unit_net_value"] == round(portfolio.total_value / 1300000, 4)
    for key in ("alpha", "beta", "sharpe", "volatility", "max_drawdown", "annualized_returns",
                "benchmark_total_returns"):
        assert summary[key] == summary[key], key  # computed, not NaN
    # The day-0 snapshot (the first sample day), then one per trading day of the run.
    days = stored["portfolio"].index
    assert str(days[0].date()) == "2019-01-02" and str(days[-1].date()) == "2019-04-30"
    trading_days = Environment.get_instance().data_proxy.get_trading_dates(
        "2019-01-03", "2019-04-30")
    assert len(days) == len(set(days)) == len(trading_days) + 1 == 79
    traded = set(stored["trades"]["order_book_id"])
    assert {"000001.SZ", "600000.SH"} <= traded
    assert any(s.startswith("RB") for s in traded)
    assert (stored["trades"]["commission"] > 0).all()
    assert os.path.exists(tmp_path / "plot.png")
    assert os.path.exists(tmp_path / "report" / "summary.txt")


def test_buy_and_hold_of_the_benchmark_earns_the_benchmark_return(tmp_path, sample_data):
    config = make_config(tmp_path, "2019-01-03", "2019-12-31", fees=False,
                         accounts={"stock": 1000000})
    summary = run_quietly(config, BUY_AND_HOLD_INDEX)["summary"]
    env = Environment.get_instance()
    closes = env.data_proxy.daily_closes("000300.SH", "2019-12-31")["close"]
    index_return = closes.loc["2019-12-31"] / closes.loc["2019-01-03"] - 1
    # Bought at the first close like the benchmark book: the same shares, the same value.
    assert env.portfolio.total_value == pytest.approx(env.benchmark_account.total_value)
    assert summary["total_returns"] == pytest.approx(index_return, abs=0.005)
    assert summary["total_returns"] == pytest.approx(
        env.benchmark_account.total_value / 1000000 - 1, abs=1e-4)


def test_fees_lower_the_net_value(tmp_path):
    values = {}
    for fees in (True, False):
        out = tmp_path / str(fees)
        out.mkdir()
        values[fees] = run_quietly(make_config(out, fees=fees), SAMPLE)
    with_fees, without = values[True], values[False]
    assert with_fees["summary"]["unit_net_value"] < without["summary"]["unit_net_value"]
    assert (without["trades"]["transaction_cost"] == 0).all()
    assert with_fees["trades"]["transaction_cost"].sum() > 0


@pytest.mark.parametrize("source, start, expected", [
    ("def handle_bar(context, bar_dict)\n    pass\n", "2019-03-01",
     ["strategy.py, line 1", "SyntaxError", "def handle_bar(context, bar_dict)"]),
    ("def handle_bar(context, bar_dict):\n    order_shares('999999.SZ', 100)\n", "2019-03-01",
     ["strategy.py, line 2, in handle_bar", "999999.SZ", "order_shares('999999.SZ', 100)"]),
    ("def handle_bar(context, bar_dict):\n    x = bar_dict['NOPE'].close\n", "2019-03-01",
     ["line 2", "invalid order book id or symbol: NOPE"]),
    ("def handle_bar(context, bar_dict):\n    order_shares('000002.SZ', 100)\n", "2019-12-31",
     ["line 2", "000002.SZ is suspended on 2019-12-31"]),
    ("def init(context):\n    context.x = 1 / 0\n", "2019-03-01",
     ["line 2, in init", "ZeroDivisionError", "context.x = 1 / 0"]),
    ("import os\nx = undefined_name\n", "2019-03-01",
     ["line 2", "NameError", "undefined_name"]),
])
def test_strategy_errors_name_the_line_and_write_no_result(tmp_path, source, start, expected):
    config = make_config(tmp_path, start, "2020-01-10")
    with pytest.raises(ZMUserError) as info:
        run_quietly(config, source)
    message = str(info.value)
    for text in expected:
        assert text in message
    assert "Traceback" not in message
    assert not os.path.exists(tmp_path / "result.pkl")


class _Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self._tty = tty

    def isatty(self):
        return self._tty


@pytest.mark.parametrize("tty, show, expected, absent", [
    (False, None, "2019-03-29  day 57/78  total value", "it/s"),
    (True, None, "78/78", "total value"),
    (False, True, "78/78", "total value"),
    (True, False, None, None),
])
def test_progress_is_a_bar_on_a_terminal_and_lines_otherwise(tmp_path, tty, show, expected,
                                                             absent):
    stream = _Stream(tty)
    run(make_config(tmp_path), SAMPLE, show_progress=show, stream=stream)
    text = stream.getvalue()
    if expected is None:
        assert text == ""
    else:
        assert expected in text and absent not in text


def test_the_sample_command_prints_the_summary_and_the_paths(tmp_path):
    out = io.StringIO()
    assert backtest.main(["--out", str(tmp_path / "out")], stream=out) == 0
    text = out.getvalue()
    for line in ("strategy_name                 ma_cross", "benchmark                     000300.SH",
                 "result  %s" % (tmp_path / "out" / "result.pkl"),
                 "plot    %s" % (tmp_path / "out" / "plot.png")):
        assert line in text
    for key in ("sharpe", "max_drawdown", "annualized_returns", "total_returns"):
        assert "\n%s " % key in text
    assert os.path.getsize(tmp_path / "out" / "plot.png") > 0


def test_the_sample_command_reports_a_failed_strategy(tmp_path, capsys):
    strategy = tmp_path / "broken.py"
    strategy.write_text("def handle_bar(context, bar_dict):\n    order_shares('NOPE', 1)\n")
    out = tmp_path / "out"
    assert backtest.main(["--out", str(out), "--strategy", str(strategy)],
                         stream=io.StringIO()) == 1
    err = capsys.readouterr().err
    assert "back-test failed: %s, line 2, in handle_bar" % strategy in err
    assert not os.path.exists(out / "result.pkl")


@pytest.mark.parametrize("config, message", [
    ({"base": {"start_date": "2019-02-01", "end_date": "2019-01-01"}}, "lies before"),
    ({"base": {"start_date": "2019-02-01", "end_date": "2019-03-01", "frequency": "5m"}},
     "frequency"),
    ({"base": {"start_date": "2019-02-01", "end_date": "2019-03-01",
               "accounts": {"bonds": 1}}}, "unknown account"),
    ({"base": {"end_date": "2019-03-01"}}, "start_date"),
])
def test_configuration_errors(config, message):
    with pytest.raises(ValueError, match=message):
        parse_config(config)


def test_deep_update_merges_nested_dicts_in_place():
    target = {"base": {"a": 1, "b": {"c": 2}}, "mod": {}}
    deep_update({"base": {"b": {"d": 3}}, "mod": {"m": {"enabled": True}}}, target)
    assert target == {"base": {"a": 1, "b": {"c": 2, "d": 3}}, "mod": {"m": {"enabled": True}}}


def test_a_run_without_trading_days_is_a_user_error(tmp_path):
    with pytest.raises(ZMUserError, match="no trading day"):
        run_quietly(make_config(tmp_path, "2019-02-09", "2019-02-10"), SAMPLE)


def test_a_minute_run_steps_through_every_trading_minute(tmp_path):
    source = textwrap.dedent("""\
        def init(context):
            context.bars = []
            update_universe("000001.SZ")

        def handle_bar(context, bar_dict):
            context.bars.append(context.now)
            if len(context.bars) == 1:
                order_shares("000001.SZ", 100)
        """)
    config = make_config(tmp_path, "2020-12-28", "2020-12-29", frequency="1m")
    result = run_quietly(config, source)
    bars = Environment.get_instance().user_strategy.context.bars
    assert len(bars) == 2 * 240
    assert [str(b) for b in (bars[0], bars[119], bars[120], bars[-1])] == [
        "2020-12-28 09:31:00", "2020-12-28 11:30:00", "2020-12-28 13:01:00",
        "2020-12-29 15:00:00"]
    trade = result["trades"].iloc[0]
    assert (trade["order_book_id"], trade["last_quantity"]) == ("000001.SZ", 100)
    assert str(trade["trading_datetime"]) == "2020-12-28 09:31:00"
    assert len(result["portfolio"]) == 3


@pytest.mark.parametrize("orders, statuses, message", [
    # (calls made at the first bar), final status of each order, text of the last message
    (["order_shares('000001.SZ', 1000)"], ["FILLED"], None),
    (["order_shares('000001.SZ', 1000, price=1.0)"], ["CANCELLED"], "cancelled"),
    (["order_shares('000001.SZ', 10**9)"], ["REJECTED"], "needs"),
    (["order_shares('000001.SZ', -100)"], ["REJECTED"], "only 0 sellable"),
    # Shares bought today are sold from the next trading day on.
    (["order_shares('000001.SZ', 1000)", "order_shares('000001.SZ', -1000)"],
     ["FILLED", "REJECTED"], "only 0 sellable"),
    (["buy_open(get_dominant_future('RB'), 2)", "sell_close(get_dominant_future('RB'), 2)"],
     ["FILLED", "FILLED"], None),
])
def test_orders_fill_at_the_bar_or_are_refused_or_cancelled(tmp_path, orders, statuses,
                                                            message):
    source = "def handle_bar(context, bar_dict):\n    if not hasattr(context, 'orders'):\n" + \
        "".join("        context.orders = [%s]\n" % ", ".join(orders))
    run_quietly(make_config(tmp_path, "2019-03-04", "2019-03-05"), source)
    placed = Environment.get_instance().user_strategy.context.orders
    assert [o.status.name for o in placed] == statuses
    if message:
        assert message in placed[-1].message
    for order in placed:
        if order.status.name == "FILLED":
            bar = Environment.get_instance().data_proxy.get_bar(order.order_book_id,
                                                                "2019-03-04", "1d")
            # At the close, moved against the buyer or seller by half the slippage rate.
            assert order.avg_price == pytest.approx(
                bar.close * (1 + (0.0005 if order.side.name == "BUY" else -0.0005)))


@pytest.mark.parametrize("start, end, quantity, dividends", [
    ("2019-07-01", "2019-07-08", 1000, 1000 * 0.4),
    # A dividend and a split on the same ex date: the dividend is paid on the shares held
    # before the split.
    ("2020-07-01", "2020-07-08", 1300, 1000 * 0.15),
    ("2019-07-01", "2019-07-03", 1000, 0),
])
def test_dividends_and_splits_reach_the_holding_and_the_cash(tmp_path, start, end, quantity,
                                                              dividends):
    source = ("def handle_bar(context, bar_dict):\n"
              "    if not context.portfolio.stock_account.positions:\n"
              "        order_shares('000001.SZ', 1000)\n")
    result = run_quietly(make_config(tmp_path, start, end, fees=False,
                                     accounts={"stock": 1000000}), source)
    account = Environment.get_instance().portfolio.stock_account
    trade = result["trades"].iloc[0]
    assert account.positions["000001.SZ"].quantity == pytest.approx(quantity)
    assert account.cash == pytest.approx(1000000 - 1000 * trade["last_price"] + dividends)


@pytest.mark.parametrize("analyser", [
    {"enabled": False},
    {"enabled": True, "lib": "no_such_module_here:AnalyserMod"},
])
def test_a_run_without_an_analyser_answers_none_and_keeps_its_portfolio(tmp_path, analyser):
    config = make_config(tmp_path)
    config["mod"]["analyser"].update(analyser)
    assert run_quietly(config, SAMPLE) is None
    env = Environment.get_instance()
    assert env.mod_dict == {}
    assert env.portfolio.total_value > 0 and env.portfolio.total_value != 1300000
    assert not os.path.exists(tmp_path / "result.pkl")


# Options of the sample data: 10002001.SH is a call listed 2020-09-22 that expires on
# 2020-11-25; the contract multiplier is 10000.
OPTION = "10002001.SH"
OPTION_TRADER = """\
def handle_bar(context, bar_dict):
    context.n = getattr(context, "n", 0) + 1
    account = context.option_account
    context.values.append((account.cash, account.margin, account.market_value,
                           account.total_value))
    if context.n == 1:
        context.orders = [%s]
    if context.n == %d:
        context.orders.append(%s)

def init(context):
    context.values = []
"""


def option_run(tmp_path, opening, closing, close_on=0, end="2020-11-20", fees=False):
    config = make_config(tmp_path, "2020-11-16", end, fees=fees, accounts={"option": 100000})
    config["mod"]["analyser"].update(plot_save_file=None, report_save_path=None)
    source = OPTION_TRADER % (opening, close_on, closing or "None")
    result = run_quietly(config, source)
    with open(tmp_path / "result.pkl", "rb") as f:
        assert list(pickle.load(f)["option_account"].index) == list(result["option_account"].index)
    env = Environment.get_instance()
    return result, env, env.user_strategy.context


def day_prices(env, day):
    """(close, settle) of the option on a day."""
    import pandas as pd

    close = env.data_proxy.get_bar(OPTION, day, "1d").close
    settle = env.data_source.get_settle_price(env.get_instrument(OPTION), pd.Timestamp(day))
    return close, settle


@pytest.mark.parametrize("opening, closing, sign", [
    ("buy_open('%s', 2)" % OPTION, "sell_close('%s', 2)" % OPTION, 1),
    ("sell_open('%s', 2)" % OPTION, "buy_close('%s', 2)" % OPTION, -1),
])
def test_an_option_bought_or_written_and_closed_books_its_premium_once(tmp_path, opening,
                                                                        closing, sign):
    result, env, context = option_run(tmp_path, opening, closing, close_on=4)
    account = env.portfolio.option_account
    assert [o.status.name for o in context.orders] == ["FILLED", "FILLED"]
    days = ["2020-11-16", "2020-11-17", "2020-11-18", "2020-11-19", "2020-11-20"]
    entry, _ = day_prices(env, days[0])
    leave, _ = day_prices(env, days[3])
    trades = result["trades"]
    assert list(trades["last_price"]) == pytest.approx([entry, leave])
    assert list(trades["order_book_id"]) == [OPTION, OPTION]
    # Cash receives the premium difference only: no margin or premium is left behind.
    assert account.cash == pytest.approx(100000 + sign * 2 * 10000 * (leave - entry))
    assert not account.positions and account.margin == 0
    records = result["option_account"]
    for day in days[:3]:
        _, settle = day_prices(env, day)
        # Each evening the holding is valued at the day's settle price, its premium once.
        assert records.loc[day, "total_value"] == pytest.approx(
            100000 + sign * 2 * 10000 * (settle - entry), abs=1e-4)
    assert records["total_value"].iloc[-1] == pytest.approx(account.cash, abs=1e-4)
    for cash, margin, market_value, total in context.values:
        assert total == pytest.approx(cash + margin + market_value)
    # While trading, the holding is valued at the bar's open.
    opens = [env.data_proxy.get_bar(OPTION, day, "1d").open for day in days[1:3]]
    assert [v[2] for v in context.values[1:3]] == pytest.approx(
        [sign * 2 * 10000 * o for o in opens])
    rows = result["option_positions"]
    assert [str(d.date()) for d in rows.index] == days[:3]
    assert set(rows["pos_direction"]) == {"LONG" if sign > 0 else "SHORT"}
    assert set(rows["pos_amount"]) == {2}
    assert list(rows["close_price"]) == pytest.approx([day_prices(env, d)[1] for d in days[:3]])


@pytest.mark.parametrize("opening, sign", [("buy_open('%s', 3)" % OPTION, 1),
                                           ("sell_open('%s', 3)" % OPTION, -1)])
def test_an_option_held_to_expiry_is_paid_out_at_its_settle_price(tmp_path, opening, sign):
    result, env, context = option_run(tmp_path, opening, None, end="2020-11-27")
    account = env.portfolio.option_account
    entry, _ = day_prices(env, "2020-11-16")
    _, final = day_prices(env, "2020-11-25")
    assert account.cash == pytest.approx(100000 + sign * 3 * 10000 * (final - entry))
    assert not account.positions and account.total_value == account.cash
    rows = result["option_positions"]
    # Held through the day before expiry, gone from the expiry day's evening on.
    assert str(rows.index[-1].date()) == "2020-11-24"
    records = result["option_account"]
    assert records.loc["2020-11-25":, "total_value"].tolist() == pytest.approx(
        [account.cash] * 3)
    for cash, margin, market_value, total in context.values:
        assert total == pytest.approx(cash + margin + market_value)


def test_option_fills_pay_the_option_fees_and_slippage(tmp_path):
    opening = "buy_open('%s', 2), sell_open('10002003.SH', 3)" % OPTION
    result, env, context = option_run(tmp_path, opening, "sell_close('%s', 2)" % OPTION,
                                      close_on=2, fees=True)
    trades = result["trades"]
    # 5 per contract; writing is free.
    assert list(trades["commission"]) == [10, 0, 10]
    assert list(trades["tax"]) == [0, 0, 0]
    closes = [env.data_proxy.get_bar(o.order_book_id, o.datetime, "1d").close
              for o in context.orders]
    factors = [1.0005, 0.9995, 0.9995]
    prices = [c * f for c, f in zip(closes, factors)]
    assert [o.avg_price for o in context.orders] == pytest.approx(prices)
    # The result file keeps four decimals.
    assert list(trades["last_price"]) == pytest.approx(prices, abs=5e-5)
    for cash, margin, market_value, total in context.values:
        assert total == pytest.approx(cash + margin + market_value)


@pytest.mark.parametrize("orders, accounts, status, message", [
    # Closing more contracts than are held (or held on the other side).
    (["sell_close('%s', 1)" % OPTION], {"option": 100000}, "REJECTED", "only 0 closable"),
    (["buy_open('%s', 1)" % OPTION, "buy_close('%s', 1)" % OPTION], {"option": 100000},
     "REJECTED", "only 0 closable"),
    (["buy_open('%s', 2)" % OPTION, "sell_close('%s', 3)" % OPTION], {"option": 100000},
     "REJECTED", "only 2 closable"),
    (["buy_open('%s', 1000)" % OPTION], {"option": 100000}, "REJECTED", "needs"),
    (["buy_open('%s', 1)" % OPTION], {"stock": 100000}, "REJECTED", "no OPTION account"),
])
def test_option_orders_are_refused_beyond_the_holding_or_the_cash(tmp_path, orders, accounts,
                                                                  status, message):
    source = "def handle_bar(context, bar_dict):\n    if not hasattr(context, 'orders'):\n" + \
        "        context.orders = [%s]\n" % ", ".join(orders)
    config = make_config(tmp_path, "2020-11-16", "2020-11-16", accounts=accounts)
    config["base"]["accounts"] = accounts
    run_quietly(config, source)
    env = Environment.get_instance()
    placed = env.user_strategy.context.orders
    assert placed[-1].status.name == status and message in placed[-1].message
    assert all(o.status.name == "FILLED" for o in placed[:-1])
    # A refused order leaves no empty holding behind.
    account = env.portfolio.option_account
    if account is not None:
        assert set(account.positions) == ({OPTION} if len(placed) > 1 else set())


def test_an_option_account_restored_from_its_state_values_the_same(tmp_path):
    from corvane.mod.stock.account_model.option_account import OptionAccount
    from corvane.mod.stock.position_model.option_holding import OptionHolding
    from zmquant.model.base_position import Positions

    opening = "buy_open('%s', 2), sell_open('10002003.SH', 3)" % OPTION
    option_run(tmp_path, opening, None, end="2020-11-18")
    account = Environment.get_instance().portfolio.option_account
    restored = OptionAccount(0, Positions(OptionHolding))
    restored.set_state(account.get_state())
    assert set(restored.positions) == {OPTION, "10002003.SH"}
    for name in ("cash", "margin", "market_value", "total_value"):
        assert getattr(restored, name) == pytest.approx(getattr(account, name)), name


def test_contract_orders_refuse_a_stock(tmp_path):
    source = "def handle_bar(context, bar_dict):\n    buy_open('000001.SZ', 1)\n"
    with pytest.raises(ZMUserError, match="000001.SZ is not a futures or option contract"):
        run_quietly(make_config(tmp_path, "2020-11-16", "2020-11-16"), source)
