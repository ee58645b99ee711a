import logging
import sys
import time

import pytest

import corvane.mod.zelmo.utils.cache_decorators as cd


class Recorder(object):
    """A logger that keeps its warnings."""

    def __init__(self):
        self.warnings = []

    def warn(self, text):
        self.warnings.append(text)


@pytest.fixture
def sleeps(monkeypatch):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


@pytest.fixture
def clock(monkeypatch):
    """A settable wall clock: set `clock.now` before a read."""

    class Clock(object):
        now = 0.0

    monkeypatch.setattr(time, "time", lambda: Clock.now)
    return Clock


def failing(outcomes):
    """A function that plays `outcomes` in turn: exceptions are raised, values returned."""
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        out = outcomes[min(len(calls), len(outcomes)) - 1]
        if isinstance(out, BaseException):
            raise out
        return out

    f.calls = calls
    return f


# ---- retry --------------------------------------------------------------------------------

BOOM = ValueError("boom")


@pytest.mark.parametrize(
    "settings, outcomes, calls, warnings, slept, result",
    [
        ({}, [BOOM], 1, [], [], BOOM),
        ({"tries": 0}, [BOOM], 1, [], [], BOOM),
        ({"tries": -2}, [BOOM], 1, [], [], BOOM),
        (
            {"tries": 3, "delay": 2, "backoff": 3},
            [BOOM],
            3,
            ["boom, Retrying in 2 seconds...", "boom, Retrying in 6 seconds..."],
            [2, 6],
            BOOM,
        ),
        (
            {"tries": 3, "delay": 0.5, "backoff": 2},
            [BOOM],
            3,
            ["boom, Retrying in 0 seconds...", "boom, Retrying in 1 seconds..."],
            [0.5, 1.0],
            BOOM,
        ),
        ({"tries": 3}, [BOOM, "ok"], 2, ["boom, Retrying in 1 seconds..."], [1], "ok"),
        # int() of the delay: an int subclass is written as its number.
        ({"tries": 2, "delay": True}, [BOOM], 2, ["boom, Retrying in 1 seconds..."], [True], BOOM),
        ({"tries": 3, "except_check": KeyError}, [BOOM], 1, [], [], BOOM),
        (
            {"tries": 4, "except_check": (KeyError, ValueError)},
            [KeyError("k"), BOOM, "ok"],
            3,
            ["'k', Retrying in 1 seconds...", "boom, Retrying in 1 seconds..."],
            [1, 1],
            "ok",
        ),
        ({"tries": 3}, [KeyboardInterrupt()], 1, [], [], KeyboardInterrupt),
    ],
)
def test_retry(sleeps, settings, outcomes, calls, warnings, slept, result):
    logger = Recorder()
    f = failing(outcomes)
    wrapped = cd.retry(logger=logger, **settings)(f)
    if isinstance(result, str):
        assert wrapped(1, k=2) == result
    else:
        with pytest.raises(result if isinstance(result, type) else type(result)) as info:
            wrapped(1, k=2)
        if isinstance(result, BaseException):
            assert info.value is result
    assert f.calls == [((1,), {"k": 2})] * calls
    assert logger.warnings == warnings
    assert sleeps == slept


def test_retry_warns_and_waits_while_handling_the_error(sleeps):
    seen = []

    class Failing(object):
        def warn(self, text):
            seen.append(sys.exc_info()[1])
            raise RuntimeError("logger down")

    with pytest.raises(RuntimeError) as info:
        cd.retry(tries=2, logger=Failing())(failing([BOOM, 1]))()
    assert seen == [BOOM] and info.value.__context__ is BOOM
    assert sleeps == []

    # Lengthening the wait is part of the handling too.
    with pytest.raises(TypeError) as info:
        cd.retry(tries=2, backoff=None, logger=Recorder())(failing([BOOM, 1]))()
    assert info.value.__context__ is BOOM and sleeps == [1]


def test_retry_warning_takes_the_error_text_before_the_wait(sleeps):
    order = []

    class Noted(ValueError):
        def __str__(self):
            order.append("error")
            return "noted"

    class Delay(float):
        def __int__(self):
            order.append("delay")
            return 4

    logger = Recorder()
    cd.retry(tries=2, delay=Delay(4.5), logger=logger)(failing([Noted(), 1]))()
    assert order == ["error", "delay"]
    assert logger.warnings == ["noted, Retrying in 4 seconds..."]


