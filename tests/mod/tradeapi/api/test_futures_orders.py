import copy
import math
import pickle
import re

import pytest

from gateway_server import Part, call_within

from corvane.mod.tradeapi.api import futures_trading
from corvane.mod.tradeapi.api.futures_trading import FuturesTrading
from corvane.mod.tradeapi.api.stock_trading import TradeAPI
from corvane.mod.zelmo.research import research_data
from corvane.utils.exception import OrderException, TradeException

ACCEPTED = Part({"order": {"order_no": "1001"}})
PLACED = re.compile(
    r"^Symbol rb2105 已委托, 委托时间 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?, 委托编号 1001$"
)


def request(**changes):
    """The insert_order arguments of a 2-lot limit buy of rb2105 at 3500, with changes (a
    value of None removes the key)."""
    out = {
        "investor_key": 123456,
        "limit_price": 3500.0,
        "direction": 1,
        "order_price_type": 1,
        "volume_total_original": 2,
        "instrument_id": "rb2105",
        "comb_offset_flag": "0",
        "comb_hedge_flag": "0",
    }
    out.update(changes)
    return {k: v for k, v in out.items() if v is not None}


MARKET = dict(limit_price=None, order_price_type=4)


@pytest.fixture
def securities():
    made = []

    def set_(symbol, **fields):
        made.append(symbol)
        research_data.set_security_info(symbol, **fields)

    yield set_
    for symbol in made:
        research_data.set_security_info(symbol)


# --- construction ---------------------------------------------------------------------


def test_construction_logs_in_and_keeps_the_password_private(futures):
    api = futures.connect()
    assert list(vars(api)) == [
        "broker_id",
        "account_id",
        "_password",
        "encoding",
        "user_id",
        "order_policy",
        "ignore_order_exception",
        "_trader_rpc",
    ]
    assert (api.broker_id, api.account_id, api.encoding, api.user_id) == (
        "AB Futures",
        "8800001",
        "utf-8",
        "10001",
    )
    assert (api.order_policy, api.ignore_order_exception) == (None, False)
    assert api._trader_rpc._investor_key == 123456
    assert futures.gateway.requests[-1].value["login"]["investor_id"] == "8800001"
    assert not hasattr(api, "password")
    assert "abc123" not in repr(api) + repr(vars(api))
    for leak in (
        lambda: pickle.dumps(api),
        lambda: pickle.dumps(api._password),
        lambda: copy.deepcopy(api),
    ):
        with pytest.raises(TypeError):
            leak()
    assert futures.sent() == []


def test_arguments_are_kept_as_text_and_passed_on(futures):
    api = futures.connect(encoding="gbk", ignore_order_exception=1, order_policy=len)
    assert (api.encoding, api.ignore_order_exception, api.order_policy) == ("gbk", 1, len)
    other = call_within(FuturesTrading, broker_id="AB Futures", account_id=8800002, password=123)
    futures.site._clients.append(other._trader_rpc)
    assert other.account_id == "8800002"
    assert futures.gateway.requests[-1].value["login"]["investor_id"] == "8800002"


def test_reconnecting_replaces_the_client(futures):
    api = futures.connect()
    first = api._trader_rpc
    call_within(api._connect_rpc)
    futures.site._clients.append(api._trader_rpc)
    assert api._trader_rpc is not first
    assert [
        r.value["login"]["investor_id"]
        for r in futures.gateway.requests
        if r.meta.method_name == "login"
    ] == ["8800001", "8800001"]


def test_a_refused_construction_leaves_no_object(futures):
    futures.gateway.script("login", Part({}, error_code=3, error_text="密码错误".encode()))
    with pytest.raises(ValueError, match="登录失败: 密码错误"):
        futures.connect()


@pytest.mark.parametrize(
    "name, args",
    [
        ("register_push", ()),
        ("_get_account_token", ()),
        ("_trans_inst", ({},)),
        ("_trans_order", ({},)),
    ],
)
def test_desktop_client_members_are_refused(futures, name, args):
    api = futures.connect()
    with pytest.raises(TradeException, match="期货账户不支持"):
        getattr(api, name)(*args)
    assert futures.sent() == []


def test_the_class_and_its_sides():
    assert issubclass(FuturesTrading, TradeAPI) and futures_trading.__all__ == ["FuturesTrading"]
    assert [(m.name, m.value) for m in FuturesTrading.SIDE] == [
        ("BUY", 1),
        ("SALE", 2),
        ("PURCHASE", 4),
        ("REDEEM", 5),
    ]
    assert (FuturesTrading.MARKET, FuturesTrading.PRICETYPE) == (
        TradeAPI.MARKET,
        TradeAPI.PRICETYPE,
    )


