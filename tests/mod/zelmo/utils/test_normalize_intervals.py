import datetime

import numpy as np
import pytest

from corvane.mod.zelmo.utils.normalize import get_mon_interval, get_wek_interval, get_yea_interval


def period(first, last, days):
    return (first + " 00:00:00", last + " 23:59:59", days)


@pytest.mark.parametrize(
    "build, dtstr, n, expected",
    [
        (get_wek_interval, "20210103", 3, [
            period("2020-12-14", "2020-12-20", 6),
            period("2020-12-21", "2020-12-27", 6),
            period("2020-12-28", "2021-01-03", 6),
        ]),
        (get_wek_interval, "20210104", 2, [
            period("2020-12-28", "2021-01-03", 6),
            period("2021-01-04", "2021-01-04", 0),
        ]),
        (get_wek_interval, "20210301", 2, [
            period("2021-02-22", "2021-02-28", 6),
            period("2021-03-01", "2021-03-01", 0),
        ]),
        (get_wek_interval, "20210318", 1, [period("2021-03-15", "2021-03-18", 3)]),
        (get_mon_interval, "20210315", 4, [
            period("2020-12-01", "2020-12-31", 30),
            period("2021-01-01", "2021-01-31", 30),
            period("2021-02-01", "2021-02-28", 27),
            period("2021-03-01", "2021-03-15", 14),
        ]),
        (get_yea_interval, "20210315", 3, [
            period("2019-01-01", "2019-12-31", 364),
            period("2020-01-01", "2020-12-31", 365),
            period("2021-01-01", "2021-03-15", 73),
        ]),
        (get_yea_interval, "20201231", 1, [period("2020-01-01", "2020-12-31", 365)]),
        (get_yea_interval, "20210101", 1, [period("2021-01-01", "2021-01-01", 0)]),
        (get_yea_interval, "21000315", 2, [
            period("2099-01-01", "2099-12-31", 364),
            period("2100-01-01", "2100-03-15", 73),
        ]),
    ],
)
def test_periods(build, dtstr, n, expected):
    assert build(dtstr, n) == expected
    assert build(dtstr=dtstr, n=n) == expected


def test_months_over_a_year_end():
    out = get_mon_interval("20210101", 14)
    assert len(out) == 14
    assert out[0] == period("2019-12-01", "2019-12-31", 30)
    assert out[2] == period("2020-02-01", "2020-02-29", 28)
    assert out[4] == period("2020-04-01", "2020-04-30", 29)
    assert out[12] == period("2020-12-01", "2020-12-31", 30)
    assert out[13] == period("2021-01-01", "2021-01-01", 0)
    # Thirteen months back from March reaches the February a year earlier.
    assert get_mon_interval("20210320", 14)[0] == period("2020-02-01", "2020-02-29", 28)


@pytest.mark.parametrize("year, last, days", [(1900, 28, 27), (2000, 29, 28), (2100, 28, 27)])
def test_century_februaries_follow_the_gregorian_rule(year, last, days):
    out = get_mon_interval("%d0315" % year, 2)
    assert out[0] == period("%d-02-01" % year, "%d-02-%02d" % (year, last), days)
    assert out[1] == period("%d-03-01" % year, "%d-03-15" % year, 14)


@pytest.mark.parametrize("year, days", [(1900, 364), (2000, 365), (2099, 364), (2100, 364)])
def test_year_lengths(year, days):
    assert get_yea_interval("%d0315" % (year + 1), 2)[0][2] == days


@pytest.mark.parametrize("build", [get_wek_interval, get_mon_interval, get_yea_interval])
@pytest.mark.parametrize("n", [1, 0, -5, -10**30, np.int64(1), True])
def test_at_least_the_current_period(build, n):
    assert build("20210315", n) == build("20210315", 1)
    assert len(build("20210315", 1)) == 1


@pytest.mark.parametrize("build", [get_wek_interval, get_mon_interval, get_yea_interval])
def test_text_after_the_date_is_ignored(build):
    assert build("20210315 14:30:00", 3) == build("20210315", 3)
    assert build("20210315143000", 3)[-1][1] == "2021-03-15 23:59:59"


@pytest.mark.parametrize("build", [get_wek_interval, get_mon_interval, get_yea_interval])
@pytest.mark.parametrize(
    "dtstr, n, error",
    [
        ("2021-03-15", 2, ValueError),
        ("2021xx15", 2, ValueError),
        (20210315, 2, TypeError),
        (None, 2, TypeError),
        ("20210315", 2.0, TypeError),
        ("20210315", "2", TypeError),
    ],
)
def test_bad_arguments(build, dtstr, n, error):
    with pytest.raises(error):
        build(dtstr, n)


def test_wrong_calls():
    with pytest.raises(TypeError):
        get_wek_interval("20210315")
    with pytest.raises(TypeError):
        get_wek_interval("20210315", n=2, count=3)


@pytest.mark.parametrize(
    "build, dtstr, n, error",
    [
        (get_wek_interval, "00010110", 3, OverflowError),
        (get_wek_interval, "20210315", 10**7, OverflowError),
        (get_wek_interval, "20210315", 10**30, OverflowError),
        (get_mon_interval, "00010315", 4, ValueError),
        (get_mon_interval, "20210315", 10**30, ValueError),
        (get_yea_interval, "00020315", 3, ValueError),
        (get_yea_interval, "20210315", 10**30, ValueError),
    ],
)
def test_periods_before_year_one(build, dtstr, n, error):
    with pytest.raises(error):
        build(dtstr, n)


def test_earliest_periods():
    assert get_wek_interval("00010114", 2)[0] == period("1-01-01", "1-01-07", 6)
    assert get_mon_interval("00010315", 3)[0] == period("1-01-01", "1-01-31", 30)
    assert get_yea_interval("00020315", 2)[0] == period("1-01-01", "1-12-31", 364)


def test_weeks_agree_with_calendar_arithmetic():
    day = datetime.date(2021, 3, 18)
    for n in (1, 2, 53):
        out = get_wek_interval(day.strftime("%Y%m%d"), n)
        monday = day - datetime.timedelta(days=day.isoweekday() - 1 + 7 * (n - 1))
        assert out[0][0] == monday.strftime("%Y-%m-%d 00:00:00")
        assert all(p[2] == 6 for p in out[:-1]) and out[-1][2] == 3
