"""Time of one read of a whole container through the data stores' opener (the shared lock,
the journal probe, the check of the container's files, bcolz's open and read), on the sample
data set. Run: .venv/bin/python bench/bench_zmbcolz_open.py [--data-path DIR]"""
import argparse
import os
import shutil
import time

from corvane.mod.zelmo.data._store_files import read_container
from corvane.mod.zelmo.utils import zmbcolz
from corvane.mod.zelmo.utils.zmbcolz import ZmBcolz


def best(call, number=200, rounds=7):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(number):
            call()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data-path", default="/tmp/zmbcolz-bench")
    args = parser.parse_args()
    if not os.path.isdir(os.path.join(args.data_path, "zmdata")):
        from corvane.mod.zelmo.data.sample_data import build_sample_data

        build_sample_data(data_path=args.data_path)
    data = os.path.join(args.data_path, "zmdata")
    cases = [
        ("daily bars (carray)", os.path.join(data, "daily", "000001.SZ")),
        ("minute bars (carray)", os.path.join(data, "minute", "000001.SZ")),
        ("index members (ctable, 2 columns)", os.path.join(data, "index_stocks", "000300.SH")),
        ("industries (ctable, 16 columns)", os.path.join(data, "symbol_industry", "000001.SZ")),
        ("trading dates (carray)",
         os.path.join(args.data_path, "zmquant", "stock", "trading_dates.bcolz")),
    ]
    # The same daily bars after an append through the store (this build's), in a copy.
    copy_root = os.path.join(args.data_path, "appended")
    shutil.rmtree(copy_root, ignore_errors=True)
    os.makedirs(os.path.join(copy_root, "daily"))
    shutil.copytree(os.path.join(data, "daily", "000001.SZ"),
                    os.path.join(copy_root, "daily", "000001.SZ"))
    ZmBcolz.CACHE_PATH = copy_root
    ZmBcolz("daily").append("000001.SZ", read_container(cases[0][1])[-1:])
    cases.insert(1, ("daily bars, appended to (carray)",
                     os.path.join(copy_root, "daily", "000001.SZ")))
    # The second column is everything but bcolz's own work: the lock, the journal probe and,
    # where there is one, the check of the container's files.
    print("| container | rows | open and read, us | without bcolz, us |")
    print("|---|---|---|---|")
    for name, path in cases:
        rows = len(read_container(path))
        whole = best(lambda: read_container(path))
        bare = best(lambda: zmbcolz._read_committed(path, lambda p: True))
        print("| %s | %d | %.1f | %.1f |" % (name, rows, whole * 1e6, bare * 1e6))


if __name__ == "__main__":
    main()
