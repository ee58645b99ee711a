"""Per-call cost of the futures client's trading-call path (run by hand:
.venv/bin/python bench/bench_futures_client.py).

`call_rpc` (routing keys put before the arguments, handed to the base's `call_rpc_json`) and
`make_return` (a reply pair turned into the result map) of the C++ client, against the same
two methods written in Python on the same base. The base's `call_rpc_json` is replaced by a
stub that answers at once, so only the client's own work is timed; answers are checked equal
before timing. Best of seven rounds, contenders alternating."""

import timeit

from corvane.mod.tradeapi.sdk import futures_client as fc
from corvane.mod.tradeapi.sdk.client import GatewayClient as Base
from corvane.mod.tradeapi.sdk.protogen import meta_schema

META = meta_schema.ResponseMeta(error_code=0, error_text="".encode(), is_last=True)
ARGS = {"symbol": "rb2501", "price": 3521.0, "amount": 2, "side": 1, "position_effect": 0}


def stub(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
    return META, args


class Native(fc.GatewayClient):
    _make_session = lambda self, **kwargs: None  # noqa: E731
    call_rpc_json = stub


class PyClient(Base):
    _make_session = lambda self, **kwargs: None  # noqa: E731
    call_rpc_json = stub
    _default = {}

    def __init__(self):
        self._investor_key, self._channel_key, self._service_type = 123456, "1234", 2**23
        Base.__init__(self, None, None, None, None)

    def make_return(self, meta, result):
        return {
            "success": meta.error_code == 0,
            "msg": meta.error_text.decode("utf-8"),
            "result": result,
        }

    def call_rpc(self, method_name, args=_default, stream=False, service_name="rpc.trader.futures"):
        return self.call_rpc_json(
            service_name,
            method_name,
            {"investor_key": self._investor_key, **args},
            stream=stream,
            channel_key=self._channel_key,
            service_type=self._service_type,
        )


def main():
    native = Native("AB", "8800001", "abc123")
    native._investor_key, native._channel_key, native._service_type = 123456, "1234", 2**23
    contenders = [("C++ client", native), ("Python equivalent", PyClient())]
    work = {
        "call_rpc": lambda c: c.call_rpc("insert_order", ARGS),
        "call_rpc + make_return": lambda c: c.make_return(*c.call_rpc("insert_order", ARGS)),
    }
    for name, fn in work.items():
        answers = [fn(c) for _, c in contenders]
        assert answers[0] == answers[1], (name, answers)
    n = 200000
    for name, fn in work.items():
        best = {label: float("inf") for label, _ in contenders}
        for _ in range(7):
            for label, client in contenders:
                t = timeit.timeit(lambda: fn(client), number=n)
                best[label] = min(best[label], t / n * 1e9)
        row = "  ".join("%s %.0f ns" % (label, ns) for label, ns in best.items())
        print(
            "%-24s %s  (Python / C++ = %.2fx)"
            % (name, row, best["Python equivalent"] / best["C++ client"])
        )


if __name__ == "__main__":
    main()
