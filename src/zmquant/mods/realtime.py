"""Live runs (stand-in): the order relay to the bound broker APIs, and the run's trade log
"trade_logs" in the persist directory, one JSON object per line (a fill's `trade_row`; "INIT"
entries for the positions a live run starts with). The lines of a run are kept until it ends:
a live step commits them with its state, any other run appends them when it ended normally.
The broker API objects may hold logins: they are never logged or persisted."""
import json
import os

from zmquant.const import EXIT_CODE, ORDER_TYPE, POSITION_EFFECT, SIDE
from zmquant.events import EVENT
from zmquant.interface import AbstractMod
from zmquant.live import TRADE_LOG, commit_step
# The broker's offset flag of a contract order that closes.
_CLOSE_FLAGS = {POSITION_EFFECT.CLOSE: "1", POSITION_EFFECT.CLOSE_TODAY: "3"}


def _json_value(value):
    # numpy scalars read as the number they hold; anything else as its text.
    item = getattr(value, "item", None)
    return item() if callable(item) else str(value)


def _line(row):
    row = dict(row)
    row["dt"] = str(row["dt"])
    return json.dumps(row, ensure_ascii=True, default=_json_value) + "\n"


class RealtimeMod(AbstractMod):
    def __init__(self):
        self._env = None
        self._path = None
        self._lines = []
        # Whether a trade log is kept in this run's directory.
        self._keeps_log = False

    def start_up(self, env, mod_config):
        from corvane.mod.realtime.order_relay import OrderRelay

        self._env = env
        self._path = mod_config.persist_path
        trade_api = mod_config.trade_api
        if mod_config.signal_mode is None:
            env._order_relay = OrderRelay(trade_api)
        else:
            env._order_relay = OrderRelay(trade_api, mod_config.signal_mode)
        bus = env.event_bus
        self._keeps_log = bool(self._path)
        if self._path:
            bus.add_listener(EVENT.PRE_STRATEGY_RUN, self._log_initial_positions)
            bus.add_listener(EVENT.TRADE, self._log_trade)
        if trade_api is not None:
            bus.add_listener(EVENT.ORDER_CREATION_PASS, self._relay_order)

    def tear_down(self, code, exception=None):
        # Lines no live step committed (a run without persisted state) once it ended well.
        lines = self.take_log_lines()
        if lines is not None and code == EXIT_CODE.EXIT_SUCCESS:
            commit_step(self._path, [], lines)
        return None

    def take_log_lines(self):
        """The run's trade-log lines, as one text, for the one writer that takes them (None: no
        log is kept, or they were taken)."""
        if not self._keeps_log:
            return None
        self._keeps_log = False
        lines, self._lines = "".join(self._lines), []
        return lines

    @property
    def trade_log(self):
        return os.path.join(self._path, TRADE_LOG)

    def _log_initial_positions(self, event):
        # Once per run name: the first live run writes what it starts trading with.
        if os.path.lexists(self.trade_log):
            return
        dt = self._env.calendar_dt
        lines = []
        for order_book_id, position in self._env.portfolio.positions.items():
            quantity = getattr(position, "quantity", 0)
            if not quantity:
                continue
            price = position.avg_price
            lines.append(_line({
                "symbol_ty": "INIT", "dt": dt, "order_id": None, "asset_code": order_book_id,
                "trade_price": price, "commissions": 0, "trade_amount": quantity,
                "trade_value": quantity * price,
                "operation_type": "BUY" if quantity > 0 else "SALE", "cost": None}))
        self._lines[:0] = lines

    def _log_trade(self, event):
        self._lines.append(_line(event.trade.output_json()))

    def _relay_order(self, event):
        order = event.order
        amount = order.quantity if order.side == SIDE.BUY else -order.quantity
        flag = _CLOSE_FLAGS.get(order.offset_flag)
        kwargs = {} if flag is None else {"comb_offset_flag": flag}
        price = order.limit_price if order.type == ORDER_TYPE.LIMIT else None
        self._env._order_relay.order(order.order_book_id, amount, price, **kwargs)
