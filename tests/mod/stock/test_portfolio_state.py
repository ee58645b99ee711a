"""The portfolio's persisted state: what a run writes comes back equal, and states holding
anything else are refused without changing the process."""
import copy
import datetime
import decimal
import enum
import math
import subprocess
import sys
import zoneinfo

import jsonpickle
import numpy as np
import pandas as pd
import pytest
import pytz

import zmquant.const
from corvane.mod.stock.portfolio import Portfolio
from corvane.mod.stock.utils import const
from zmquant.const import DEFAULT_ACCOUNT_TYPE, ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.examples import backtest
from zmquant.main import run

START = datetime.date(2021, 1, 4)


class Recording(object):
    """An account whose state is whatever it was last given."""

    def __init__(self, state=None):
        self.state = state

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.state = state


def blank(**accounts):
    return Portfolio(START, 1.0, 1000, dict(accounts), register_event=False)


def same(a, b):
    """Equal, of the same types all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


# ---- a real back-test --------------------------------------------------------------------

OPTION, WRITTEN = "10002001.SH", "10002003.SH"
TRADER = """\
import copy

def init(context):
    context.states = []

def handle_bar(context, bar_dict):
    day = context.now.date().isoformat()
    future = get_dominant_future("RB")
    if day == "2020-07-01":
        order_shares("000001.SZ", 1000)
        buy_open(future, 2)
    if day == "2020-09-22":
        buy_open("%(option)s", 2)
        sell_open("%(written)s", 1)
    # Left open until the day's end: a sale above the price freezes shares, a buy below the
    # price waits.
    if context.portfolio.stock_account.positions:
        order_shares("000001.SZ", -100, price=bar_dict["000001.SZ"].close * 1.09)
    buy_open(future, 1, price=bar_dict[future].close * 0.95)
    accounts = context.portfolio.accounts
    context.states.append((context.portfolio.get_state(),
                           {k: copy.deepcopy(a.get_state()) for k, a in accounts.items()}))