# --- accepted orders ------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, sent",
    [
        (lambda a: a.order("rb2105", 2, 3500), request()),
        (lambda a: a.order("rb2105", 2, 3500.5), request(limit_price=3500.5)),
        (lambda a: a.order("rb2105", -2), request(direction=2, **MARKET)),
        (lambda a: a.order("rb2105", 2, 0), request(**MARKET)),
        (lambda a: a.order("rb2105", 2.7, price=-12.5), request(limit_price=-12.5)),
        (lambda a: a.order("rb2105", -3.9, 3500), request(direction=2, volume_total_original=3)),
        (lambda a: a.buy_open("rb2105", -2, 3500), request()),
        (lambda a: a.buy_open("rb2105", 2, 3500, direction=2), request(direction=2)),
        (lambda a: a.sell_open("rb2105", 2, 3500), request(direction=2)),
        (lambda a: a.sell_close("rb2105", 2, 3500), request(direction=2, comb_offset_flag="1")),
        (
            lambda a: a.sell_close("rb2105", 2, 3500, close_today=True),
            request(direction=2, comb_offset_flag="3"),
        ),
        (lambda a: a.buy_close("rb2105", -2, 3500), request(comb_offset_flag="1")),
        (lambda a: a.buy_close("rb2105", 2, 3500, True), request(comb_offset_flag="3")),
        (
            lambda a: a.buy_close("rb2105", 2, 3500, comb_offset_flag="9"),
            request(comb_offset_flag="9"),
        ),
        (
            lambda a: a.order("rb2105", 2, 3500, comb_hedge_flag="1", time_condition=3),
            request(comb_hedge_flag="1", time_condition=3),
        ),
        (lambda a: a.order("rb2105", 2, 3500, investor_key=999), request()),
        (lambda a: a.order("rb2105", 2, 3500, dry_run=False), request()),
    ],
)
def test_accepted_order(futures, journal, call, sent):
    futures.script("insert_order", ACCEPTED)
    api = futures.connect()
    assert call_within(call, api) == "1001"
    ((method, value),) = futures.sent()
    assert method == "insert_order"
    assert list(value.items()) == list(sent.items())
    assert all(type(value[k]) is type(sent[k]) for k in sent)
    (user, system) = journal()
    assert user[:2] == ("user_log", "INFO") and PLACED.match(user[2])
    del sent["investor_key"]
    assert system[:3] == ("system_log", "INFO", "order_success")
    assert list(system[3].items()) == [("status", "success"), ("order_id", "1001")] + list(
        sent.items()
    )


@pytest.mark.parametrize(
    "symbol, info, instrument",
    [
        ("rb2105", {"symbol_hq": "rb2105.SHFE"}, "rb2105.SHFE"),  # looked up upper-cased
        ("rb2105", {"symbol_hq": ""}, "rb2105"),
        ("rb2105", {"name": "螺纹钢"}, "rb2105"),
        ("IF2106", None, "IF2106"),
    ],
)
def test_instrument_id(futures, securities, symbol, info, instrument):
    if info is not None:
        securities(symbol.upper(), **info)
    futures.script("insert_order", ACCEPTED)
    call_within(futures.connect().order, symbol, 1, 10)
    assert futures.sent()[0][1]["instrument_id"] == instrument


def test_dry_run_returns_the_request_and_sends_nothing(futures, journal, securities):
    securities("RB2105", symbol_hq="rb2105")
    api = futures.connect()
    out = api.order("rb2105", -1, 3500, dry_run=True, investor_key=5, tag="x")
    assert list(out.items()) == list(
        request(investor_key=None, direction=2, volume_total_original=1, tag="x").items()
    )
    assert futures.sent() == [] and journal() == []


class Policy(object):
    def __init__(self, amount, price, made=None):
        self.amount, self.price, self.made = amount, price, made

    def __call__(self, symbol, amount, price):
        self.made = (symbol, amount, price)
        return self

    def get_vary_amount(self):
        return self.amount

    def get_vary_price(self):
        return self.price


def test_order_policy_varies_amount_and_price(futures):
    policy = Policy(-4, 3600)
    futures.script("insert_order", ACCEPTED)
    call_within(futures.connect(order_policy=policy).order, "rb2105", 2, 3500)
    assert policy.made == ("rb2105", 2, 3500)
    assert futures.sent()[0][1] == request(direction=2, volume_total_original=4, limit_price=3600.0)


