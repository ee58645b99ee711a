"""Engine helpers (stand-in)."""
import itertools
import math


def id_gen(start=None):
    """An iterator of fresh ids."""
    return itertools.count(1 if start is None else start)


def merge_dicts(*dict_args):
    result = {}
    for d in dict_args:
        result.update(d)
    return result


def is_valid_price(price):
    return price is not None and not math.isnan(price) and price > 0
