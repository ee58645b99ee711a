import copy
import datetime
import pickle

import pytest

from corvane.mod.stock.utils.bar_time import DateTime

MOMENT = datetime.datetime(2021, 1, 4, 9, 30)
TZ = datetime.timezone(datetime.timedelta(hours=8))


@pytest.fixture
def labelled():
    return DateTime(2021, 1, 4, 9, 30, bar_name="open_auction")


def test_is_a_datetime_class_of_its_module():
    assert issubclass(DateTime, datetime.datetime)
    assert DateTime.__module__ == "corvane.mod.stock.utils.bar_time"
    assert DateTime.__qualname__ == "DateTime"


def test_label_is_kept_but_ignored_by_comparison(labelled):
    assert labelled == MOMENT and hash(labelled) == hash(MOMENT)
    assert labelled.bar_name == "open_auction"
    assert DateTime(2021, 1, 4, 9, 30) == labelled
    assert DateTime(2021, 1, 4, 9, 30).bar_name is None
    labelled.bar_name = "close"
    assert labelled.bar_name == "close"


def test_label_only_by_keyword_and_callers_keywords_untouched():
    kwargs = {"year": 2021, "month": 1, "day": 4, "tzinfo": TZ, "bar_name": "x"}
    value = DateTime(**kwargs)
    assert kwargs == {"year": 2021, "month": 1, "day": 4, "tzinfo": TZ, "bar_name": "x"}
    assert value.tzinfo is TZ and value.bar_name == "x"


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((2021, 1, 4, 24), {}, ValueError),
        ((2021, 13, 4), {}, ValueError),
        ((2021, 1, 4), {"minutes": 5}, TypeError),
    ],
)
def test_construction_errors_are_the_base_types(args, kwargs, error):
    with pytest.raises(error):
        DateTime(*args, bar_name="x", **kwargs)


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"minute": 45}, datetime.datetime(2021, 1, 4, 9, 45, tzinfo=TZ)),
        ({"minute": 0}, datetime.datetime(2021, 1, 4, 9, 0, tzinfo=TZ)),
        ({"tzinfo": None}, datetime.datetime(2021, 1, 4, 9, 30)),
        ({}, datetime.datetime(2021, 1, 4, 9, 30, tzinfo=TZ)),
        ({"year": 2020, "day": 5, "microsecond": 7},
         datetime.datetime(2020, 1, 5, 9, 30, 0, 7, tzinfo=TZ)),
    ],
)
def test_replace_keeps_label_and_class(kwargs, expected):
    value = DateTime(2021, 1, 4, 9, 30, tzinfo=TZ, bar_name="open_auction")
    out = value.replace(**kwargs)
    assert out is not value and type(out) is DateTime
    assert out == expected and out.tzinfo == expected.tzinfo
    assert out.bar_name == "open_auction"


def test_replace_positional_and_fold_reset():
    value = DateTime(2021, 1, 4, 9, 30, fold=1, bar_name="b")
    out = value.replace(2022, 2)
    assert out == datetime.datetime(2022, 2, 4, 9, 30) and out.fold == 0 and out.bar_name == "b"
    with pytest.raises(ValueError):
        value.replace(hour=24)


def test_make_dt_with_time_text_and_label():
    out = DateTime.make_dt(datetime.date(2021, 1, 4), "9:30:00", "open_auction")
    assert type(out) is DateTime and out == MOMENT and out.bar_name == "open_auction"
    out = DateTime.make_dt(dt=MOMENT, delta="14:59:58", bar_name="x")
    assert out == datetime.datetime(2021, 1, 4, 14, 59, 58)


def test_make_dt_without_delta_drops_microsecond_and_zone():
    source = datetime.datetime(2021, 1, 4, 9, 30, 15, 999, tzinfo=TZ)
    out = DateTime.make_dt(source)
    assert out == datetime.datetime(2021, 1, 4, 9, 30, 15)
    assert out.tzinfo is None and out.bar_name is None
    # An empty text counts as no delta.
    assert DateTime.make_dt(source, "") == out


@pytest.mark.parametrize(
    "dt, delta, error",
    [
        (MOMENT, "09:30", ValueError),
        (MOMENT, "9:30:00:00", ValueError),
        (MOMENT, "9:3x:00", ValueError),
        (MOMENT, "24:00:00", ValueError),
        (MOMENT, datetime.timedelta(hours=1), AttributeError),
        (datetime.date(2021, 1, 4), None, AttributeError),
    ],
)
def test_make_dt_errors(dt, delta, error):
    with pytest.raises(error):
        DateTime.make_dt(dt, delta)


def test_make_dt_and_replace_on_subclass():
    class Sub(DateTime):
        pass

    made = Sub.make_dt(MOMENT, bar_name="s")
    assert type(made) is Sub and made.bar_name == "s"
    assert type(made.replace(hour=10)) is Sub and made.replace(hour=10).bar_name == "s"


@pytest.mark.parametrize(
    "derive",
    [
        lambda v: v + datetime.timedelta(minutes=1),
        lambda v: v - datetime.timedelta(minutes=1),
        lambda v: copy.copy(v),
        lambda v: copy.deepcopy(v),
        lambda v: pickle.loads(pickle.dumps(v)),
        lambda v: pickle.loads(pickle.dumps(v, protocol=0)),
        lambda v: type(v).now(),
    ],
    ids=["add", "sub", "copy", "deepcopy", "pickle", "pickle0", "now"],
)
def test_base_operations_lose_the_label(labelled, derive):
    out = derive(labelled)
    assert type(out) is DateTime
    assert out.bar_name is None


def test_pickle_and_copy_keep_the_moment(labelled):
    aware = DateTime(2021, 1, 4, 9, 30, 1, 2, tzinfo=TZ, bar_name="x")
    for value in (labelled, aware):
        back = pickle.loads(pickle.dumps(value))
        assert back == value and back.tzinfo == value.tzinfo
        assert copy.deepcopy(value) == value
