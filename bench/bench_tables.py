"""The tables a back-test leaves behind: examples/demo.py's write_tables
writing plots.csv of 400 series plotted on each of 2469 days (987,600
points, a strategy plotting a figure of each of 400 stocks over the whole
large bundle), against csv.writer writing the same rows as they are.

The points are those a strategy records with plot(): the run's date-time of
the day (one object a day, shared by the day's points) and a float. Both
sides write to a file under /dev/shm when it exists (so the figure measures
the work of the process, not the disk), and their files are compared byte
for byte first.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_tables.py
"""
import csv
import datetime
import os
import random
import tempfile
import timeit
import types

from timing import interleaved_best, load_demo

SERIES = 400
DAYS = 2469
GOAL = 1.0     # write_tables' plots.csv against csv.writer's: this or less


def plots():
    """{series: {date-time: value}}, as the run's plot store holds them."""
    random.seed(7)
    day = datetime.date(2007, 1, 4)
    times = []
    while len(times) < DAYS:
        if day.weekday() < 5:
            times.append(datetime.datetime.combine(day, datetime.time(15)))
        day += datetime.timedelta(days=1)
    return {"{:06d}.XSHE share".format(k): {dt: random.random() for dt in times}
            for k in range(SERIES)}


def main():
    demo = load_demo()
    points = plots()
    result = types.SimpleNamespace(orders=[], trades=[], dates=[], portfolio_values=[],
                                   daily_returns=[], benchmark_closes=[],
                                   benchmark_daily_returns=[], plots=points)
    folder = tempfile.mkdtemp(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    plain_path = os.path.join(folder, "plain.csv")

    def ours():
        demo.write_tables(result, folder)

    def plain():
        with open(plain_path, "w", newline="", encoding="utf-8") as f:
            writer = csv.writer(f)
            writer.writerow(("series", "datetime", "value"))
            writer.writerows((series, dt, value) for series, values in points.items()
                             for dt, value in values.items())

    try:
        ours()
        plain()
        with open(os.path.join(folder, "plots.csv"), "rb") as a, open(plain_path, "rb") as b:
            assert a.read() == b.read(), "plots.csv differs from csv.writer's file"
        tables, writer = interleaved_best([timeit.Timer(ours), timeit.Timer(plain)], 1, repeat=5)
    finally:
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    print("plots.csv of {:,} points ({} series, {} days): write_tables {:.2f} s, csv.writer "
          "{:.2f} s, ratio {:.2f} (goal {} or less)".format(
              SERIES * DAYS, SERIES, DAYS, tables, writer, tables / writer, GOAL))


if __name__ == "__main__":
    main()