@pytest.mark.parametrize("policy", [lambda s, a, p: None, lambda s, a, p: 0])
def test_order_policy_without_object_leaves_the_order(futures, policy):
    futures.script("insert_order", ACCEPTED)
    call_within(futures.connect(order_policy=policy).order, "rb2105", 2, 3500)
    assert futures.sent()[0][1] == request()


def test_accepted_without_order_number(futures, journal):
    futures.script("insert_order", Part({"order": {"status": 1}}))
    assert call_within(futures.connect().order, "rb2105", 2, 3500) is None
    assert journal()[0][2].endswith("委托编号 None")
    assert journal()[1][3]["order_id"] is None


def test_fixed_log_keys_win_over_order_parameters(futures, journal):
    extra = dict(status="mine", order_id="X9", reason="because")
    futures.script("insert_order", ACCEPTED)
    api = futures.connect()
    call_within(api.order, "rb2105", 2, 3500, **extra)
    futures.script("insert_order", Part({}, error_code=1, error_text="资金不足".encode()))
    with pytest.raises(OrderException):
        call_within(api.order, "rb2105", 2, 3500, **extra)
    assert [v for _, v in futures.sent()] == [request(**extra)] * 2
    success, failure = [r[3] for r in journal() if r[0] == "system_log"]
    sent = list(request(investor_key=None).items())
    assert list(success.items()) == [("status", "success"), ("order_id", "1001")] + sent + [
        ("reason", "because")
    ]
    assert list(failure)[:2] == ["status", "reason"] and failure["status"] == "fail"
    assert list(failure.items())[2:] == sent + [("order_id", "X9")]
    assert failure["reason"].rstrip().endswith("Symbol rb2105 委托失败: 资金不足")


# --- orders that are not sent -------------------------------------------------------------


@pytest.mark.parametrize(
    "price, shown", [(float("nan"), "nan"), (float("inf"), "inf"), (-math.inf, "-inf")]
)
@pytest.mark.parametrize("tolerated", [False, True])
def test_non_finite_price(futures, journal, price, shown, tolerated):
    api = futures.connect(ignore_order_exception=tolerated)
    text = "委托失败: 价格输入格式错误 " + shown
    if tolerated:
        assert api.order("rb2105", 2, price) is None
        assert journal() == [("user_log", "ERROR", text, None)]
    else:
        with pytest.raises(OrderException) as caught:
            api.order("rb2105", 2, price)
        assert str(caught.value) == text and journal() == []
    assert futures.sent() == []


@pytest.mark.parametrize("amount", [0, 0.0, 0.5, -0.99])
@pytest.mark.parametrize("options", [{}, {"dry_run": True}])
def test_less_than_one_lot_only_warns(futures, journal, amount, options):
    api = futures.connect()
    assert api.order("rb2105", amount, 3500, **options) is None
    assert journal() == [("user_log", "WARNING", "Symbol rb2105 委托失败: 委托数量不能为0", None)]
    assert futures.sent() == []


def test_policy_that_varies_the_amount_to_zero(futures, journal):
    api = futures.connect(order_policy=Policy(0, 3500))
    assert api.order("rb2105", 2, 3500) is None
    assert journal()[0][1:] == ("WARNING", "Symbol rb2105 委托失败: 委托数量不能为0", None)


def _raise(*args):
    raise LookupError("no such instrument")


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda a: a.order("rb2105", 2, "3500"), TypeError),
        (lambda a: a.order("rb2105", "2", 3500), TypeError),
        (lambda a: a.order(2105, 2, 3500), AttributeError),
        (lambda a: a.order("rb2105", float("nan")), ValueError),
        (lambda a: (setattr(a, "order_policy", _raise), a.order("rb2105", 2))[1], LookupError),
    ],
)
@pytest.mark.parametrize("tolerated", [False, True])
def test_errors_before_sending_pass_through(futures, journal, call, error, tolerated):
    api = futures.connect(ignore_order_exception=tolerated)
    with pytest.raises(error):
        call(api)
    assert futures.sent() == [] and journal() == []


def test_failing_instrument_lookup_passes_through(futures, journal, monkeypatch):
    monkeypatch.setattr(futures_trading, "get_security_info", _raise)
    api = futures.connect(ignore_order_exception=True)
    with pytest.raises(LookupError, match="no such instrument"):
        api.order("rb2105", 2, 3500)
    assert futures.sent() == [] and journal() == []


# --- rejected and failed orders --------------------------------------------------------------


def _drop(gateway):
    def answer(request):
        gateway.drop()
        return []

    return answer


