import itertools
import logging
import threading
import time

import pytest

from corvane.mod.tradeapi.api import stock_trading
from corvane.mod.tradeapi.sdk.lumora_client import LumoraClient
from corvane.mod.zelmo.utils import ratelimit

ACCOUNTS = [
    {"AccountID": "A1", "TradeType": "0", "fund_token": "T0"},
    {"AccountID": "A1", "TradeType": "2", "fund_token": "T2"},
    {"AccountID": "B2", "TradeType": "0", "fund_token": "TB"},
]

_epochs = itertools.count(1)


class FakeClock(object):
    """The rate limiter's clock and sleep: time moves only when a test (or a sleep) moves it.
    Each test starts far beyond the last, so no budget carries over between tests."""

    def __init__(self):
        self.now = next(_epochs) * 1e6
        self.slept = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


@pytest.fixture(autouse=True)
def clock(monkeypatch):
    c = FakeClock()
    monkeypatch.setattr(ratelimit, "now", c)
    monkeypatch.setattr(ratelimit, "sleep", c.sleep)
    return c


class Desk(object):
    """The fake desktop client with the account list and a scripting shorthand."""

    def __init__(self, server):
        self.server = server
        self.accounts = list(ACCOUNTS)
        server.on(594177, lambda req: server.reply(req, result={"Accounts": self.accounts}))

    def answer(self, req_type, **fields):
        """Every request of `req_type` gets a reply with these fields."""
        self.server.on(req_type, lambda req: self.server.reply(req, **fields))

    def rows(self, req_type, rows):
        self.answer(req_type, result={"Array": rows})

    def requests(self, req_type=None):
        return [r for r in self.server.received if req_type is None or r.get("ReqType") == req_type]

    def push(self, body):
        self.server.push(body)


@pytest.fixture
def desk(lumora_server):
    """The process-wide desktop-client connection points at the fake desktop client for the
    test; it is closed (with its push threads) afterwards."""
    before = set(threading.enumerate())
    client = LumoraClient("127.0.0.1", lumora_server.port)
    stock_trading.TraderRPC._instance = client
    try:
        yield Desk(lumora_server)
    finally:
        stock_trading.TraderRPC._instance = None
        client.close()
        client.session._recv_d.join(timeout=5)
        deadline = time.monotonic() + 5
        while any(not t.daemon for t in set(threading.enumerate()) - before):
            assert time.monotonic() < deadline, threading.enumerate()
            time.sleep(0.01)


class Scripted(object):
    """A stand-in client for reply shapes the desktop client's id matching never lets through
    (a reply without an id)."""

    def __init__(self, *replies):
        self.replies = list(replies)
        self.sent = []

    def call_rpc_json(self, args):
        self.sent.append(args)
        return self.replies.pop(0)


@pytest.fixture
def scripted(monkeypatch):
    def make(*replies):
        client = Scripted(*replies)
        monkeypatch.setattr(stock_trading.TraderRPC, "_instance", client)
        return client

    return make


@pytest.fixture
def logs(caplog):
    """The system log's records of level info and above, as (level, message, extra)."""
    caplog.set_level(logging.INFO, logger="corvane.system_log")

    def read():
        return [
            (r.levelname, r.getMessage(), r.extra)
            for r in caplog.records
            if r.name == "corvane.system_log" and r.levelno >= logging.INFO
        ]

    return read


class Futures(object):
    """A futures account logged in at the loopback gateway of `futures_site`, with shorthands
    for scripting the gateway and reading what it was sent."""

    def __init__(self, site):
        self.site = site
        self.gateway = site.gateway

    def connect(self, **kwargs):
        from corvane.mod.tradeapi.api.futures_trading import FuturesTrading
        from gateway_server import call_within

        api = call_within(FuturesTrading, "AB Futures", "8800001", "abc123", **kwargs)
        self.site._clients.append(api._trader_rpc)
        return api

    def script(self, method, *parts):
        self.gateway.script(method, *parts)

    def sent(self, method=None):
        """The trading calls the gateway received (login excluded), as (method, arguments)."""
        return [
            (r.meta.method_name, r.value)
            for r in self.gateway.requests
            if r.meta.service_name == "rpc.trader.futures" and method in (None, r.meta.method_name)
        ]


@pytest.fixture
def futures(futures_site):
    return Futures(futures_site)


@pytest.fixture
def journal(caplog):
    """Records of the system and user logs, info and above, as (log, level, message, extra);
    the login line is left out."""
    caplog.set_level(logging.INFO, logger="corvane")

    def read():
        return [
            (r.name.split(".")[-1], r.levelname, r.getMessage(), r.extra)
            for r in caplog.records
            if r.name in ("corvane.system_log", "corvane.user_log")
            and r.levelno >= logging.INFO
            and not r.getMessage().startswith("登录券商")
        ]

    return read
