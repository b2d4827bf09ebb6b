"""Moving-average crossover over a few stocks.

Each day, for every stock: when the short moving average of the closes is
above the long one, hold about an equal share of the portfolio in it;
when it is below, hold none.
"""

STOCKS = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600519.XSHG"]
SHORT = 5
LONG = 20


def init(context):
    context.stocks = STOCKS
    subscribe(context.stocks)
    logger.info("moving averages of {} and {} days over {}", SHORT, LONG,
                ", ".join(context.stocks))


def handle_bar(context, bar_dict):
    portfolio = context.portfolio
    share = portfolio.total_value / len(context.stocks)
    for order_book_id in context.stocks:
        bar = bar_dict[order_book_id]
        if bar.isnan or bar.suspended:
            continue
        closes = history_bars(order_book_id, LONG, "1d", "close")
        if closes is None or len(closes) < LONG:
            continue
        # the means of the last SHORT and of all LONG closes
        rising = closes[-SHORT:].sum() / SHORT > closes.sum() / LONG
        held = portfolio.positions[order_book_id].quantity
        if rising and held == 0:
            budget = min(share, portfolio.cash)
            quantity = int(0.95 * budget / bar.close)
            # orders are filled in whole lots: less than one buys nothing
            if quantity >= instruments(order_book_id).round_lot:
                order(order_book_id, quantity)
        elif not rising and held > 0:
            order_to(order_book_id, 0)
    plot("cash share", portfolio.cash / portfolio.total_value)
