"""Back-test report: one CSV file per result frame and a short text summary, in a folder."""
import os

import pandas as pd

# Frames with these keys are written first, in this order; the per-account frames follow in
# the result's own order.
_MAIN_FRAMES = ("trades", "portfolio", "benchmark_portfolio", "plots")


def _frames(result_dict):
    for key in _MAIN_FRAMES:
        if key in result_dict:
            yield key, result_dict[key]
    for key, value in result_dict.items():
        if key not in _MAIN_FRAMES and isinstance(value, pd.DataFrame):
            yield key, value


def _summary_text(summary):
    width = max((len(str(key)) for key in summary), default=0)
    return "".join("%s  %s\n" % (str(key).ljust(width), value) for key, value in summary.items())


def generate_report(result_dict, output_path):
    """Writes `summary.txt` and `<key>.csv` for every frame of `result_dict` into the folder
    `output_path` (created when missing). Returns the list of written paths."""
    os.makedirs(output_path, exist_ok=True)
    written = []
    path = os.path.join(output_path, "summary.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(_summary_text(result_dict.get("summary", {})))
    written.append(path)
    for key, frame in _frames(result_dict):
        path = os.path.join(output_path, "%s.csv" % key)
        frame.to_csv(path, encoding="utf-8")
        written.append(path)
    return written
