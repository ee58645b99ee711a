"""Random mutations of real portfolio states through `Portfolio.set_state`. Run by hand (see
README.md):

    .venv/bin/python fuzz/fuzz_portfolio_state.py [--runs N] [--seed S] [--timeout SECONDS]

Each input is a state that `get_state` wrote, changed at one to four places of its JSON tree
under the account's state (a node replaced by an atom or by another node, a key renamed or
dropped, a tag renamed, a reference moved, a node wrapped in a set, tuple or frozenset); or,
for three inputs in eight, the account's state made of random nodes in the tagged forms the
decoder reads; or, for one in eight, a state changed at a few bytes of its text. A finding
is: an error other than `ValueError "portfolio state refused: ..."` (for text the host's json
cannot read, json's own error; for a byte changed in the top level's keys, the portfolio's
lookups' errors), a crash, an input still being read after the time-out (the process exits
with the traceback; the input is in `--last`), memory past the limit, or a change of the
engine's enumerations, module globals or pytz's table of a zone's offsets.
"""

import argparse
import base64
import collections
import copy
import datetime
import decimal
import enum
import faulthandler
import json
import random
import resource
import sys
import time
import zoneinfo

import numpy as np
import pandas as pd
import pytz

import zmquant.const
from corvane.mod.stock.portfolio import Portfolio
from corvane.mod.stock.utils import const
from zmquant.const import DEFAULT_ACCOUNT_TYPE, ORDER_STATUS, ORDER_TYPE, POSITION_EFFECT, SIDE


class Recording(object):
    def __init__(self, state=None):
        self.state = state

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.state = state


def portfolio(account):
    return Portfolio(datetime.date(2021, 1, 4), 1.0, 1000, {"STOCK": account},
                     register_event=False)


def holding(i):
    return {"order_book_id": "00000%d.SZ" % i, "quantity": 100 * i, "avg_price": 10.5 + i,
            "non_closable": 0, "frozen": i, "transaction_cost": 5.0, "prev_close": 10.1,
            "max_profit_rate": float("nan"),
            "positions_days": datetime.datetime(2020, 7, i + 1, 9, 31)}


def seed_values():
    """Account states of the kinds the accounts write, and every value kind the decoder
    reads, shared as the encoder shares them."""
    shared = frozenset([SIDE.SELL, 1])
    stamp = pd.Timestamp("2021-01-04 09:31", tz="Asia/Shanghai")
    yield {"positions": {"00000%d.SZ" % i: holding(i) for i in range(1, 4)},
           "frozen_cash": 12.5, "total_cash": 1e6, "backward_trade_set": [],
           "dividend_receivable": {"000001.SZ": {"quantity": 100, "dividend_per_share": 0.1,
                                                 "payable_date": 20200712}}}
    yield {"sides": [SIDE.BUY, SIDE.SELL, SIDE.BUY], "status": ORDER_STATUS.ACTIVE,
           "type": ORDER_TYPE.LIMIT, "effects": (POSITION_EFFECT.CLOSE_TODAY,
                                                 const.POSITION_EFFECT.OPEN),
           "account": DEFAULT_ACCOUNT_TYPE.OPTION, "set": {SIDE.BUY, 1, "a"},
           "frozen": shared, "again": shared, "nested": frozenset([shared, (2, "b")])}
    yield {"dates": [datetime.date(2021, 1, 4), datetime.datetime(2021, 1, 4, 9, 31, 5, 123),
                     datetime.datetime(2021, 1, 4, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
                     datetime.datetime(2021, 1, 4, tzinfo=datetime.timezone(
                         datetime.timedelta(hours=8), "CST")),
                     datetime.time(9, 30, 1, 5, tzinfo=datetime.timezone.utc)],
           "spans": [datetime.timedelta(-1, 5, 7), decimal.Decimal("-1.25")],
           "stamps": [stamp, stamp, pd.Timestamp("2021-01-04", tz=pytz.utc),
                      pd.Timestamp("2021-01-04 09:31:00.123456789"),
                      pytz.timezone("Asia/Shanghai").localize(datetime.datetime(2021, 1, 4))],
           "numbers": [np.float64(1.5), np.float32(0.1), np.float16(2), np.longdouble(1.1),
                       np.int64(-3), np.int8(1), np.uint16(7), np.bool_(True),
                       np.complex64(1j), float("inf"), -0.0, 10 ** 30],
           "\ud800": "\udfff"}


ATOMS = [
    None, True, False, 0, -1, 1, 2 ** 63, -(2 ** 64), 10 ** 4299, 1.5, float("nan"),
    float("inf"), "", "x", "\ud800", "a\udfffb", "\x00", "9" * 4300, "Asia/Shanghai", "UTC",
    "../../etc/passwd", "f8", "<", "|", "O8", "V8", "M8[ns]", "sNaN", "1e999999999", "BUY",
    "AAAAAAAA+D8=", "B+UBBA==", "====", "json://", "json://{", 'json://{"py/id": 0}',
    "json://" + "[" * 3000, "py/id", "py/set", "py/reduce", [], {}, [[[[[]]]]],
    {"py/id": 0}, {"py/id": 3}, {"py/id": -1}, {"py/id": 10 ** 20}, {"py/id": True},
    {"py/set": []}, {"py/tuple": []}, {"py/b64": "AAAA"}, {"py/repr": "os.getcwd()"},
    {"py/mod": "os"}, {"py/type": "builtins.frozenset"}, {"py/function": "pytz._p"},
    {"py/reduce": [{"py/type": "decimal.Decimal"}, {"py/tuple": ["sNaN"]}]},
    {"py/reduce": [{"py/type": "builtins.frozenset"}, {"py/tuple": [[1, 2]]}]},
    {"py/reduce": [{"py/function": "pytz._p"}, {"py/tuple": ["Asia/Shanghai", 28800, 0,
                                                             "CST"]}]},
    {"py/reduce": [{"py/function": "pytz._UTC"}, {"py/tuple": []}]},
    {"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.date"},
                                                  ["B+UBBA=="]]},
]