def test_retry_parameters_by_position(sleeps):
    logger = Recorder()
    f = failing([BOOM, 7])
    assert cd.retry(ValueError, 2, 3, 1, logger)(f)() == 7
    assert sleeps == [3]


@pytest.mark.parametrize(
    "settings, outcomes, calls, warnings, slept",
    [
        ({"except_result": None}, [None], 1, [], []),
        ({"except_result": None, "tries": 3}, [None], 3, ["Retrying in 1 seconds..."] * 2, [1, 1]),
        (
            {"except_result": 0, "tries": 3, "delay": 0.5, "backoff": 2},
            [0, 0, 5],
            3,
            ["Retrying in 0 seconds...", "Retrying in 1 seconds..."],
            [0.5, 1.0],
        ),
        ({"except_result": None, "tries": 2}, ["ok"], 1, [], []),
    ],
)
def test_retry_on_result(sleeps, settings, outcomes, calls, warnings, slept):
    logger = Recorder()
    f = failing(outcomes)
    last = outcomes[min(calls, len(outcomes)) - 1]
    assert cd.retry_on_result(logger=logger, **settings)(f)() == last
    assert len(f.calls) == calls
    assert logger.warnings == warnings
    assert sleeps == slept


def test_retry_on_result_returns_the_shared_except_return(sleeps):
    logger, empty = Recorder(), {}
    f = failing([None])
    question = cd.retry_on_result(
        except_result=None, except_return=empty, tries=2, logger=logger
    )(f)
    got = question("q")
    assert got is empty and len(f.calls) == 2
    assert logger.warnings == ["Retrying in 1 seconds..."] and sleeps == [1]
    got["filled"] = 1
    assert question("q") == {"filled": 1}
    # A single try still replaces a failing result.
    assert cd.retry_on_result(None, "fallback", tries=0)(failing([None]))() == "fallback"


def test_retry_on_result_compares_with_python_equality(sleeps):
    nan = float("nan")
    f = failing([nan])
    # nan != nan even for the same object: the first result is not a failure.
    assert cd.retry_on_result(nan, "x", tries=3, logger=Recorder())(f)() is nan
    assert len(f.calls) == 1


def test_retry_on_result_catches_nothing(sleeps):
    f = failing([BOOM])
    with pytest.raises(ValueError):
        cd.retry_on_result(None, tries=3, logger=Recorder())(f)()
    assert len(f.calls) == 1 and sleeps == []
    with pytest.raises(TypeError):
        cd.retry_on_result()


def test_default_logger_is_the_engine_system_log(sleeps, caplog):
    caplog.set_level(logging.WARNING, logger="zmquant.system_log")
    cd.retry(tries=2)(failing([BOOM, 1]))()
    cd.retry_on_result(None, tries=2)(failing([None]))()
    assert [r.getMessage() for r in caplog.records] == [
        "boom, Retrying in 1 seconds...",
        "Retrying in 1 seconds...",
    ]


@pytest.mark.parametrize(
    "decorator",
    [
        cd.retry(tries=2),
        cd.retry_on_result(None, {}, tries=2),
        cd.global_cache,
        cd.copy_val,
    ],
    ids=["retry", "retry_on_result", "global_cache", "copy_val"],
)
def test_wrappers_bind_as_methods_and_keep_names(decorator):
    class Client(object):
        def question(self, text):
            """Asks the service."""
            return [self, text]

        question = decorator(question)

    client = Client()
    assert client.question("hi") == [client, "hi"]
    assert Client.question.__name__ == "question"
    assert Client.question.__qualname__.endswith("Client.question")
    assert Client.question.__doc__ == "Asks the service."
    assert Client.question.__wrapped__.__name__ == "question"


# ---- descriptors --------------------------------------------------------------------------


def test_module_names_in_definition_order():
    assert [k for k in vars(cd) if not k.startswith("__")] == [
        "retry", "retry_on_result", "lazy_property", "activedictval", "ActiveDescriptor",
        "lazyval", "classlazyval", "ttllazyval", "classttllazyval", "GLOBAL_CACHE",
        "global_cache", "copy_val",
    ]