@pytest.mark.parametrize(
    "reply, text, inner",
    [
        (
            lambda g: Part({}, error_code=1, error_text="资金不足".encode()),
            "Symbol rb2105 委托失败: 资金不足",
            "OrderException: Symbol rb2105 委托失败: 资金不足",
        ),
        (
            lambda g: Part({}, error_code=1),
            "Symbol rb2105 委托失败: 参数输入有误",
            "OrderException: Symbol rb2105 委托失败: 参数输入有误",
        ),
        (lambda g: Part({"result": 1}), "Symbol rb2105 委托失败: 'order'", "KeyError: 'order'"),
        (
            lambda g: Part({"order": None}),
            "Symbol rb2105 委托失败: 'NoneType' object has no attribute 'get'",
            "AttributeError",
        ),
        (_drop, "Symbol rb2105 委托失败: 服务端连接断开。", "RuntimeError: 服务端连接断开。"),
    ],
)
def test_rejected_order_raises(futures, journal, reply, text, inner):
    futures.script("insert_order", reply(futures.gateway))
    api = futures.connect()
    with pytest.raises(OrderException) as caught:
        call_within(api.order, "rb2105", 2, 3500)
    assert str(caught.value) == text
    ((log, level, tag, extra),) = journal()
    assert (log, level, tag) == ("system_log", "ERROR", "order_fail")
    assert list(extra)[:3] == ["status", "reason", "limit_price"] and extra["status"] == "fail"
    assert inner in extra["reason"].rstrip().splitlines()[-1]
    assert {k: v for k, v in extra.items() if k not in ("status", "reason")} == request(
        investor_key=None
    )


@pytest.mark.parametrize(
    "reply, lines",
    [
        (
            lambda g: Part({}, error_code=1, error_text="资金不足".encode()),
            [("user_log", "ERROR", "Symbol rb2105 委托失败: 资金不足")],
        ),
        (
            lambda g: Part({"result": 1}),
            [
                ("system_log", "ERROR", "order_fail"),
                ("user_log", "ERROR", "Symbol rb2105 委托失败: 'order'"),
            ],
        ),
        (
            _drop,
            [
                ("system_log", "ERROR", "order_fail"),
                ("user_log", "ERROR", "Symbol rb2105 委托失败: 服务端连接断开。"),
            ],
        ),
    ],
)
def test_tolerated_failure_returns_none(futures, journal, reply, lines):
    futures.script("insert_order", reply(futures.gateway))
    api = futures.connect(ignore_order_exception=True)
    assert call_within(api.order, "rb2105", 2, 3500) is None
    assert [r[:3] for r in journal()] == lines


@pytest.mark.parametrize("tolerated", [False, True])
@pytest.mark.parametrize("error", [TradeException("x"), ValueError("y")])
def test_only_order_errors_are_tolerated(futures, tolerated, error):
    api = futures.connect(ignore_order_exception=tolerated)
    with pytest.raises(type(error)) as caught:
        api._handle_exception(error)
    assert caught.value is error


class FailingLog(object):
    """A user log whose info line raises `error`; other lines are kept."""

    def __init__(self, error):
        self.error_raised, self.lines = error, []

    def info(self, text):
        raise self.error_raised

    def error(self, text):
        self.lines.append(text)

    warn = error


@pytest.mark.parametrize("tolerated", [False, True])
def test_failing_log_line_fails_the_order(futures, journal, monkeypatch, tolerated):
    log = FailingLog(OSError("disk full"))
    monkeypatch.setattr(futures_trading, "user_log", log)
    futures.script("insert_order", ACCEPTED)
    api = futures.connect(ignore_order_exception=tolerated)
    if tolerated:
        assert call_within(api.order, "rb2105", 2, 3500) is None
        assert log.lines == ["Symbol rb2105 委托失败: disk full"]
    else:
        with pytest.raises(OrderException, match="^Symbol rb2105 委托失败: disk full$"):
            call_within(api.order, "rb2105", 2, 3500)
    assert [r[2] for r in journal()] == ["order_fail"]


@pytest.mark.parametrize("tolerated", [False, True])
def test_interrupt_passes_through_without_record(futures, journal, monkeypatch, tolerated):
    monkeypatch.setattr(futures_trading, "user_log", FailingLog(KeyboardInterrupt()))
    futures.script("insert_order", ACCEPTED)
    api = futures.connect(ignore_order_exception=tolerated)
    with pytest.raises(KeyboardInterrupt):
        call_within(api.order, "rb2105", 2, 3500)
    assert journal() == []