""" % {"option": OPTION, "written": WRITTEN}


@pytest.fixture(scope="module")
def run_states(sample_data, tmp_path_factory):
    out = tmp_path_factory.mktemp("states")
    config = backtest.sample_config(str(out), "2020-07-01", "2020-09-24", strategy_file="s.py")
    config["base"]["accounts"] = {"stock": 1000000, "future": 1000000, "option": 1000000}
    config["mod"]["analyser"]["enabled"] = False
    try:
        run(config, TRADER, show_progress=False)
        yield Environment.get_instance().user_strategy.context.states
    finally:
        Environment.del_instance()


def test_a_runs_states_hold_what_the_test_is_about(run_states):
    accounts = [a for _, a in run_states]
    assert all(list(a) == ["STOCK", "FUTURE", "OPTION"] for a in accounts)
    assert any(a["STOCK"]["dividend_receivable"] for a in accounts)
    assert any(p["frozen"] for a in accounts for p in a["STOCK"]["positions"].values())
    assert any(a["FUTURE"]["positions"] for a in accounts)
    assert any(a["OPTION"]["positions"] for a in accounts)


def test_every_state_of_a_run_comes_back_equal(run_states):
    for state, account_states in run_states:
        accounts = {key: Recording() for key in account_states}
        restored = blank(**accounts)
        restored.set_state(state)
        for key, written in account_states.items():
            assert same(accounts[key].state, written), key
        assert restored.start_date == datetime.date(2020, 7, 1)
        # Written again, the state is the same text.
        assert restored.get_state() == state


# ---- values an account state may hold ----------------------------------------------------

VALUES = [
    SIDE.BUY, ORDER_STATUS.ACTIVE, ORDER_TYPE.LIMIT, POSITION_EFFECT.CLOSE_TODAY,
    DEFAULT_ACCOUNT_TYPE.OPTION, const.POSITION_EFFECT.OPEN,
    datetime.date(2021, 1, 4), datetime.datetime(2021, 1, 4, 9, 31, 5, 123),
    datetime.datetime(2021, 1, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=8), "CST")),
    datetime.datetime(2021, 1, 4, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
    datetime.time(9, 30, 1, 5), datetime.time(9, 30, tzinfo=datetime.timezone.utc),
    datetime.timedelta(-1, 5, 7), decimal.Decimal("-1.25"),
    pd.Timestamp("2021-01-04 09:31"), pd.Timestamp("2021-01-04 09:31:00.123456789"),
    pd.Timestamp("2021-01-04", tz="Asia/Shanghai"), pd.Timestamp("2021-01-04", tz="UTC"),
    pd.Timestamp("2021-01-04", tz=pytz.utc),
    frozenset([1, "a", SIDE.SELL]), frozenset(), {1, 2}, (1, (2, [3])),
    np.float64(1.5), np.float32(0.1), np.float16(2), np.longdouble(1.1), np.int64(-3),
    np.int16(-2), np.uint8(7), np.bool_(False), np.complex128(1 - 1j),
    {"a": [1, None], "b": {"c": "d"}}, float("inf"),
    # values seen before, written again inside sets by reference
    {SIDE.BUY, decimal.Decimal("1.5"), (ORDER_STATUS.FILLED, datetime.date(2021, 1, 4))},
    frozenset([SIDE.SELL, (SIDE.SELL, pd.Timestamp("2021-01-04")), frozenset([SIDE.SELL])]),
    # a str may hold lone surrogates
    {"\ud800": "\udfff", "a\udc80b": ["\ud83d", ("\udbff",)], "json://\"\ud800\"": 1},
    frozenset(["\ud800", ("\udfff",)]),
    datetime.timezone(datetime.timedelta(hours=-3), "\udc00"),
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_a_value_comes_back_equal_and_shared_as_written(value):
    written = {"one": value, "again": value, "listed": [value, value]}
    state = blank(STOCK=Recording(written)).get_state()
    account = Recording()
    blank(STOCK=account).set_state(state)
    got = account.state
    assert same(got, written)
    # Objects, lists and dicts are written once and referred to after.
    if type(value) not in (str, int, float, bool, tuple, set):
        assert got["one"] is got["again"] is got["listed"][1]


def test_a_state_with_lone_surrogates_at_every_level_comes_back_equal():
    written = {"\ud800": {"\udfff": "x\udc80"}, "k": "\ud83d"}
    portfolio = Portfolio(START, 1.0, 1000, {"\udc00": Recording(written)},
                          register_event=False)
    state = portfolio.get_state()
    account = Recording()
    blank(**{"\udc00": account}).set_state(state)
    assert same(account.state, written)


def test_enumeration_members_come_back_as_the_members_themselves():
    state = blank(STOCK=Recording([SIDE.BUY, ORDER_STATUS.FILLED])).get_state()
    account = Recording()
    blank(STOCK=account).set_state(state)
    assert account.state[0] is SIDE.BUY and account.state[1] is ORDER_STATUS.FILLED


# ---- hostile states ----------------------------------------------------------------------

def scalar(code, data, order="|", tail=0):
    dtype = ('{"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": ["%s", false, true]}, '
             '{"py/tuple": [3, "%s", null, null, null, -1, -1, %d]}]}' % (code, order, tail))
    return ('{"py/reduce": [{"py/function": "numpy.core.multiarray.scalar"}, '
            '{"py/tuple": [%s, {"py/b64": "%s"}]}]}' % (dtype, data))


PREFIX = '{"start_date": "x", "static_unit_net_value": 2, "units": 3, "accounts": {"STOCK": '


def with_account(entry):
    return (PREFIX + entry + "}}").encode()


def member_object(cls, member, **attrs):
    extra = "".join(', "%s": "%s"' % kv for kv in attrs.items())
    return ('{"py/object": "zmquant.const.%s", "py/newargs": {"py/tuple": ["%s"]}%s}'
            % (cls, member, extra))


VOID = scalar("V500000000", "")
SNAN = '{"py/reduce": [{"py/type": "decimal.Decimal"}, {"py/tuple": ["sNaN"]}]}'
FROZEN = '{"py/reduce": [{"py/type": "builtins.frozenset"}, {"py/tuple": [[1]]}]}'
HOSTILE = [
    # numpy scalars: other dtypes, or bytes not of the item size
    with_account(scalar("O8", "QUFBQUFBQUE=", tail=63)),
    with_account("[%s]" % ", ".join([VOID] * 4)),
    with_account(scalar("M8[ns]", "AAAAAAAAAAA=", "<")),
    with_account(scalar("f8", "AAAAAA==", "<")),
    with_account(scalar("f8", "AAAAAAAAAAAAAAAAAAAAAA==", "<")),
    with_account(scalar("f8", "AAAAAAAA+D8=", "<", tail=1)),
    with_account(scalar("i1", "Aw==", "<")),
    # enumeration members made or given attributes
    with_account(member_object("DEFAULT_ACCOUNT_TYPE", "STOCK", _name_="FUTURE")),
    with_account(member_object("SIDE", "BUY", _name_="SELL", _value_="SELL")),
    with_account('{"py/reduce": [{"py/type": "zmquant.const.POSITION_EFFECT"}, '
                 '{"py/tuple": ["OPEN"]}, {"_name_": "CLOSE"}]}'),
    with_account('{"py/reduce": [{"py/type": "zmquant.const.SIDE"}, {"py/tuple": ["NOPE"]}]}'),
    with_account('{"py/reduce": [{"py/type": "zmquant.const.SIDE"}, {"py/tuple": ["BUY"]}], '
                 '"x": 1}'),
    # classes, functions and bytes by themselves
    with_account('{"py/type": "zmquant.const.SIDE"}'),
    with_account('{"py/function": "numpy.core.multiarray.scalar"}'),
    with_account('{"py/b64": "AAAA"}'),
    with_account('{"py/reduce": [{"py/function": "builtins.getattr"}, '
                 '{"py/tuple": [{"py/type": "zmquant.const.SIDE"}, "BUY"]}]}'),
    # references to nothing read before, or to what is being read
    with_account('[{"py/id": 7}]'),
    with_account('{"py/reduce": [{"py/type": "decimal.Decimal"}, {"py/tuple": [{"py/id": 2}]}]}'),
    # a short state making many copies of one list
    with_account('[[1, 2], %s]' % ", ".join(['{"py/reduce": [{"py/type": "builtins.frozenset"}, '
                                              '{"py/tuple": [{"py/id": 3}]}]}'] * 3)),
    # dates, times and zones out of range, or a zone offset pytz does not know
    with_account('{"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.date"}, '
                 '["B+UBKA=="]]}'),
    with_account('{"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.datetime"}, '
                 '["B+UBBA=="]]}'),
    with_account('{"py/reduce": [{"py/function": "pandas._libs.tslibs.timestamps.'
                 '_unpickle_timestamp"}, {"py/tuple": [1, null, null, 4]}]}'),
    with_account('{"py/reduce": [{"py/function": "pytz._p"}, '
                 '{"py/tuple": ["Asia/Shanghai", 12345, 0, "XYZ"]}]}'),
    with_account('{"py/reduce": [{"py/function": "zoneinfo.ZoneInfo._unpickle"}, '
                 '{"py/tuple": ["../../etc/passwd", 1]}]}'),
    with_account('{"py/reduce": [{"py/type": "builtins.frozenset"}, {"py/tuple": [[[1]]]}]}'),
    # the same frozenset twice in what a set holds
    with_account('[%s, {"py/set": [{"py/id": 3}, {"py/tuple": [{"py/id": 3}]}]}]' % FROZEN),
    with_account('[%s, %s]' % (FROZEN, FROZEN.replace("[[1]]", '[[{"py/id": 3}]]'))),
    # names, keys and values that used to fail with other errors
    with_account('{"py/reduce": [{"py/type": "\\ud800"}, {"py/tuple": []}]}'),
    with_account('{"py/reduce": [{"py/function": "\\udfff"}, {"py/tuple": []}]}'),
    with_account('{"py/object": "\\ud800", "__reduce__": []}'),
    with_account(scalar("\\ud800", "AA==")),
    with_account(scalar("f8", "AAAAAAAA+D8=", "\\ud800")),
    with_account(scalar("f8", "AAAAAAAA+D8=").replace('[3, "|"', '[%s, "<"' % SNAN)),
    with_account('{"json://{": 1}'),
    with_account('{"json://%s": 1}' % ("9" * 5000)),
    with_account('{"json://%s": 1}' % ("[" * 100000)),
    with_account('{"py/reduce": [{"py/function": "pytz._p"}, '
                 '{"py/tuple": ["Asia/Shanghai", %s, 0, "CST"]}]}' % ("9" * 4300)),
    with_account('{"py/reduce": [{"py/function": "pytz._p"}, '
                 '{"py/tuple": ["Asia/Shanghai", 28800, -%s, "CST"]}]}' % ("9" * 30)),
]


def process_snapshot():
    """What a refused state must leave as it was: the engine's enumerations and their
    members, module globals, loaded modules and pytz's table of a zone's offsets."""
    enums = []
    for module in (zmquant.const, const):
        for name, cls in sorted(vars(module).items()):
            if isinstance(cls, type) and issubclass(cls, enum.Enum):
                enums.append((name, [(m, dict(vars(m)), m.name, m.value) for m in cls]))
    return (enums, dict(vars(zmquant.const)), dict(vars(const)), sorted(sys.modules),
            dict(pytz.timezone("Asia/Shanghai")._tzinfos))


@pytest.mark.parametrize("state", HOSTILE, ids=lambda s: s.decode()[len(PREFIX):][:70])
def test_a_hostile_state_is_refused_and_changes_nothing(state):
    account = Recording("kept")
    portfolio = blank(STOCK=account)
    before = process_snapshot()
    with pytest.raises(ValueError, match="^portfolio state refused: "):
        portfolio.set_state(state)
    assert process_snapshot() == before
    assert (portfolio.start_date, portfolio.static_unit_net_value, portfolio.units) == (
        START, 1.0, 1000)
    assert account.state == "kept"
    assert portfolio.stock_account is account


def test_an_object_dtype_scalar_is_refused_without_crashing(run_python):
    state = with_account(scalar("O8", "QUFBQUFBQUE=", tail=63))
    proc = run_python("""
        import datetime
        from corvane.mod.stock.portfolio import Portfolio
        p = Portfolio(datetime.date(2021, 1, 4), 1.0, 1, {}, register_event=False)
        try:
            p.set_state(%r)
        except ValueError as e:
            print(e)
        """ % state, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("portfolio state refused: ")


def chain(depth):
    """Frozensets each holding the one before twice: written once, then by reference."""
    link = frozenset([0])
    for _ in range(depth):
        link = frozenset([link, (link,)])
    return link


def test_two_equal_chains_of_frozensets_in_one_set_are_refused_at_once(tmp_path):
    # Put into one set, the chains are compared pair by pair down both branches of every
    # link: 2**32 comparisons from a state of a few kilobytes.
    text = blank(STOCK=Recording((chain(32), chain(32)))).get_state()
    state = text.replace(b'"STOCK": {"py/tuple"', b'"STOCK": {"py/set"', 1)
    assert state != text and len(state) < 16000
    (tmp_path / "state").write_bytes(state)
    code = """if 1:
        import datetime, sys
        from corvane.mod.stock.portfolio import Portfolio
        p = Portfolio(datetime.date(2021, 1, 4), 1.0, 1, {}, register_event=False)
        try:
            p.set_state(open(sys.argv[1], "rb").read())
        except ValueError as e:
            print(e)
        """
    try:
        proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "state")],
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the state was still being read after 60 s")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("portfolio state refused: a set holding a frozenset")


def test_a_frozenset_held_twice_outside_sets_comes_back_as_one_object():
    shared = frozenset([1, frozenset([2])])
    written = {"t": (shared, [shared]), "d": {"x": shared}}
    account = Recording()
    blank(STOCK=account).set_state(blank(STOCK=Recording(written)).get_state())
    got = account.state
    assert same(got, written)
    assert got["t"][0] is got["t"][1][0] is got["d"]["x"]
