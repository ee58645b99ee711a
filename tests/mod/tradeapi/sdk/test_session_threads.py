"""Both sessions under threads and signals, each case in fresh child processes: many threads
making the first requests of a process, and Ctrl-C or an exception sent to a thread while a
request waits."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

from gateway_server import FakeGateway, Part
from lumora_server import LumoraServer

TESTS = os.path.dirname(sys.modules[FakeGateway.__module__].__file__)
PROCESSES = int(os.environ.get("CHILDREN", 200))
THREADS = 8
PARALLEL = 8
CHILD_TIMEOUT = 60

PRELUDE = """\
import json, os, sys, threading, time
sys.path.insert(0, %(tests)r)
PORT = %(port)d
THREADS = %(threads)d
"""

# Each child's threads start their first request together; each prints its context id and
# what it received. A thread still waiting at the end is reported as such.
FIRST_REQUESTS = PRELUDE + """\
results = {}
start = threading.Barrier(THREADS)

def run(n):
    start.wait()
    try:
        results[n] = call(n)
    except BaseException as exc:
        results[n] = ["error", repr(exc)]

threads = [threading.Thread(target=run, args=(n,), daemon=True) for n in range(THREADS)]
for t in threads:
    t.start()
deadline = time.monotonic() + 15
for t in threads:
    t.join(max(0.0, deadline - time.monotonic()))
print(json.dumps({str(n): results.get(n, ["waiting"]) for n in range(THREADS)}))
sys.stdout.flush()
os._exit(0)
"""

SHAPES = {
    "gateway session": """\
from corvane.mod.tradeapi.sdk.session import GatewaySession
s = GatewaySession("127.0.0.1", PORT)
s.protocol_comfirm(); s.protocol_auth(); s.client_auth(); s.client_login("1", "2")

def call(n):
    parts = list(s.request_json({"method_name": "rows"}, {"n": n}, stream=True))
    return [parts[0][0].context_id, [value for _, value in parts]]
""",
    "gateway client": """\
from corvane.mod.tradeapi.sdk import stock_client as sc
from corvane.mod.zelmo.utils import paths
real = sc.GatewaySession
sc.GatewaySession = lambda ip, port, **kw: real(ip, PORT, **kw)
paths.User.user_id = "10001"
client = sc.GatewayClient("A-1")

def call(n):
    parts = list(client.call_rpc_json("rpc.stock", "rows", {"n": n}, stream=True))
    return [parts[0][0].context_id, [value for _, value in parts]]
""",
    "desktop client": """\
from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession
s = LumoraSession("127.0.0.1", PORT)

def call(n):
    reply = s.request_json({"ReqType": 1, "params": n})
    return [reply["id"], reply["result"]]
""",
}


def run_children(code, count, parallel=PARALLEL, timeout=CHILD_TIMEOUT, env=None):
    """Runs `code` in `count` fresh interpreters, `parallel` at a time; returns their
    (returncode, stdout, stderr). A child that outlives `timeout` is killed and fails, the
    others still running being killed too."""
    results, running, left = [], [], count
    full_env = dict(os.environ, **(env or {}))
    try:
        while left or running:
            while left and len(running) < parallel:
                proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=full_env,
                                        cwd="/")
                running.append((proc, time.monotonic()))
                left -= 1
            for proc, started in list(running):
                try:
                    out, err = proc.communicate(
                        timeout=max(0.01, started + timeout - time.monotonic()))
                except subprocess.TimeoutExpired:
                    if time.monotonic() < started + timeout:
                        continue
                    running.remove((proc, started))
                    proc.kill()
                    out, err = proc.communicate()
                    raise AssertionError("a child hung:\n" + err[-3000:])
                running.remove((proc, started))
                results.append((proc.returncode, out, err))
                break
    finally:
        # Once one child fails the test, the others still running end with it.
        for proc, _ in running:
            proc.kill()
            proc.communicate()
    return results


@pytest.fixture
def rows_gateway():
    gateway = FakeGateway().start()
    gateway.script("rows", lambda request: [Part([request.value["n"], i]) for i in range(3)])
    yield gateway
    gateway.close()


@pytest.fixture
def echo_desktop():
    server = LumoraServer().start()
    server.on(1, lambda request: server.reply(request, result=request["params"]))
    yield server
    server.close()


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_first_requests_of_a_process_get_unique_ids_and_their_own_replies(
        shape, rows_gateway, echo_desktop, tmp_path):
    port = echo_desktop.port if shape == "desktop client" else rows_gateway.port
    code = (PRELUDE % {"tests": TESTS, "port": port, "threads": THREADS} + SHAPES[shape] +
            FIRST_REQUESTS[len(PRELUDE):])
    bad = []
    for returncode, out, err in run_children(code, PROCESSES, env={"HOME": str(tmp_path)}):
        assert returncode == 0, err[-3000:]
        got = json.loads(out.strip().splitlines()[-1])
        ids = [got[str(n)][0] for n in range(THREADS)]
        if shape == "desktop client":
            expected = [[ids[n], n] for n in range(THREADS)]
        else:
            expected = [[ids[n], [[n, 0], [n, 1], [n, 2]]] for n in range(THREADS)]
        if [got[str(n)] for n in range(THREADS)] != expected or len(set(ids)) != THREADS:
            bad.append(got)
    assert bad == []


# A request waits for a reply that never comes, in the main thread (interrupted by SIGINT) or
# in a thread (interrupted by an exception sent to it); the child reports how long the
# interruption took, then answers the interrupted request late and makes one more request.
INTERRUPT = """\
import ctypes, json, os, signal, sys, threading, time
sys.path.insert(0, %(tests)r)
WAIT, HOW = %(wait)r, %(how)r
# Ctrl-C as at a terminal, even where the tests run in the background with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Stop(Exception):
    pass

