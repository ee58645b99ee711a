"""Instrument model of the platform (stand-in): instrument types, the account each kind of
instrument belongs to, the instrument record and the commission styles."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    CS = "CS"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    FUTURES = "FUTURE"
    BOND_FUTURES = "BondFuture"
    OPTION = "Option"
    PUBLIC_FUND = "PublicFund"
    CBOND = "ConvertibleBond"
    REPO = "Repo"


INST_TYPE_IN_STOCK_ACCOUNT = frozenset([
    INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF, INSTRUMENT_TYPE.INDX,
    INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.CBOND, INSTRUMENT_TYPE.REPO,
])
INST_TYPE_IN_FUTURE_ACCOUNT = frozenset([INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.BOND_FUTURES])
INST_TYPE_IN_OPTION_ACCOUNT = frozenset([INSTRUMENT_TYPE.OPTION])


class Instrument(object):
    """An instrument record: its fields are plain attributes."""

    def __init__(self, dic):
        self.__dict__.update(dic)
        if "enum_type" not in dic and "type" in dic:
            try:
                self.enum_type = INSTRUMENT_TYPE(dic["type"])
            except ValueError:
                self.enum_type = None

    def show_valid_fields(self):
        """The instrument's row of the securities list: its fields, keyed by `symbol` (the
        order book id), listed from `start_date` to `end_date`."""
        row = {"symbol": self.__dict__.get("order_book_id")}
        row.update((k, v) for k, v in self.__dict__.items()
                   if k not in ("symbol", "order_book_id", "enum_type"))
        row["display_name"] = self.__dict__.get("symbol")
        row["start_date"] = row.pop("listed_date", None)
        row["end_date"] = row.pop("de_listed_date", None)
        return row

    def __repr__(self):
        return "Instrument(%s)" % ", ".join("%s=%r" % kv for kv in sorted(self.__dict__.items()))


class _Style(object):
    """A commission style: settings in `values`, read by key."""

    def __init__(self, symbol="default", type="stock", **values):
        self.symbol = symbol
        self.type = type
        self.values = dict(values)

    def __getitem__(self, key):
        return self.values[key]


class PerShare(_Style):
    pass


class PerTrade(_Style):
    pass
