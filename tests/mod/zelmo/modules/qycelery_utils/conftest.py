import os
import sys

import pytest

from corvane.mod.zelmo.modules.qycelery_utils import PerfMetrics as PM

# The calculator's test helpers beside this file.
sys.path.append(os.path.dirname(os.path.abspath(__file__)))
import perf_support  # noqa: E402


@pytest.fixture
def calendar(monkeypatch):
    """The calculator's trading calendar is CALENDAR; every call answers a fresh list."""
    monkeypatch.setattr(PM, "getAllTradeDays", lambda market="A": list(perf_support.CALENDAR))
    return perf_support.CALENDAR


@pytest.fixture
def calc(calendar):
    return perf_support.calculator()
