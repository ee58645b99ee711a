"""The engine's data-source interface (stand-in): what a data source answers when it does not
define an operation itself."""


class BaseDataSource(object):
    def get_all_instruments(self):
        """Every instrument of the data source's instrument store, in store order."""
        return self._instruments.get_all_instruments()

    def get_trading_calendar(self):
        raise NotImplementedError

    def available_data_range(self, frequency):
        raise NotImplementedError

    def get_bar(self, instrument, dt, frequency):
        raise NotImplementedError

    def history_bars(self, instrument, bar_count, frequency, fields, dt, skip_suspended=True,
                     include_now=False, adjust_type="pre", adjust_orig=None):
        raise NotImplementedError

    def get_dividend(self, order_book_id, dt):
        return None

    def get_split(self, order_book_id, dt):
        return None