NAMES = [
    "zmquant.const.SIDE", "zmquant.const.ORDER_STATUS", "datetime.timedelta",
    "datetime.timezone", "decimal.Decimal", "builtins.frozenset", "numpy.dtype",
    "numpy.core.multiarray.scalar", "pandas._libs.tslibs.timestamps._unpickle_timestamp",
    "pytz._UTC", "pytz._p", "zoneinfo.ZoneInfo._unpickle", "datetime.date", "datetime.datetime",
    "datetime.time", "builtins.eval", "os.system", "\ud800", "",
]
TAGS = ["py/tuple", "py/set", "py/b64", "py/b85", "py/id", "py/iterator", "py/object",
        "py/type", "py/reduce", "py/function", "py/mod", "py/repr", "py/state", "py/seq",
        "py/newargs", "__reduce__", "json://1", "json://[", "\udc00", "default_factory"]


def nodes(tree, path=()):
    """(parent, key) of every node below `tree`."""
    items = tree.items() if isinstance(tree, dict) else enumerate(tree)
    for key, value in list(items):
        yield tree, key
        if isinstance(value, (dict, list)):
            yield from nodes(value, path + (key,))


def mutate(rng, account):
    """One change at a random place of the account's JSON tree (itself inside a holder)."""
    holder = {"v": account}
    places = list(nodes(holder))
    parent, key = rng.choice(places)
    value = parent[key]
    kind = rng.randrange(9)
    if kind == 0:
        parent[key] = copy.deepcopy(rng.choice(ATOMS))
    elif kind == 1:
        other_parent, other_key = rng.choice(places)
        parent[key] = copy.deepcopy(other_parent[other_key])
    elif kind == 2 and isinstance(parent, dict) and parent is not holder:
        new = rng.choice(TAGS + ["x", "\ud800" + str(rng.random())])
        parent[new] = parent.pop(key)
    elif kind == 3 and isinstance(parent, dict) and parent is not holder:
        del parent[key]
    elif kind == 4 and isinstance(value, str):
        parent[key] = rng.choice(NAMES + [value[:-1], value + "\ud800", value.upper()])
    elif kind == 5:
        parent[key] = {"py/id": rng.randrange(-1, 60)}
    elif kind == 6:
        wrap = rng.randrange(3)
        if wrap == 0:
            parent[key] = {"py/set": [value, copy.deepcopy(value)]}
        elif wrap == 1:
            parent[key] = {"py/tuple": [value, {"py/id": rng.randrange(60)}]}
        else:
            parent[key] = {"py/reduce": [{"py/type": "builtins.frozenset"},
                                         {"py/tuple": [[value, {"py/id": rng.randrange(60)}]]}]}
    elif kind == 7 and isinstance(value, list):
        if value and rng.random() < 0.5:
            del value[rng.randrange(len(value))]
        else:
            value.insert(rng.randrange(len(value) + 1), copy.deepcopy(rng.choice(ATOMS)))
    elif kind == 8 and isinstance(value, dict):
        value["json://" + json.dumps(copy.deepcopy(rng.choice(ATOMS)))] = 1
    else:
        parent[key] = copy.deepcopy(rng.choice(ATOMS))
    return holder["v"]


