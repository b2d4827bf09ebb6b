"""Moving-average crossover over a few hundred stocks: the strategy that
bench_backtest.py back-tests.

Each day, for every stock that trades: when the 5-day average of the
closes crosses above the 20-day average, hold about an equal share of the
starting capital in it; when it crosses below, hold none.
"""
STOCK_COUNT = 300
SHORT = 5
LONG = 20


def init(context):
    # The first STOCK_COUNT stocks, by order_book_id, listed before the run.
    stocks = all_instruments("CS")
    listed = stocks[stocks["listed_date"] <= context.now]
    context.stocks = sorted(listed["order_book_id"])[:STOCK_COUNT]
    context.budget = context.portfolio.total_value / len(context.stocks)


def handle_bar(context, bar_dict):
    for order_book_id in context.stocks:
        bar = bar_dict[order_book_id]
        if bar.isnan or bar.suspended:
            continue
        closes = history_bars(order_book_id, LONG + 1, "1d", "close")
        if len(closes) <= LONG:
            continue
        closes = closes.tolist()
        short_now = sum(closes[-SHORT:]) / SHORT
        short_before = sum(closes[-SHORT - 1:-1]) / SHORT
        long_now = sum(closes[-LONG:]) / LONG
        long_before = sum(closes[-LONG - 1:-1]) / LONG
        if short_before <= long_before and short_now > long_now:
            lots = int(context.budget / (bar.close * 100))
            if lots:
                order_to(order_book_id, lots * 100)
        elif short_before >= long_before and short_now < long_now:
            order_to(order_book_id, 0)
