"""The calendar adapter (stand-in): the divider lookups under one set of names.

1-D arrays (and objects without `ndim`, which it refuses) go to the typed lookups; tables
(the data source's bar rows above all) to the generic search, the only one that accepts them.
"""
from corvane.mod.zelmo.data import _calendar_lookup, _calendar_search
from corvane.mod.zelmo.data._calendar_lookup import (  # noqa: F401
    ensure_divider_idx,
    get_divider_idx,
    next_divider_idx,
    previous_bar_fdx,
    previous_bar_idx,
    previous_divider_idx,
)
from corvane.mod.zelmo.data._calendar_search import bisect_left, bisect_right  # noqa: F401


def _module_for(dividers):
    return _calendar_lookup if getattr(dividers, "ndim", 1) == 1 else _calendar_search


def get_divider_fdx(dividers, minute_val):
    return _module_for(dividers).get_divider_fdx(dividers, minute_val)


def next_divider_fdx(dividers, minute_val):
    return _module_for(dividers).next_divider_fdx(dividers, minute_val)


def previous_divider_fdx(dividers, minute_val):
    return _module_for(dividers).previous_divider_fdx(dividers, minute_val)


def ensure_divider_fdx(dividers, minute_val, offset, match_plus):
    return _module_for(dividers).ensure_divider_fdx(dividers, minute_val, offset, match_plus)
