"""Back-test chart: the strategy's unit net value against the benchmark's, with the
strategy's drawdown shaded."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

# Pixels of the saved picture: FIGSIZE inches at DPI.
FIGSIZE = (10, 6)
DPI = 100


def plot_result(result_dict, show_windows=True, savefile=None):
    """Draws the chart and writes it as PNG to `savefile` when that is given. There is no
    window to show under the Agg backend, so `show_windows` only asks for the drawing."""
    portfolio = result_dict["portfolio"]
    benchmark = result_dict.get("benchmark_portfolio")
    summary = result_dict.get("summary", {})

    fig, ax = plt.subplots(figsize=FIGSIZE, dpi=DPI)
    try:
        if len(portfolio):
            value = portfolio["unit_net_value"].astype(float)
            peak = value.cummax()
            ax.plot(value.index, value.values, color="tab:red", label="strategy")
            ax.fill_between(value.index, value.values, peak.values, where=(value < peak).values,
                            color="tab:green", alpha=0.3, label="drawdown")
        if benchmark is not None and "unit_net_value" in benchmark and len(benchmark):
            ax.plot(benchmark.index, benchmark["unit_net_value"].astype(float).values,
                    color="tab:blue", label="benchmark")
        ax.set_title(str(summary.get("strategy_name", "")))
        ax.set_ylabel("unit net value")
        ax.grid(True, alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(loc="upper left")
        if savefile:
            fig.savefig(savefile, format="png", dpi=DPI)
    finally:
        plt.close(fig)