def counting(result=lambda arg: arg):
    """A one-argument function that records its arguments."""
    seen = []

    def compute(arg):
        seen.append(arg)
        return result(arg)

    compute.seen = seen
    return compute


def test_lazy_property_stores_under_the_function_name():
    calc = counting(lambda self: 42)

    class A(object):
        value = cd.lazy_property(calc)
        alias = cd.lazy_property(calc)

    calc.__name__ = "value"
    a = A()
    assert (a.value, a.value) == (42, 42)
    assert calc.seen == [a] and a.__dict__ == {"value": 42}
    # Bound to another name, the stored attribute never shadows it.
    b = A()
    assert (b.alias, b.alias) == (42, 42)
    assert calc.seen == [a, b, b] and b.__dict__ == {"value": 42}
    assert cd.lazy_property.__doc__ == "lazy_property for lazy load only once"


def test_lazy_property_store_failures():
    calc = counting(lambda self: 42)
    calc.__name__ = "value"

    class A(object):
        value = cd.lazy_property(calc)

    class Slotted(object):
        __slots__ = ()
        value = A.__dict__["value"]

    # Through the class the function runs with None, and storing on None fails.
    with pytest.raises(AttributeError):
        A.value
    with pytest.raises(AttributeError):
        Slotted().value
    assert calc.seen[0] is None and len(calc.seen) == 2
    # Assigned before the first read, the instance value wins and the function never runs.
    a = A()
    a.value = 1
    assert a.value == 1 and len(calc.seen) == 2


@pytest.mark.parametrize("cls", [cd.lazyval, cd.ttllazyval])
def test_lazyval_is_read_only_and_cached_per_instance(cls):
    calc = counting(lambda self: object())

    class A(object):
        value = cls(calc)

    a, b = A(), A()
    first = a.value
    assert a.value is first and b.value is not first
    assert calc.seen == [a, b]
    with pytest.raises(AttributeError, match=r"^Can't set read-only attribute\.$"):
        a.value = 1
    assert a.value is first
    assert isinstance(A.value, cls)
    del A.value[a]
    assert a.value is not first and calc.seen == [a, b, a]
    with pytest.raises(KeyError):
        del A.value[A()]


def test_lazyval_failures():
    class A(object):
        @cd.lazyval
        def value(self):
            self.tries = getattr(self, "tries", 0) + 1
            if self.tries == 1:
                raise RuntimeError("first")
            return self.tries

    class Slotted(object):
        __slots__ = ()
        value = A.__dict__["value"]

    a = A()
    with pytest.raises(RuntimeError):
        a.value
    assert a.value == 2  # nothing was stored by the failed read
    with pytest.raises(TypeError):
        Slotted().value  # no weak references


@pytest.mark.parametrize("cls", [cd.classlazyval, cd.classttllazyval])
def test_class_variants_compute_once_per_class(cls, clock):
    calc = counting(lambda klass: klass.__name__)

    class Base(object):
        name = cls(calc)

    class Sub(Base):
        pass

    assert (Base.name, Base().name, Base().name) == ("Base", "Base", "Base")
    assert Sub().name == "Sub" and Sub.name == "Sub"
    assert calc.seen == [Base, Sub]
    with pytest.raises(AttributeError, match="read-only"):
        Base().name = "x"


@pytest.mark.parametrize(
    "make, reads, computed_at",
    [
        (lambda f: cd.ttllazyval(10)(f), [0, 10, 10.5, 20, 20.6], [0, 10.5, 20.6]),
        (lambda f: cd.ttllazyval(None)(f), [0, 1e9], [0]),
        (lambda f: cd.ttllazyval(0)(f), [0, 1e9], [0]),
        (cd.ttllazyval, [0, 1e9], [0]),
        (lambda f: cd.ttllazyval(10)(f), [100, 50, 20], [100]),  # clock set back
    ],
    ids=["ttl10", "none", "zero", "bare", "clock-back"],
)
def test_ttllazyval_expiry(clock, make, reads, computed_at):
    stamps = []

    class A(object):
        @make
        def value(self):
            stamps.append(clock.now)
            return clock.now

    a = A()
    for t in reads:
        clock.now = t
        a.value
    assert stamps == computed_at
    assert A.value._cache[a] == (computed_at[-1], computed_at[-1])