CODES = ["b1", "i1", "i2", "i4", "i8", "u1", "u8", "f2", "f4", "f8", "f16", "c8", "c16", "c32",
         "O8", "V4", "M8[ns]", "U1", "\ud800"]


def b64(rng, size):
    return base64.b64encode(bytes(rng.randrange(256) for _ in range(size))).decode()


def generate(rng, depth=0):
    """A random node in the tagged forms the decoder reads, its arguments random."""
    choice = rng.randrange(12) if depth < 6 else 0
    sub = lambda: generate(rng, depth + 1)  # noqa: E731
    if choice == 0:
        return copy.deepcopy(rng.choice(ATOMS))
    if choice == 1:
        return [sub() for _ in range(rng.randrange(4))]
    if choice == 2:
        return {rng.choice(["a", "b", "\ud800", "json://[1]", "json://x"]): sub()
                for _ in range(rng.randrange(3))}
    if choice == 3:
        return {rng.choice(["py/tuple", "py/set"]): [sub() for _ in range(rng.randrange(4))]}
    if choice == 4:
        return {"py/reduce": [{"py/type": "builtins.frozenset"},
                              {"py/tuple": [[sub() for _ in range(rng.randrange(4))]]}]}
    if choice in (5, 6):
        callee = rng.choice([{"py/type": n} for n in NAMES[:7]] +
                            [{"py/function": n} for n in NAMES[7:12]])
        reduce = [callee, {"py/tuple": [sub() for _ in range(rng.randrange(5))]}]
        if rng.random() < 0.2:
            reduce.append(sub())
        return {"py/reduce": reduce}
    if choice == 7:
        name = rng.choice(NAMES[12:15])
        args = [b64(rng, rng.choice([4, 6, 10, 3]))]
        if rng.random() < 0.5:
            args.append(sub())
        return {"py/object": name, "__reduce__": [{"py/type": name}, args]}
    if choice == 8:
        code = rng.choice(CODES)
        state = [3, rng.choice(["<", ">", "|", "\ud800"]), None, None, None, -1, -1, 0]
        if rng.random() < 0.3:
            state[rng.randrange(8)] = sub()
        dtype = {"py/reduce": [{"py/type": "numpy.dtype"},
                               {"py/tuple": [code, False, True]}, {"py/tuple": state}]}
        return {"py/reduce": [{"py/function": "numpy.core.multiarray.scalar"},
                              {"py/tuple": [dtype, {"py/b64": b64(rng, rng.randrange(17))}]}]}
    if choice == 9:
        return {"py/reduce": [{"py/function": "pytz._p"}, {"py/tuple": [
            rng.choice(["Asia/Shanghai", "UTC", "Etc/GMT+5", "\ud800", "Nope"]),
            rng.choice([28800, 29160, 0, -1, 10 ** 30, 1.5, "x"]),
            rng.choice([0, 3600, 10 ** 30]), rng.choice(["CST", "LMT", "\ud800"])]}]}
    if choice == 10:
        return {"py/reduce": [
            {"py/function": "pandas._libs.tslibs.timestamps._unpickle_timestamp"},
            {"py/tuple": [rng.choice([0, 1609718400 * 10 ** 9, 2 ** 63 - 1, -(2 ** 63),
                                      10 ** 30]), None, sub(), rng.choice([7, 8, 9, 10, 4])]}]}
    return {"py/id": rng.randrange(-1, 40)}


