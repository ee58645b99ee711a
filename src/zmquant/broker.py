"""The simulation broker of the engine (stand-in): accepts orders, matches them at the price of
the current bar through the slippage model and charges the commission and tax models."""
from zmquant.const import ORDER_TYPE, POSITION_EFFECT, SIDE
from zmquant.environment import Environment
from zmquant.events import EVENT, Event
from zmquant.utils.exception import ZMUserError
from zmquant.utils.logger import user_system_log

# The order state's times, kept as ISO text in the broker state.
_ORDER_TIMES = ("calendar_dt", "trading_dt")

_ACCOUNT_MODELS = {
    "STOCK": ("StockCommission", "StockPriceSlippage", "StockTax"),
    "FUTURE": ("FutureCommission", "FuturePriceSlippage", "FutureTax"),
    "OPTION": ("OptionCommission", "OptionPriceSlippage", "OptionTax"),
}


class SimulationBroker(object):
    """One broker per run. Orders placed during a bar are matched at once against that bar;
    limit orders that cannot fill wait for the next bar of the day and are cancelled at the
    day's settlement."""

    def __init__(self, env, mod_config):
        from corvane.mod.stock.decider import commission, slippage, tax

        self._env = env
        self._open_orders = []
        multiplier = mod_config.commission_multiplier
        rate = mod_config.slippage or 0.0
        self._commission = {
            "STOCK": commission.StockCommission(multiplier, mod_config.min_commission),
            "FUTURE": commission.FutureCommission(multiplier),
            "OPTION": commission.OptionCommission(),
        }
        # A zero multiplier switches fees off altogether (the per-fill minimum too).
        self._free = not multiplier
        self._multiplier = multiplier
        self._slippage = slippage.PriceRatioSlippage(rate)
        self._tax = {
            "STOCK": tax.StockTax(mod_config.tax_rate),
            "FUTURE": tax.FutureTax(),
            "OPTION": tax.OptionTax(),
        }
        env.event_bus.add_listener(EVENT.BAR, self._on_bar)
        env.event_bus.add_listener(EVENT.PRE_SETTLEMENT, self._on_pre_settlement)

    # queries of the models

    def get_open_orders(self, order_book_id=None):
        return [o for o in self._open_orders
                if order_book_id is None or o.order_book_id == order_book_id]

    def get_margin_rate(self, order_book_id, side):
        instrument = self._env.get_instrument(order_book_id)
        return instrument.margin * (self._env.config.base.margin_multiplier or 1)

    def get_portfolio(self):
        return self._env.portfolio

    # persisted state: the orders still open, which a live run's next step matches on
    # (plain JSON; times as ISO text)

    def get_state_conf(self):
        import json

        orders = []
        for order in self._open_orders:
            state = order.get_state()
            for key in _ORDER_TIMES:
                if state[key] is not None:
                    state[key] = state[key].isoformat()
            orders.append(state)
        return json.dumps({"open_orders": orders}).encode("utf-8")

    def set_state_conf(self, state):
        import datetime
        import json

        from corvane.mod.stock.order import Order

        for order_state in json.loads(state.decode("utf-8"))["open_orders"]:
            for key in _ORDER_TIMES:
                if order_state[key] is not None:
                    order_state[key] = datetime.datetime.fromisoformat(order_state[key])
            order = Order()
            order.set_state(order_state)
            self._open_orders.append(order)

    # orders

    def submit_order(self, order_book_id, quantity, side, style, position_effect=None):
        """Creates the order, passes it through the engine's order events and matches it
        against the current bar. Returns the order."""
        from corvane.mod.stock.order import Order

        env = self._env
        instrument = env.get_instrument(order_book_id)
        bar = env.bar_dict[order_book_id]
        if env.data_proxy.is_suspended(order_book_id, env.calendar_dt):
            raise ZMUserError("%s is suspended on %s: no order can be placed"
                              % (order_book_id, env.calendar_dt.date()))
        order = Order.__from_create__(order_book_id, quantity, side, style, position_effect)
        bus = env.event_bus
        bus.publish_event(Event(EVENT.ORDER_PENDING_NEW, order=order))
        reason = self._check(order, instrument, bar)
        if reason:
            order.mark_rejected(reason)
            bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, order=order))
            return order
        order.active()
        bus.publish_event(Event(EVENT.ORDER_CREATION_PASS, order=order))
        self._open_orders.append(order)
        self._match(order, bar)
        return order

    def cancel_order(self, order):
        if order.is_final():
            return
        bus = self._env.event_bus
        order.set_pending_cancel()
        bus.publish_event(Event(EVENT.ORDER_PENDING_CANCEL, order=order))
        order.mark_cancelled("order %s cancelled" % order.order_id, user_warn=False)
        self._open_orders.remove(order)
        bus.publish_event(Event(EVENT.ORDER_CANCELLATION_PASS, order=order))

    def _check(self, order, instrument, bar):
        """The reason for refusing the order, or None."""
        env = self._env
        price = bar.close
        if order.quantity <= 0:
            return "order of %s: quantity must be positive, not %s" % (
                order.order_book_id, order.quantity)
        account_type = env.get_account_type(order.order_book_id)
        account = env.portfolio.accounts.get(account_type)
        if account is None:
            return "order of %s: the run has no %s account" % (order.order_book_id, account_type)
        opening = account_type == "STOCK" and order.side == SIDE.BUY or (
            account_type != "STOCK" and order.offset_flag == POSITION_EFFECT.OPEN)
        if opening:
            need = order.quantity * price * instrument.contract_multiplier
            if account_type == "FUTURE":
                need *= self.get_margin_rate(order.order_book_id, order.side)
            if need > account.cash:
                return "order of %s refused: needs %.2f of cash, %.2f available" % (
                    order.order_book_id, need, account.cash)
        elif account_type == "OPTION":
            # A close takes the other side's contracts, less those other open orders close.
            position = account.positions.get(order.order_book_id)
            closable = 0 if position is None else (
                position.closable_buy_quantity if order.side == SIDE.SELL
                else position.closable_sell_quantity)
            if order.quantity > closable:
                return "order of %s refused: closes %s, only %s closable" % (
                    order.order_book_id, order.quantity, closable)
        elif account_type == "STOCK":
            # The pending-new hook has frozen this order's own quantity already.
            sellable = account.positions.get_or_create(order.order_book_id).sellable
            if sellable < 0:
                return "order of %s refused: sells %s, only %s sellable" % (
                    order.order_book_id, order.quantity, sellable + order.quantity)
        return None

    def _match(self, order, bar):
        price = bar.close
        if price != price:
            return
        if order.type == ORDER_TYPE.LIMIT and (
                price > order.limit_price if order.side == SIDE.BUY else price < order.limit_price):
            return
        # A bar closed at its limit price trades only away from the limit.
        if order.side == SIDE.BUY and price >= bar.high_limit or (
                order.side == SIDE.SELL and price <= bar.low_limit):
            return
        self._fill(order, self._slippage.get_trade_price(order.side, price))

    def _fill(self, order, price):
        from corvane.mod.stock.trade import Trade

        env = self._env
        obid = order.order_book_id
        account_type = env.get_account_type(obid)
        position = env.portfolio.accounts[account_type].positions.get_or_create(obid)
        close_today = 0
        if account_type != "STOCK" and order.offset_flag != POSITION_EFFECT.OPEN:
            close_today = position.cal_close_today_amount(order.quantity, order.side)
        args = (order.order_id, price, order.quantity, order.side, order.offset_flag, obid)
        draft = Trade.__from_create__(*args, close_today_amount=close_today,
                                      frozen_price=order.frozen_price or price)
        commission = tax = 0
        if not self._free:
            if account_type == "FUTURE":
                self._fee_by_value(env.get_instrument(obid))
            commission = self._commission[account_type].get_commission(draft)
            if account_type == "OPTION":
                # The option model charges a fixed fee per contract; the run's multiplier
                # scales it as it does the other models' fees.
                commission *= self._multiplier
            tax = self._tax[account_type].get_tax(draft)
        trade = Trade.__from_create__(*args, commission=commission, tax=tax,
                                      trade_id=draft.exec_id, close_today_amount=close_today,
                                      frozen_price=order.frozen_price or price)
        order.fill(trade)
        self._open_orders.remove(order)
        env.event_bus.publish_event(Event(EVENT.TRADE, trade=trade, order=order))

    def _fee_by_value(self, instrument):
        # Futures fees of the data are rates on the traded value: a style per variety says so.
        from corvane.mod.stock.model import PerShare

        model = self._commission["FUTURE"]
        code = instrument.futures_variety_code
        if code not in model.cal_styles:
            style = PerShare(code, "future", account_type="按成交额")
            style.values["symbol"] = code
            model.set_symbol_cal_style(style)

    # events

    def _on_bar(self, event):
        # Orders left open by earlier bars; this bar's orders are matched as they come.
        for order in list(self._open_orders):
            self._match(order, self._env.bar_dict[order.order_book_id])

    def _on_pre_settlement(self, event):
        for order in list(self._open_orders):
            user_system_log.warn("order %s of %s not filled by the day's end: cancelled"
                                 % (order.order_id, order.order_book_id))
            self.cancel_order(order)
