# A moving-average rule on two stocks and the dominant rebar futures contract: hold a stock
# (40% of the stock account each) while its 5-day average lies above its 20-day average;
# hold LOTS long futures lots while the same holds for the dominant contract, rolling to the
# next dominant contract when it changes.
STOCKS = ["000001.SZ", "600000.SH"]
FUTURE = "RB"
LOTS = 5
FAST, SLOW = 5, 20


def init(context):
    context.contract = None
    update_universe(STOCKS)


def rising(order_book_id):
    closes = history_bars(order_book_id, SLOW, "1d", "close")
    if len(closes) < SLOW:
        return None
    return closes[-FAST:].mean() > closes.mean()


def handle_bar(context, bar_dict):
    for stock in STOCKS:
        up = rising(stock)
        if up is None or bar_dict[stock].is_paused:
            continue
        held = context.portfolio.stock_account.positions.get(stock)
        if up and (held is None or not held.quantity):
            order_target_percent(stock, 0.4)
        elif not up and held is not None and held.sellable:
            order_target_percent(stock, 0)

    dominant = get_dominant_future(FUTURE)
    held = context.contract
    if held is not None and held != dominant:
        sell_close(held, LOTS)
        context.contract = held = None
    if dominant is None:
        return
    update_universe(dominant)
    up = rising(dominant)
    if up and held is None:
        buy_open(dominant, LOTS)
        context.contract = dominant
    elif up is False and held is not None:
        sell_close(held, LOTS)
        context.contract = None
