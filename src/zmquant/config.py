"""Run configuration of the engine (stand-in): the defaults, the merge of a caller's dict into
them and the attribute view the engine and the mods read."""
import copy
import datetime

import pandas as pd

from zmquant.const import RUN_TYPE

DEFAULT_CONFIG = {
    "base": {
        "strategy_file": "strategy.py",
        "start_date": None,
        "end_date": None,
        "frequency": "1d",
        "run_type": "b",
        "benchmark": None,
        "accounts": {"stock": 1000000},
        "stock_market": "STOCK",
        "trading_calendar": "STOCK",
        "margin_multiplier": 1,
        "resume_mode": False,
    },
    "extra": {"log_level": "info", "show_progress": None},
    "mod": {
        "sys_simulation": {
            "enabled": True,
            "slippage": 0.0,
            "commission_multiplier": 1,
            "min_commission": 5,
            "tax_rate": None,
        },
        "analyser": {
            "enabled": True,
            "record": True,
            "plot": False,
            "output_file": None,
            "plot_save_file": None,
            "report_save_path": None,
        },
    },
}

_RUN_TYPES = {"b": RUN_TYPE.BACKTEST, "p": RUN_TYPE.PAPER_TRADING, "r": RUN_TYPE.LIVE_TRADING}
_ACCOUNT_KEYS = {"stock": "STOCK", "future": "FUTURE", "futures": "FUTURE", "option": "OPTION"}


def deep_update(from_dict, to_dict):
    """Merges `from_dict` into `to_dict` in place: nested dicts key by key, other values
    replaced."""
    for key, value in from_dict.items():
        if isinstance(value, dict) and isinstance(to_dict.get(key), dict):
            deep_update(value, to_dict[key])
        else:
            to_dict[key] = value
    return to_dict


class RunConfig(object):
    """A configuration section read by attribute; a missing option reads None."""

    def __init__(self, d):
        for key, value in d.items():
            setattr(self, key, RunConfig(value) if isinstance(value, dict) and key != "accounts"
                    else value)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return None

    def __repr__(self):
        return "RunConfig(%r)" % (self.__dict__,)


def _to_date(value, name):
    if value is None:
        raise ValueError("the run needs a %s" % name)
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    return pd.Timestamp(value).date()


def _shared_objects(config_args):
    """A deepcopy memo that keeps the mods' broker API objects as they are: they hold
    connections and logins, which a copy must neither duplicate nor break."""
    memo = {}
    mods = (config_args or {}).get("mod") if isinstance(config_args, dict) else None
    for section in (mods or {}).values():
        api = section.get("trade_api") if isinstance(section, dict) else None
        if api is not None:
            for obj in [api] + (list(api) if isinstance(api, (list, tuple)) else []):
                memo[id(obj)] = obj
    return memo


def parse_config(config_args, **kwargs):
    """The run configuration: the defaults with `config_args` (a nested dict) and `kwargs`
    (options of the `base` section) merged in."""
    conf = copy.deepcopy(DEFAULT_CONFIG)
    if isinstance(config_args, RunConfig):
        return config_args
    deep_update(copy.deepcopy(config_args or {}, _shared_objects(config_args)), conf)
    deep_update(kwargs, conf["base"])
    base = conf["base"]
    # A configuration without any period (an environment only read, never run) stays so.
    if base["start_date"] is not None or base["end_date"] is not None:
        base["start_date"] = _to_date(base["start_date"], "start_date")
        base["end_date"] = _to_date(base["end_date"], "end_date")
    if base["start_date"] is not None and base["end_date"] < base["start_date"]:
        raise ValueError("end_date %s lies before start_date %s" % (base["end_date"],
                                                                    base["start_date"]))
    run_type = base["run_type"]
    base["run_type"] = _RUN_TYPES.get(run_type, run_type)
    if base["frequency"] not in ("1d", "1m", "tick"):
        raise ValueError("frequency must be 1d or 1m, not %r" % (base["frequency"],))
    for name in base["accounts"]:
        if name.lower() not in _ACCOUNT_KEYS:
            raise ValueError("unknown account %r (stock, future or option)" % (name,))
    return RunConfig(conf)


def account_key(name):
    """The portfolio's account key ("STOCK", "FUTURE", "OPTION") of a configured account."""
    return _ACCOUNT_KEYS[name.lower()]
