"""Live runs (stand-in): the order relay to the bound broker APIs, and the run's trade log
"trade_logs" in the persist directory, one JSON object per line (a fill's `trade_row`; "INIT"
entries for the positions a live run starts with). The broker API objects may hold logins:
they are never logged or persisted."""
import json
import os

from zmquant.const import ORDER_TYPE, POSITION_EFFECT, SIDE
from zmquant.events import EVENT
from zmquant.interface import AbstractMod

TRADE_LOG = "trade_logs"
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
        if self._path:
            bus.add_listener(EVENT.PRE_STRATEGY_RUN, self._log_initial_positions)
            bus.add_listener(EVENT.TRADE, self._log_trade)
        if trade_api is not None:
            bus.add_listener(EVENT.ORDER_CREATION_PASS, self._relay_order)

    def tear_down(self, code, exception=None):
        return None

    @property
    def trade_log(self):
        return os.path.join(self._path, TRADE_LOG)

    def _log_initial_positions(self, event):
        # Once per run name: the first live run writes what it starts trading with.
        if os.path.exists(self.trade_log):
            return
        os.makedirs(self._path, mode=0o700, exist_ok=True)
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
        with open(self.trade_log, "x", encoding="ascii") as f:
            f.write("".join(lines))

    def _log_trade(self, event):
        line = _line(event.trade.output_json())
        os.makedirs(self._path, mode=0o700, exist_ok=True)
        with open(self.trade_log, "a", encoding="ascii") as f:
            f.write(line)

    def _relay_order(self, event):
        order = event.order
        amount = order.quantity if order.side == SIDE.BUY else -order.quantity
        flag = _CLOSE_FLAGS.get(order.offset_flag)
        kwargs = {} if flag is None else {"comb_offset_flag": flag}
        price = order.limit_price if order.type == ORDER_TYPE.LIMIT else None
        self._env._order_relay.order(order.order_book_id, amount, price, **kwargs)