def mutate_bytes(rng, text):
    data = bytearray(text)
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data))
        choice = rng.randrange(3)
        if choice == 0:
            data[at] = rng.randrange(256)
        elif choice == 1:
            del data[at:at + rng.randint(1, 8)]
        else:
            data[at:at] = rng.choice([b"\\ud800", b"[", b"]", b"{", b"9" * 50, b'"', b","])
    return bytes(data)


def snapshot():
    enums = []
    for module in (zmquant.const, const):
        for name, cls in sorted(vars(module).items()):
            if isinstance(cls, type) and issubclass(cls, enum.Enum):
                enums.append((name, [(m, dict(vars(m)), m.name, m.value) for m in cls]))
    return (enums, dict(vars(zmquant.const)), dict(vars(const)),
            dict(pytz.timezone("Asia/Shanghai")._tzinfos))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--timeout", type=float, default=10)
    parser.add_argument("--last", default="/tmp/portfolio-state-last-input")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))

    seeds = [portfolio(Recording(v)).get_state() for v in seed_values()]
    trees = [json.loads(s) for s in seeds]
    before = snapshot()
    outcomes = collections.Counter()
    findings = []
    slowest = (0, 0)
    started = time.time()
    for run in range(args.runs):
        draw = rng.random()
        if draw < 0.125:
            state = mutate_bytes(rng, rng.choice(seeds))
        elif draw < 0.5:
            tree = copy.deepcopy(rng.choice(trees))
            tree["accounts"]["STOCK"] = [generate(rng) for _ in range(rng.randint(1, 4))]
            state = json.dumps(tree).encode()
        else:
            tree = copy.deepcopy(rng.choice(trees))
            account = tree["accounts"]["STOCK"]
            for _ in range(rng.randint(1, 4)):
                account = mutate(rng, account)
            tree["accounts"]["STOCK"] = account
            state = json.dumps(tree).encode()
        with open(args.last, "wb") as f:
            f.write(state)
        try:
            parsed = json.loads(state.decode("utf-8"))
            parse_error = None
        except Exception as e:
            parse_error = type(e)
        # A byte changed in the top level: the portfolio's own steps fail as the host's
        # lookups do (a missing key, an account type the environment does not know).
        shape = parse_error is not None or (
            isinstance(parsed, dict) and {"start_date", "static_unit_net_value", "units",
                                          "accounts"} <= set(parsed)
            and isinstance(parsed["accounts"], dict) and list(parsed["accounts"]) == ["STOCK"])
        faulthandler.dump_traceback_later(args.timeout, exit=True)
        target = Recording("kept")
        begun = time.perf_counter()
        try:
            portfolio(target).set_state(state)
            outcome = "loaded"
        except Exception as e:
            if parse_error is not None and type(e) is parse_error:
                outcome = "not JSON"
            elif not shape and isinstance(e, (KeyError, TypeError, AttributeError)):
                outcome = "top level"
            elif type(e) is ValueError and str(e).startswith("portfolio state refused: "):
                outcome = "refused"
                if target.state != "kept":
                    findings.append(("account changed", state))
            else:
                outcome = "finding"
                findings.append((repr(e)[:300], state))
                print("finding:", repr(e)[:300], state[:300], flush=True)
        finally:
            faulthandler.cancel_dump_traceback_later()
            took = time.perf_counter() - begun
            if took > slowest[0]:
                slowest = (took, len(state))
                with open(args.last + ".slowest", "wb") as f:
                    f.write(state)
        outcomes[outcome] += 1
        if run % 1000 == 999 and snapshot() != before:
            findings.append(("process changed", state))
            print("finding: process changed by", state[:300], flush=True)
            before = snapshot()
    elapsed = time.time() - started
    print("seed %d: %d inputs in %.0f s (%.0f/s), slowest set_state %.3f s (%d bytes), "
          "peak RSS %d MB, %s, %d findings"
          % (args.seed, args.runs, elapsed, args.runs / elapsed, slowest[0], slowest[1],
             resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10, dict(outcomes),
             len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