if WAIT == "desktop queued":
    from lumora_server import LumoraServer
    from corvane.mod.tradeapi.sdk.lumora_session import LumoraSession
    server = LumoraServer().start()
    server.on(1, lambda request: None)
    server.on(2, lambda request: server.reply(request, result="ok"))
    s = LumoraSession("127.0.0.1", server.port)
    # Another thread's request holds the session's turn, waiting for its reply.
    holder = threading.Thread(target=s.request_json, args=({"ReqType": 1},), daemon=True)
    holder.start()
    server.wait_requests(1)

    def wait():
        s.request_json({"ReqType": 2})

    def waiting():
        return True

    def after():
        server.send({"id": "6", "result": "late"})
        holder.join(5)
        return {"next": s.request_json({"ReqType": 2}), "requests": len(server.received),
                "holder": holder.is_alive()}
else:
    from gateway_server import FakeGateway, Part
    from corvane.mod.tradeapi.sdk.session import GatewaySession
    gateway = FakeGateway(compress=1, encryption=3).start()
    gateway.script("open", Part([0], is_last=False))
    gateway.script("one", Part({"ok": 1}))
    s = GatewaySession("127.0.0.1", gateway.port)
    s.protocol_comfirm(); s.protocol_auth(); s.client_auth(); s.client_login("1", "2")

    def wait():
        if WAIT == "request":
            s.request_json({"method_name": "silent"}, {})
        else:
            seq = s.request_json({"method_name": "open"}, {}, stream=True)
            next(seq)
            next(seq)

    def waiting():
        gateway.wait_for(lambda g: len(g.requests) == 1)
        return True

    def after():
        # Late parts of the interrupted request are dropped: nothing stays behind.
        gateway.reply(gateway.requests[0].meta.context_id, Part([1], is_last=False))
        gateway.reply(gateway.requests[0].meta.context_id, Part([2], is_last=True))
        got = s.request_json({"method_name": "one"}, {})[1]
        return {"next": got, "cache": sorted(s._response_cache), "queued": s._queue.qsize()}

box = {}

def interrupt(target):
    waiting()
    time.sleep(0.3)
    box["sent"] = time.monotonic()
    if HOW == "sigint":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(target), ctypes.py_object(Stop))

def run():
    try:
        wait()
        box["ended"] = "returned"
    except (KeyboardInterrupt, Stop) as exc:
        box["ended"] = type(exc).__name__
    box["at"] = time.monotonic()

if HOW == "sigint":
    threading.Thread(target=interrupt, args=(None,), daemon=True).start()
    run()
else:
    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    interrupt(worker.ident)
    worker.join(10)
out = {"ended": box.get("ended"), "latency": box["at"] - box["sent"]}
out.update(after())
print(json.dumps(out))
sys.stdout.flush()
os._exit(0)
"""


@pytest.mark.parametrize("how", ["sigint", "async"])
@pytest.mark.parametrize("wait", ["request", "next", "desktop queued"])
def test_an_interrupted_wait_ends_at_once_and_leaves_nothing(wait, how, tmp_path):
    code = INTERRUPT % {"tests": TESTS, "wait": wait, "how": how}
    latencies = []
    for returncode, out, err in run_children(code, 3, parallel=3, timeout=30,
                                             env={"HOME": str(tmp_path)}):
        assert returncode == 0, err[-3000:]
        got = json.loads(out.strip().splitlines()[-1])
        latencies.append(got.pop("latency"))
        assert got.pop("ended") == ("KeyboardInterrupt" if how == "sigint" else "Stop")
        if wait == "desktop queued":
            # The interrupted request never reached the peer; the session goes on.
            assert got == {"next": {"id": "8", "result": "ok"}, "requests": 2, "holder": False}
        else:
            assert got == {"next": {"ok": 1}, "cache": [], "queued": 0}
    assert max(latencies) < 1.0, latencies