def test_ttllazyval_reads_the_clock_on_every_read_before_computing(monkeypatch):
    reads = []

    def wall_clock():
        reads.append(len(reads) * 100.0)
        return reads[-1]

    monkeypatch.setattr(time, "time", wall_clock)

    class A(object):
        @cd.ttllazyval(10)
        def value(self):
            time.time()  # the clock moves on while computing
            return "v"

    a = A()
    assert (a.value, a.value) == ("v", "v")
    # read 1 at 0, computing at 100, read 2 at 200: 200 - 0 > 10, computed again at 300
    assert reads == [0.0, 100.0, 200.0, 300.0]
    assert A.value._cache[a] == ("v", 200.0)


def test_ttllazyval_settings():
    f = counting()
    assert cd.ttllazyval(28800)(f).ttl == 28800
    bare = cd.ttllazyval(f)
    assert bare.ttl is None and bare._get is f
    made = cd.ttllazyval(5)
    assert made(f) is made


def test_activedictval_proxy_is_live():
    calc = counting(lambda self: self.mapping)

    class Source(object):
        def __init__(self):
            self.mapping = {"a": 1}

        view = cd.activedictval(calc)

    src = Source()
    proxy, other = src.view, src.view
    assert proxy is not other and calc.seen == []
    src.mapping = {"a": 2, "b": 3}
    assert proxy.get("a") == 2 and proxy["b"] == 3 and proxy.b == 3
    assert sorted(proxy.keys()) == ["a", "b"]
    assert proxy.missing is None
    assert isinstance(proxy, dict)
    with pytest.raises(KeyError):
        proxy["missing"]
    # Placed on a class, the proxy reads as the current mapping.
    Source.current = proxy
    assert Source().current == {"a": 2, "b": 3}


# ---- global cache and copies --------------------------------------------------------------


@pytest.fixture
def global_cache():
    cd.GLOBAL_CACHE.clear()
    yield cd.GLOBAL_CACHE
    cd.GLOBAL_CACHE.clear()


def test_global_cache_hits_and_keys(global_cache):
    calc = counting(lambda args: [args])

    @cd.global_cache
    def lookup(*args, **kwargs):
        return calc((args, kwargs))

    first = lookup(1, [2], b=3)
    assert lookup(1, [2], b=3) is first
    assert lookup(1, [2], b=3) is global_cache["lookup-(1, [2])-{'b': 3}"]
    assert len(calc.seen) == 1
    lookup(1, b=[2])  # the same value by keyword is another key
    lookup(b=3, a=1)
    lookup(a=1, b=3)  # keyword order matters
    assert len(calc.seen) == 4
    assert type(global_cache).__name__ == "LRUCache" and global_cache.maxsize == 128


def test_global_cache_evicts_the_least_recently_used(global_cache):
    calls = []

    @cd.global_cache
    def square(x):
        calls.append(x)
        return None if x == "none" else x * x

    square(-1)
    square(-2)
    for i in range(126):
        square(i)
    square(-1)  # a hit makes -1 the most recently used
    square("none")
    square("none")
    square(1000)
    assert calls.count("none") == 1  # None is served like any value
    del calls[:]
    square(-1)
    square(-2)
    assert calls == [-2]


def test_global_cache_shares_entries_between_same_named_functions(global_cache):
    def make(result):
        def fetch(x):
            return result

        return cd.global_cache(fetch)

    assert make("first")([1, 2]) == "first"
    assert make("second")([1, 2]) == "first"


def test_global_cache_stores_nothing_on_error(global_cache):
    f = failing([BOOM, "ok"])
    wrapped = cd.global_cache(f)
    with pytest.raises(ValueError):
        wrapped(1)
    assert len(global_cache) == 0
    assert wrapped(1) == "ok" and len(f.calls) == 2


def test_copy_val_hands_out_shallow_copies():
    inner = [object()]
    kept = [inner, 1]
    get = cd.copy_val(lambda: kept)
    got = get()
    assert got == kept and got is not kept and got[0] is inner
    got.append(2)
    assert kept == [inner, 1]
    text = "same"
    assert cd.copy_val(lambda: text)() is text
