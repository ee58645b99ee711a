"""The trading calendar of the local store (stand-in): a carray of int64 nanoseconds of
midnight, ascending, in "trading_dates.bcolz" of the store root."""
import pandas as pd

from corvane.mod.zelmo.data._store_files import ContainerCache


class TradingDatesStore(object):
    """The constructor touches no disk."""

    def __init__(self, file_path, path_name="stock"):
        import os

        self._file_path = file_path
        self._path_name = path_name
        self._cache = ContainerCache(os.path.dirname(file_path), self._convert)
        self._name = os.path.basename(file_path)

    @staticmethod
    def _convert(raw):
        if raw is None:
            raise FileNotFoundError("no trading calendar")
        return pd.DatetimeIndex(pd.to_datetime(raw.astype("int64"), unit="ns"))

    def get_trading_calendar(self):
        return self._cache.get(self._name)
