// The measures. Each answers (flag, value); the memo shares what one measure computed with
// the others of a batch. Values keep the kinds their formulas give: host floats raise on a
// zero divisor, numpy floats give inf or NaN.
#include "parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace pm {

namespace {

using cvc::perf::Split;

// The fresh dict lets nested measures called below share their results and lets `stored` keep the
// value, but the caller never sees that dict.
py::object own_memo(py::object memo) { return memo.is_none() ? py::dict() : memo; }

Reply ratio_series(py::handle self, py::handle value_list, py::handle memo) {
    // The compiled `ratio_series_body` stands in for getShouyiList only when the instance's
    // getShouyiList is still the class's own; otherwise the memo is passed as `measure_dict`.
    return unpack(
        inner(self, CVT_STR("getShouyiList"), &ratio_series_body, value_list, memo, Pass::keyword));
}
Reply change_series(py::handle self, py::handle value_list, py::handle memo) {
    // Both paths pass False as the second positional argument; the own path calls the compiled
    // getShouyiList itself instead of a registered body.
    if (own(self, CVT_STR("getShouyiList")))
        return unpack(getShouyiList(py::reinterpret_borrow<py::object>(self),
                                    py::reinterpret_borrow<py::object>(value_list),
                                    py::bool_(false), py::reinterpret_borrow<py::object>(memo)));
    settle(memo);
    return unpack(call(self, CVT_STR("getShouyiList"), value_list, py::bool_(false),
                       py::arg("measure_dict") = memo));
}
// The daily returns as doubles: from the batch's deferred series, or read from the list the
// series operation answers. `failed` as that operation's flag.
struct Returns {
    bool failed = false;
    std::shared_ptr<const std::vector<double>> kept;
    std::vector<double> read;
    // A kept series from the batch takes precedence; `read` is filled only when no series was
    // kept.
    const std::vector<double> &values() const { return kept ? *kept : read; }
};
Returns ratio_values(py::handle self, py::handle value_list, py::handle memo) {
    Returns out;
    // A deferred series builds no list and has no flag, so `failed` stays false on that path.
    out.kept = deferred_returns(self, value_list, memo);
    if (out.kept)
        return out;
    Reply r = ratio_series(self, value_list, memo);
    out.failed = r.failed();
    if (!out.failed)
        out.read = doubles(r.value);
    return out;
}

Reply excess_series(py::handle self, py::handle value_list, py::handle memo) {
    return unpack(inner(self, CVT_STR("getDeltaShouyiList"), &getDeltaShouyiList, value_list, memo,
                        Pass::keyword));
}

Split split_of(const std::vector<double> &s) {
    Split out;
    // Above `release_from` values the split runs with the GIL released; it touches only the
    // doubles.
    crunch(s.size(), [&] { out = cvc::perf::split(s.data(), s.size()); });
    return out;
}

py::object warn_fail(py::handle self, const char *text) {
    warn(self, text);
    // The same text goes to the logger and into the failure pair.
    return fail(text);
}

// rows[row][col], negative positions counting from the end.
py::object cell(py::handle rows, Py_ssize_t row, Py_ssize_t col) {
    Foreign f(own_code(rows));
    // PySequence_GetItem adds the length to a negative index, so -1 on five rows reads row 4; an
    // empty list raises IndexError, which the surrounding guard turns into a failure pair.
    py::object r = steal(PySequence_GetItem(rows.ptr(), row));
    Foreign g(own_code(r));
    return steal(PySequence_GetItem(r.ptr(), col));
}
py::object first_day(py::handle value_list) { return cell(value_list, 0, 0); }
py::object last_day(py::handle value_list) { return cell(value_list, -1, 0); }
// float(rows[row][1])
py::object float_value(py::handle rows, Py_ssize_t row) {
    py::object v = cell(rows, row, 1);
    Foreign f(own_code(v));
    // Converts as the host's float() does; a value of a Python class runs its own `__float__`, so
    // the call is counted.
    return steal(PyNumber_Float(v.ptr()));
}

py::object stored(py::handle memo, py::handle key, py::object value) {
    // With no memo `put` does nothing, but the value is still answered.
    put(memo, key, value);
    return ok(value);
}

py::object abs_of(py::handle v) {
    Foreign f(own_code(v));
    return steal(PyNumber_Absolute(v.ptr()));
}
// A host float, so `add`, `mul` and `div` combine it with the other operand the way Python would.
py::object number(double v) { return py::float_(v); }

} // namespace

// ---- trade and drawdown ----

py::object calculateWinTimes(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("win_times"), [&]() -> py::object {
        // The series' flag is not looked at: a failed series fails the count.
        Reply r = change_series(self, value_list, memo);
        std::vector<double> s = doubles(r.value);
        // The memo check in `memoised` already ran, so this is the first value stored under
        // "win_times" in this memo.
        return stored(memo, CVT_STR("win_times"), py::int_(split_of(s).wins));
    });
}

py::object calculateLossTimes(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("loss_times"), [&]() -> py::object {
        Reply r = change_series(self, value_list, memo);
        std::vector<double> s = doubles(r.value);
        return stored(memo, CVT_STR("loss_times"), py::int_(split_of(s).losses));
    });
}

py::object calculateTradeTimes(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("trade_times"), [&]() -> py::object {
        // One fewer than the rows: five rows give 4, and an empty list gives -1 (n is signed).
        const auto n = static_cast<long long>(length(value_list));
        return stored(memo, CVT_STR("trade_times"), py::int_(n - 1));
    });
}

py::object calculateMaxDrawdown(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("max_drawdown"), [&]() -> py::object {
        DayDataPtr days;
        Rows own;
        const Rows *rows = &own;
        // A list of exact pairs goes through the batch-shared read; any other list is read here
        // without days, taking only the first two elements of each row.
        if (pairs_list(value_list)) {
            days = day_data(value_list);
            rows = &days->rows;
        } else {
            own = read_rows(value_list, false, false);
        }
        if (rows->size() == 0)
            raise(PyExc_IndexError, "list index out of range");
        cvc::perf::Drawdown d;
        crunch(rows->size(),
               [&] { d = cvc::perf::max_drawdown(rows->values.data(), rows->size()); });
        // A zero at `zero_at` would be a divisor, so the host float division error is raised
        // instead of giving inf.
        if (d.zero_at >= 0)
            zero_division();
        return stored(memo, CVT_STR("max_drawdown"), f64(d.value));
    });
}

py::object calculateAverageLossYield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("average_loss_yield"), [&]() -> py::object {
        Returns r = ratio_values(self, value_list, memo);
        // The series' failure is logged and becomes this measure's failure text.
        if (r.failed)
            return warn_fail(self, "getShouyiList error");
        return stored(memo, CVT_STR("average_loss_yield"), f64(split_of(r.values()).loss_mean));
    });
}

py::object calculateAverageWinYield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("average_win_yield"), [&]() -> py::object {
        Returns r = ratio_values(self, value_list, memo);
        if (r.failed)
            return warn_fail(self, "getShouyiList error");
        return stored(memo, CVT_STR("average_win_yield"), f64(split_of(r.values()).win_mean));
    });
}

py::object calculateAssetWinLossRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("win_loss_ratio"), [&]() -> py::object {
        Reply r = change_series(self, value_list, memo);
        if (r.failed())
            return warn_fail(self, "getShouyiList error");
        Split s = split_of(doubles(r.value));
        // The 0.001 keeps the divisor above zero: win_sum 0.3 with loss_sum -0.2 gives 0.3 / 0.201
        // ≈ 1.4925, and with no losses 0.3 / 0.001 = 300.
        const double ratio = s.win_sum * 1.0 / (std::fabs(s.loss_sum) + 0.001);
        return stored(memo, CVT_STR("win_loss_ratio"), f64(ratio));
    });
}

py::object calculateAverageWinLossRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("average_win_loss_ratio"), [&]() -> py::object {
        // Pass::position passes the memo as the second positional argument to a Python override.
        Reply win = unpack(inner(self, CVT_STR("calculateAverageWinYield"),
                                 &calculateAverageWinYield, value_list, memo, Pass::position));
        if (win.failed())
            return warn_fail(self, "calculateAverageWinYield error");
        Reply loss = unpack(inner(self, CVT_STR("calculateAverageLossYield"),
                                  &calculateAverageLossYield, value_list, memo, Pass::position));
        if (loss.failed())
            return warn_fail(self, "calculateAverageLossYield error");
        // Host arithmetic keeps the kinds of the operands; the 1e-6 avoids a zero divisor: win
        // 0.02 and loss -0.01 give 0.02 / 0.010001 ≈ 1.9998.
        py::object ratio =
            div(mul(win.value, number(1.0)), add(abs_of(loss.value), number(0.000001)));
        return stored(memo, CVT_STR("average_win_loss_ratio"), ratio);
    });
}

// ---- Calmar, Kelly and income shares ----

py::object calculateCalmarRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("calmar_ratio"), [&]() -> py::object {
        Reply annual = unpack(inner(self, CVT_STR("calculateAnnualizedReturns"),
                                    &calculateAnnualizedReturns, value_list, memo, Pass::keyword));
        if (annual.failed())
            return warn_fail(self, "calculateAnnualizedReturns error");
        Reply down = unpack(inner(self, CVT_STR("calculateMaxDrawdown"), &calculateMaxDrawdown,
                                  value_list, memo, Pass::keyword));
        if (down.failed())
            return warn_fail(self, "calculateMaxDrawdown error");
        // Annual return divided by max drawdown; a numpy drawdown of zero divides the way numpy
        // floats do.
        return stored(memo, CVT_STR("calmar_ratio"),
                      div(mul(annual.value, number(1.0)), down.value));
    });
}

py::object calculateKellyScore(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("kelly_score"), [&]() -> py::object {
        Reply p = unpack(inner(self, CVT_STR("calculateWinRate"), &calculateWinRate, value_list,
                               memo, Pass::keyword));
        if (p.failed())
            return warn_fail(self, "calculateWinRate error");
        Reply b = unpack(inner(self, CVT_STR("calculateAverageWinLossRatio"),
                               &calculateAverageWinLossRatio, value_list, memo, Pass::keyword));
        if (b.failed())
            return warn_fail(self, "calculateAverageWinLossRatio error");
        // A zero ratio answers (False, None) before the division is reached.
        if (compare(b.value, py::int_(0), Py_EQ))
            return fail_none();
        // p - (1 - p) / b: p = 0.6 and b = 1.5 give 0.6 - 0.4 / 1.5 ≈ 0.3333.
        py::object score =
            sub(p.value, div(mul(sub(py::int_(1), p.value), number(1.0)), b.value));
        return stored(memo, CVT_STR("kelly_score"), score);
    });
}

py::object calculateTopPercentIncomeRatio(py::object self, py::object value_list,
                                          py::object percent, py::object memo) {
    return guarded([&]() -> py::object {
        // The sign of `percent` selects the memo key, so the top share and the low share are kept
        // apart.
        const bool top = compare(percent, py::int_(0), Py_GT);
        // The memo answers the share that was asked for.
        py::handle key = top ? CVT_STR("top5Win_ratio") : CVT_STR("Low5WinRatio");
        if (has(memo, key))
            return ok(get(memo, key));
        Returns r = ratio_values(self, value_list, memo);
        if (r.failed)
            return warn_fail(self, "getShouyiList error");
        const std::vector<double> &s = r.values();
        // Converted once for the kernel; `percent` must convert to a float, or the guard answers
        // failure.
        const double p = to_double(percent.ptr());
        cvc::perf::TopShare share{};
        crunch(s.size(), [&] { share = cvc::perf::top_share(s.data(), s.size(), p); });
        // An empty selection is a failure text, not an error.
        if (share.empty)
            return fail("No Trade list");
        if (!std::isfinite(share.count))
            cvt::int_of<long>(share.count); // raises as the host's int() does
        return stored(memo, key, f64(share.ratio));
    });
}

namespace {
// Works through the result's own Python operators and subscripting. Any Exception gives (False,
// None) because `none_on_error` is set, and so does a zero total. Example: income 5, average 2 and
// 10 times give 5 * 100 / 20 = 25.0.
py::object income_ratio(py::handle result, const char *income, const char *yield,
                        const char *times) {
    return guarded(
        [&]() -> py::object {
            py::object value = result[py::str(income)];
            py::object avg = result[py::str(yield)];
            py::object count = result[py::str(times)];
            py::object total = avg * count;
            if (cvt::compare(total, py::int_(0), Py_EQ))
                return fail_none();
            return ok(value * py::float_(100.0) / total);
        },
        true);
}
} // namespace

py::object maxIncomeRatio(py::object, py::object backtest_json) {
    return income_ratio(backtest_json, "maxIncome", "averageProfitYield", "profitTimes");
}

py::object minIncomeRatio(py::object, py::object backtest_json) {
    return income_ratio(backtest_json, "minIncome", "averageLoseYield", "lossesTimes");
}

py::object norm2standar(py::object, py::object date_str) {
    // The text before the first comma; outside any guard, so a failure here raises to the caller.
    py::object day = date_str.attr(CVT_STR("split"))(",")[py::int_(0)];
    auto part = [&](Py_ssize_t lo, Py_ssize_t hi) {
        return steal(PySequence_GetSlice(day.ptr(), lo, hi));
    };
    // Slices at 0:4, 4:6 and 6:8: "12345678" becomes "1234-56-78 00:00:00". A shorter text gives
    // shorter parts, not an error.
    return part(0, 4) + py::str("-") + part(4, 6) + py::str("-") + part(6, 8) +
           py::str(" 00:00:00");
}

// ---- returns ----

py::object calculateYield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("yield"), [&]() -> py::object {
        memo = own_memo(memo);
        // The length is taken first, the last value is read next and the first value after that.
        // An empty list raises IndexError here, which the guard turns into a failure.
        const std::size_t n = length(value_list);
        const double last = to_double(float_value(value_list, -1).ptr());
        const double first = to_double(float_value(value_list, 0).ptr());
        // Checked before the single-row case, so a lone zero row still raises.
        if (first == 0.0)
            zero_division();
        if (n <= 1)
            return stored(memo, CVT_STR("yield"), host(0.0));
        // First 100 and last 110 give (110 - 100) / 100 = 0.1.
        return stored(memo, CVT_STR("yield"), host((last - first) / first));
    });
}

py::object calculateAnnualizedReturns(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("annual_yield"), [&]() -> py::object {
        memo = own_memo(memo);
        // Zero or one row answers 0.0 without asking for a yield or a day count.
        if (length(value_list) <= 1)
            return stored(memo, CVT_STR("annual_yield"), host(0.0));
        Reply y = unpack(inner(self, CVT_STR("calculateYield"), &calculateYield, value_list, memo,
                               Pass::keyword));
        if (y.failed())
            return warn_fail(self, "getcalculateYield error");
        // The first and last days fill the two positional slots, so an override receives
        // (first_day, last_day).
        Reply days = unpack(inner(self, CVT_STR("countCalendarDays"), &countCalendarDays,
                                  first_day(value_list), last_day(value_list), Pass::position));
        if (days.failed())
            return warn_fail(self, "getTradeDays error");
        // (1 + y) ** (250 / days) - 1: y = 0.1 over 365 days gives 1.1 ** 0.685 - 1 ≈ 0.0675.
        return stored(memo, CVT_STR("annual_yield"),
                      annualise(add(py::int_(1), y.value), days.value));
    });
}

py::object calculateBenchYield(py::object self, py::object, py::object memo) {
    return memoised(memo, CVT_STR("benchmark_yield"), [&]() -> py::object {
        memo = own_memo(memo);
        // Ignores the value list it is given and always measures the calculator's
        // `market_price_list`.
        py::object prices = field(self, CVT_STR("market_price_list"));
        py::object front = cell(prices, 0, 1);
        // The first price is divided in its own kind and the last is converted with float(). This
        // runs before the length check, so an empty list raises IndexError, and a zero first price
        // raises even with a single row.
        py::object yield = div(sub(float_value(prices, -1), front), front);
        if (length(prices) <= 1)
            return stored(memo, CVT_STR("benchmark_yield"), host(0.0));
        return stored(memo, CVT_STR("benchmark_yield"), yield);
    });
}

py::object calculateBenchAnnuaReturns(py::object self, py::object, py::object memo) {
    return memoised(memo, CVT_STR("benchmark_annual_yield"), [&]() -> py::object {
        memo = own_memo(memo);
        py::object prices = field(self, CVT_STR("market_price_list"));
        if (length(prices) <= 1)
            return stored(memo, CVT_STR("benchmark_annual_yield"), host(0.0));
        // The price list takes the value-list slot; the compiled yield body ignores it anyway.
        Reply y = unpack(inner(self, CVT_STR("calculateBenchYield"), &calculateBenchYield, prices,
                               memo, Pass::keyword));
        if (y.failed())
            return warn_fail(self, "getBenchYield error");
        Reply days = unpack(inner(self, CVT_STR("countCalendarDays"), &countCalendarDays,
                                  first_day(prices), last_day(prices), Pass::position));
        if (days.failed())
            return warn_fail(self, "getTradeDays error");
        return stored(memo, CVT_STR("benchmark_annual_yield"),
                      annualise(add(py::int_(1), y.value), days.value));
    });
}

py::object calculateAverageYield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("average_yield"), [&]() -> py::object {
        Returns r = ratio_values(self, value_list, memo);
        // This failure is not logged, unlike the trade-share measures.
        if (r.failed)
            return fail("getShouyiList error");
        const std::vector<double> &s = r.values();
        return stored(memo, CVT_STR("average_yield"), f64(cvc::perf::mean(s.data(), s.size())));
    });
}

py::object calculateAverage_Extra_Yield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("average_extra_yield"), [&]() -> py::object {
        // The excess series comes from getDeltaShouyiList, with the memo passed by keyword.
        Reply r = excess_series(self, value_list, memo);
        if (r.failed())
            return fail("get getDeltaShouyiList error");
        std::vector<double> s = doubles(r.value);
        return stored(memo, CVT_STR("average_extra_yield"),
                      f64(cvc::perf::mean(s.data(), s.size())));
    });
}

// Uses the portfolio's yield less the benchmark's yield, and the day count of the portfolio's own
// first and last days.
py::object calcExceedAnnualYield(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("exceed_annual_yield"), [&]() -> py::object {
        memo = own_memo(memo);
        if (length(value_list) <= 1)
            return stored(memo, CVT_STR("exceed_annual_yield"), host(0.0));
        Reply y = unpack(inner(self, CVT_STR("calculateYield"), &calculateYield, value_list, memo,
                               Pass::keyword));
        if (y.failed())
            return fail("getcalculateYield error");
        Reply b = unpack(inner(self, CVT_STR("calculateBenchYield"), &calculateBenchYield,
                               value_list, memo, Pass::keyword));
        if (b.failed())
            return fail("getBenchYield error");
        Reply days = unpack(inner(self, CVT_STR("countCalendarDays"), &countCalendarDays,
                                  first_day(value_list), last_day(value_list), Pass::position));
        if (days.failed())
            return fail("getTradeDays error");
        // y = 0.2 and b = 0.1 over 500 days give 1.1 ** 0.5 - 1 ≈ 0.0488.
        return stored(memo, CVT_STR("exceed_annual_yield"),
                      annualise(sub(add(py::int_(1), y.value), b.value), days.value));
    });
}

// ---- win rates and volatility ----

py::object calculateStandard(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("standard"), [&]() -> py::object {
        Reply r = excess_series(self, value_list, memo);
        if (r.failed())
            return fail("get getDeltaShouyiList error");
        std::vector<double> s = doubles(r.value);
        double sd = 0;
        // The excess series is read into doubles first, so the kernel can run without the GIL.
        crunch(s.size(), [&] { sd = cvc::perf::std_dev(s.data(), s.size(), 0); });
        return stored(memo, CVT_STR("standard"), f64(sd));
    });
}

py::object calculateWinRate(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("win_rate"), [&]() -> py::object {
        Returns r = ratio_values(self, value_list, memo);
        if (r.failed)
            return fail("getShouyiList error");
        const std::vector<double> &s = r.values();
        // Checked before the division, so an empty series is a failure text, not a quotient.
        if (s.empty())
            return fail("no shouyi list");
        const double wins = static_cast<double>(split_of(s).wins);
        return stored(memo, CVT_STR("win_rate"),
                      host(wins * 1.0 / (static_cast<double>(s.size()) + 0.001)));
    });
}

py::object calculateBenchmarkWinRate(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("benchmark_win_rate"), [&]() -> py::object {
        Reply r = excess_series(self, value_list, memo);
        if (r.failed())
            return fail("getDeltaShouyiList error");
        std::vector<double> s = doubles(r.value);
        if (s.empty())
            return fail("no delta shouyi list");
        const double wins = static_cast<double>(split_of(s).wins);
        return stored(memo, CVT_STR("benchmark_win_rate"),
                      host(wins * 1.0 / static_cast<double>(s.size())));
    });
}

py::object calculateVolatility(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("volatility"), [&]() -> py::object {
        std::vector<double> listed;
        const std::vector<double> *s = &listed;
        DayDataPtr days;
        std::shared_ptr<const std::vector<double>> held;
        // Without a memo nobody sees the series: the class's own one is not built as a list.
        if (memo.is_none() && pairs_list(value_list) && own(self, CVT_STR("getShouyiList"))) {
            // `days` keeps the shared read alive while `s` points into its returns.
            days = day_data(value_list);
            // A zero previous value fails the way the series operation would, instead of raising.
            if (days->zero_at >= 0)
                return fail("getShouyiList error");
            s = &days->returns;
        } else {
            Returns r = ratio_values(self, value_list, memo);
            if (r.failed)
                return fail("getShouyiList error");
            if (r.kept) {
                s = r.kept.get();
                // `r` ends with this block, so `held` keeps the kept vector alive for `s`.
                held = r.kept;
            } else {
                // The read series is moved out, because `r` is gone after this block.
                listed = std::move(r.read);
            }
        }
        double v = 0;
        crunch(s->size(), [&] { v = cvc::perf::volatility(s->data(), s->size()); });
        // A host float, unlike the numpy kinds most other measures answer.
        return stored(memo, CVT_STR("volatility"), host(v));
    });
}

py::object calculateBenchmarkVolatility(py::object self, py::object, py::object memo) {
    return memoised(memo, CVT_STR("benchmark_volatility"), [&]() -> py::object {
        // Ignores the value list; reads only the values of `market_ratio_list`, with no days.
        Rows ratios = read_rows(field(self, CVT_STR("market_ratio_list")), false, false);
        double v = 0;
        crunch(ratios.size(),
               [&] { v = cvc::perf::volatility(ratios.values.data(), ratios.size()); });
        return stored(memo, CVT_STR("benchmark_volatility"), host(v));
    });
}

py::object calculateMaxVolatility(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("max_volatility"), [&]() -> py::object {
        Rows rows = read_rows(value_list, false, false);
        // The same error numpy's max raises on an empty array.
        if (rows.size() == 0)
            raise(PyExc_ValueError,
                  "zero-size array to reduction operation maximum which has no identity");
        double hi = 0, lo = 0;
        crunch(rows.size(), [&] {
            hi = cvc::perf::max(rows.values.data(), rows.size());
            lo = cvc::perf::min(rows.values.data(), rows.size());
        });
        // Computed in doubles, so a zero minimum gives inf or NaN: values from 80 to 120 give (120
        // - 80) / 80 = 0.5.
        return stored(memo, CVT_STR("max_volatility"), f64((hi - lo) / lo));
    });
}

// ---- Sharpe, downside risk and Sortino ----

py::object calculateDownsideRisk(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("downside_risk"), [&]() -> py::object {
        DayDataPtr days = day_data(value_list);
        // The returns are checked before the benchmark ratios are read, so a zero value's error
        // comes before any missing ratio.
        const std::vector<double> &r = days->checked_returns();
        auto b_kept = day_ratios(self, days);
        const std::vector<double> &b = *b_kept;
        // With fewer than two rows there are no returns, and the host's division error is raised.
        if (r.empty())
            raise(PyExc_ZeroDivisionError, "division by zero");
        cvc::perf::Downside risk{};
        crunch(r.size(), [&] { risk = cvc::perf::downside_risk(r.data(), b.data(), r.size()); });
        if (risk.overflow_at >= 0) {
            // The host's power of a float raises when the square is out of range.
            errno = ERANGE;
            // `PyErr_SetFromErrno` with ERANGE builds the OverflowError the host raises for an
            // out-of-range float power.
            PyErr_SetFromErrno(PyExc_OverflowError);
            throw py::error_already_set();
        }
        return stored(memo, CVT_STR("downside_risk"), host(risk.value));
    });
}

py::object calculateSortino(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("sortino"), [&]() -> py::object {
        Reply annual = unpack(inner(self, CVT_STR("calculateAnnualizedReturns"),
                                    &calculateAnnualizedReturns, value_list, memo, Pass::position));
        if (annual.failed())
            return fail("getAnnualYield error");
        // The first and last days fill the two positional slots of getRiskFreeRate.
        Reply rate = unpack(inner(self, CVT_STR("getRiskFreeRate"), &getRiskFreeRate,
                                  first_day(value_list), last_day(value_list), Pass::position));
        py::object r = rate.value;
        if (rate.failed()) {
            warn(self, "getRiskFreeRate error");
            // The error text is no rate: the calculator's own rate stands in.
            r = field(self, CVT_STR("risk_free_rate"));
        }
        Reply risk = unpack(inner(self, CVT_STR("calculateDownsideRisk"), &calculateDownsideRisk,
                                  value_list, memo, Pass::position));
        if (risk.failed())
            return fail("getdownside_risk error");
        // A zero host-float risk raises in `div`, and the guard turns that into a failure.
        return stored(memo, CVT_STR("sortino"), div(sub(annual.value, r), risk.value));
    });
}

py::object calculateSharpeRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("sharpe_ratio"), [&]() -> py::object {
        // With no memo, the compiled volatility takes its no-list shortcut and an override gets
        // only the value list. Neither sub-result is kept in this memo.
        Reply vol = unpack(inner(self, CVT_STR("calculateVolatility"), &calculateVolatility,
                                 value_list, py::none(), Pass::none));
        if (vol.failed())
            return fail("calculateVolatility error");
        Reply annual =
            unpack(inner(self, CVT_STR("calculateAnnualizedReturns"), &calculateAnnualizedReturns,
                         value_list, py::none(), Pass::none));
        if (annual.failed())
            return warn_fail(self, "calculateAnnualizedReturns error");
        // (annual - risk_free_rate) / volatility; a zero host-float volatility raises, and the
        // guard answers failure.
        py::object excess = sub(annual.value, field(self, CVT_STR("risk_free_rate")));
        return stored(memo, CVT_STR("sharpe_ratio"), div(mul(excess, number(1.0)), vol.value));
    });
}

// ---- information ratio and tracking error ----

namespace {
// Excess of each day's return over the benchmark ratio of that day; None when the trading
// days cannot be counted.
// Each day's return and the benchmark ratio of that day, for their differences; `counted` false
// when the trading days cannot be counted.
struct Excess {
    // Holds the batch's read alive; the returns start with the second row.
    DayDataPtr data;
    // Aligned with the returns index by index: entry i is the ratio of the day of row i + 1.
    std::shared_ptr<const std::vector<double>> ratios;
    bool counted = false;
    std::size_t size() const { return data->returns.size(); }
    // The excess of day i, made when read rather than kept in an array.
    auto of() const {
        // Raw pointers, valid only while this Excess and its shared data are alive.
        const double *r = data->returns.data(), *b = ratios->data();
        return [r, b](std::size_t i) { return r[i] - b[i]; };
    }
};
Excess excess_by_day(py::handle self, py::handle value_list) {
    Excess out;
    out.data = day_data(value_list);
    const Rows &rows = out.data->rows;
    // Called for its check only: a zero previous value raises before any ratio is read.
    out.data->checked_returns();
    out.ratios = day_ratios(self, out.data);
    // Tested after the reads, so an empty list still goes through day_data and day_ratios before
    // raising.
    if (rows.size() == 0)
        raise(PyExc_IndexError, "list index out of range");
    Reply days = unpack(inner(self, CVT_STR("countCalendarDays"), &countCalendarDays,
                              rows.first_day, rows.last_day, Pass::position));
    // Only the flag of the day count matters; the count itself is not used.
    out.counted = truthy(days.flag);
    return out;
}
} // namespace

py::object calculateInformationRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("information_ratio"), [&]() -> py::object {
        Excess e = excess_by_day(self, value_list);
        if (!e.counted)
            return fail("no trading days");
        double m = 0, sd = 0;
        crunch(e.size(), [&] {
            // Annualised mean over annualised deviation: mean 0.001 and sd 0.01 give 0.25 / (0.01
            // × 15.811) ≈ 1.581. Computed in doubles, so a zero deviation gives inf or NaN.
            m = cvc::perf::mean_of(e.of(), e.size()) * 250;
            sd = cvc::perf::std_dev_of(e.of(), e.size(), 0) * cvc::perf::sqrt250;
        });
        return stored(memo, CVT_STR("information_ratio"), f64(m * 1.0 / sd));
    });
}

py::object calculateTrackingError(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("tracking_error"), [&]() -> py::object {
        Excess e = excess_by_day(self, value_list);
        if (!e.counted)
            return fail("no trading days");
        double sd = 0;
        crunch(e.size(), [&] { sd = cvc::perf::std_dev_of(e.of(), e.size(), 0); });
        // The daily deviation scaled by `sqrt250`.
        return stored(memo, CVT_STR("tracking_error"), f64(sd * cvc::perf::sqrt250));
    });
}

// ---- beta, alpha and Treynor ----

py::object calculateBetaMeta(py::object, py::object market_ratio_list,
                             py::object portfoilo_ratio_list) {
    // Any Exception, the length mismatch among them, answers (False, None). The market list is the
    // first argument to the beta kernel and the portfolio list the second.
    return guarded(
        [&]() -> py::object {
            std::vector<double> x = doubles(market_ratio_list);
            std::vector<double> y = doubles(portfoilo_ratio_list);
            if (x.size() != y.size())
                raise(PyExc_ValueError, "the two lists differ in length");
            double b = 0;
            crunch(x.size(), [&] { b = cvc::perf::beta(x.data(), y.data(), x.size()); });
            return ok(f64(b));
        },
        true);
}

py::object calculateBeta(py::object self, py::object value_list, py::object memo) {
    return memoised(
        memo, CVT_STR("beta"),
        [&]() -> py::object {
            DayDataPtr days = day_data(value_list);
            bool not_number = false;
            const std::vector<double> &r = days->checked_returns();
            auto b_kept = day_ratios(self, days, &not_number);
            const std::vector<double> &b = *b_kept;
            // A non-numeric ratio is logged and answers a text, even though other errors here
            // answer None.
            if (not_number)
                return warn_fail(self, "__calculateBetaMeta error");
            double beta = 0;
            // Benchmark first and portfolio second, the same order as calculateBetaMeta.
            crunch(r.size(), [&] { beta = cvc::perf::beta(b.data(), r.data(), r.size()); });
            return stored(memo, CVT_STR("beta"), f64(beta));
        },
        true);
}

py::object calculateDualBeta(py::object self, py::object value_list, py::object memo) {
    return guarded(
        [&]() -> py::object {
            // Answers from the memo only when both halves are present; one alone is computed
            // again.
            if (has(memo, CVT_STR("beta+")) && has(memo, CVT_STR("beta-")))
                return ok(py::make_tuple(get(memo, CVT_STR("beta+")), get(memo, CVT_STR("beta-"))));
            DayDataPtr days = day_data(value_list);
            const std::vector<double> &r = days->checked_returns();
            auto b_kept = day_ratios(self, days);
            const std::vector<double> &b = *b_kept;
            std::vector<std::size_t> up, down;
            double plus = 0, minus = 0;
            crunch(r.size(), [&] {
                // Splits the day indexes by whether the benchmark ratio is above or below its
                // mean; no Python is touched, so this may run without the GIL.
                cvc::perf::split_at_mean(b.data(), b.size(), up, down);
                auto beta_of = [&](const std::vector<std::size_t> &days) {
                    std::vector<double> x(days.size()), y(days.size());
                    for (std::size_t k = 0; k < days.size(); ++k) {
                        x[k] = b[days[k]];
                        y[k] = r[days[k]];
                    }
                    return cvc::perf::beta(x.data(), y.data(), x.size());
                };
                plus = beta_of(up);
                minus = beta_of(down);
            });
            py::object p = f64(plus), m = f64(minus);
            // The pair is stored only after both betas are computed.
            put(memo, CVT_STR("beta+"), p);
            put(memo, CVT_STR("beta-"), m);
            return ok(py::make_tuple(p, m));
        },
        true);
}

py::object calculateAlpha(py::object self, py::object value_list, py::object market_value_list,
                          py::object memo) {
    return guarded([&]() -> py::object {
        // With no market list given, the calculator's own price list stands in.
        if (market_value_list.is_none())
            market_value_list = field(self, CVT_STR("market_price_list"));
        if (has(memo, CVT_STR("alpha")))
            return ok(get(memo, CVT_STR("alpha")));
        Reply realized =
            unpack(inner(self, CVT_STR("calculateAnnualizedReturns"), &calculateAnnualizedReturns,
                         value_list, memo, Pass::position));
        if (realized.failed())
            return warn_fail(self, "calculateAnnualizedReturns error");
        // No memo here: the memo's "annual_yield" belongs to `value_list` and would otherwise be
        // answered for the market list.
        Reply market =
            unpack(inner(self, CVT_STR("calculateAnnualizedReturns"), &calculateAnnualizedReturns,
                         market_value_list, py::none(), Pass::none));
        if (market.failed())
            return warn_fail(self, "calculateAnnualizedReturns error");
        Reply beta = unpack(inner(self, CVT_STR("calculateBeta"), &calculateBeta, value_list, memo,
                                  Pass::position));
        if (beta.failed())
            return fail("calculateBeta error");
        py::object rf = field(self, CVT_STR("risk_free_rate"));
        // realized - (rf + (market - rf) × beta): 0.12, 0.03, 0.08 and 1.2 give 0.12 - (0.03 +
        // 0.06) = 0.03.
        py::object alpha = sub(realized.value, add(rf, mul(sub(market.value, rf), beta.value)));
        return stored(memo, CVT_STR("alpha"), alpha);
    });
}

py::object calculateDualAlpha(py::object self, py::object value_list, py::object memo) {
    return guarded([&]() -> py::object {
        if (has(memo, CVT_STR("alpha+")) && has(memo, CVT_STR("alpha-")))
            return ok(py::make_tuple(get(memo, CVT_STR("alpha+")), get(memo, CVT_STR("alpha-"))));
        DayDataPtr data = day_data(value_list);
        // The rows held (tuples of two): their days and values outlive any code run below. A
        // read that kept only values takes the rows again now, and the ratios of their days:
        // ratios kept from the read are of its days, which the rows taken again may not hold.
        Refs again;
        const Refs &rows = held_rows(*data, again);
        auto b_kept = data->rows.has_days()
                          ? day_ratios(self, data)
                          : std::make_shared<const std::vector<double>>(ratios_by_day(self, rows));
        const std::vector<double> &b = *b_kept;
        std::vector<std::size_t> up, down;
        // Index k stands for row k + 1, since the ratios start with the second row.
        cvc::perf::split_at_mean(b.data(), b.size(), up, down);
        py::object prices = field(self, CVT_STR("market_price_dict"));
        // Both halves are read before either is measured: the measure runs Python code.
        auto half = [&](std::vector<std::size_t> &days) {
            // In day order, by the days' own texts (a run's days usually are already).
            auto before = [&](std::size_t a, std::size_t c) {
                PyObject *x = PyTuple_GET_ITEM(rows[a + 1], 0);
                PyObject *y = PyTuple_GET_ITEM(rows[c + 1], 0);
                Foreign f(own_code(x) || own_code(y));
                int lt = PyObject_RichCompareBool(x, y, Py_LT);
                if (lt < 0)
                    throw py::error_already_set();
                return lt != 0;
            };
            // A stable sort keeps rows with equal days in their first order; ascending days let
            // DayWalk follow the dict's order.
            if (!std::is_sorted(days.begin(), days.end(), before))
                std::stable_sort(days.begin(), days.end(), before);
            py::list values, market;
            DayWalk price_of(prices);
            for (std::size_t k : days) {
                PyObject *row = rows[k + 1];
                py::object day = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, 0));
                py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(row, 1));
                values.append(py::make_tuple(day, value));
                // A day missing from `market_price_dict` raises KeyError, and the guard answers
                // failure.
                market.append(py::make_tuple(day, price_of[day.ptr()]));
            }
            return std::make_pair(values, market);
        };
        auto alpha_of = [&](const std::pair<py::list, py::list> &lists) {
            if (own(self, CVT_STR("calculateAlpha")))
                return unpack(calculateAlpha(self, lists.first, lists.second, py::none()));
            return unpack(call(self, CVT_STR("calculateAlpha"), py::arg("value_list") = lists.first,
                               py::arg("market_value_list") = lists.second));
        };
        auto up_lists = half(up);
        auto down_lists = half(down);
        Reply plus = alpha_of(up_lists);
        // A failure in either half is logged and answers (False, None), and nothing is stored.
        if (plus.failed()) {
            warn(self, "calculateAlpha plus error");
            return fail_none();
        }
        Reply minus = alpha_of(down_lists);
        if (minus.failed()) {
            warn(self, "calculateAlpha minus error");
            return fail_none();
        }
        // Stored only when both halves succeeded.
        put(memo, CVT_STR("alpha+"), plus.value);
        put(memo, CVT_STR("alpha-"), minus.value);
        return ok(py::make_tuple(plus.value, minus.value));
    });
}

py::object calculateTreynorRatio(py::object self, py::object value_list, py::object memo) {
    return memoised(
        memo, CVT_STR("treynor_ratio"),
        [&]() -> py::object {
            Reply realized =
                unpack(inner(self, CVT_STR("calculateAnnualizedReturns"),
                             &calculateAnnualizedReturns, value_list, memo, Pass::position));
            if (realized.failed())
                return warn_fail(self, "calculateAnnualizedReturns error");
            Reply beta = unpack(inner(self, CVT_STR("calculateBeta"), &calculateBeta, value_list,
                                      memo, Pass::position));
            if (beta.failed())
                return answer(false, beta.value);
            py::object rf = field(self, CVT_STR("risk_free_rate"));
            // (realized - rf) / beta; any Exception answers (False, None) because `none_on_error`
            // is set.
            return stored(memo, CVT_STR("treynor_ratio"),
                          div(mul(sub(realized.value, rf), number(1.0)), beta.value));
        },
        true);
}

// ---- scores ----

py::object calculateStockScore(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("stock_score"), [&]() -> py::object {
        // Every part runs without a memo, so an override receives only the value list.
        Reply sharpe = unpack(inner(self, CVT_STR("calculateSharpeRatio"), &calculateSharpeRatio,
                                    value_list, py::none(), Pass::none));
        if (sharpe.failed())
            return fail("calculateSharpeRatio error");
        Reply all = unpack(inner(self, CVT_STR("calculateYield"), &calculateYield, value_list,
                                 py::none(), Pass::none));
        if (all.failed())
            return fail("calculateYield error");
        // The compiled benchmark yield ignores the value list and reads the calculator's prices.
        Reply bench = unpack(inner(self, CVT_STR("calculateBenchYield"), &calculateBenchYield,
                                   value_list, py::none(), Pass::none));
        if (bench.failed())
            return fail("calculateBenchYield error");
        Reply vol = unpack(inner(self, CVT_STR("calculateVolatility"), &calculateVolatility,
                                 value_list, py::none(), Pass::none));
        if (vol.failed())
            return fail("calculateVolatility error");
        Reply down = unpack(inner(self, CVT_STR("calculateMaxDrawdown"), &calculateMaxDrawdown,
                                  value_list, py::none(), Pass::none));
        if (down.failed())
            return fail("calculateMaxDrawdown error");
        // 0.3 × sharpe + 0.3 × (yield - bench) + 0.15 × vol + 0.25 × drawdown: 1.0, 0.2, 0.1, 0.2
        // and 0.1 give 0.3 + 0.03 + 0.03 + 0.025 = 0.385.
        py::object score = add(add(add(mul(sharpe.value, number(0.3)),
                                       mul(sub(all.value, bench.value), number(0.3))),
                                   mul(vol.value, number(0.15))),
                               mul(down.value, number(0.25)));
        return stored(memo, CVT_STR("stock_score"), score);
    });
}

py::object calculateFuturesScore(py::object self, py::object value_list, py::object memo) {
    return memoised(memo, CVT_STR("futures_score"), [&]() -> py::object {
        Reply sharpe = unpack(inner(self, CVT_STR("calculateSharpeRatio"), &calculateSharpeRatio,
                                    value_list, py::none(), Pass::none));
        if (sharpe.failed())
            return fail("calculateSharpeRatio error");
        Reply annual =
            unpack(inner(self, CVT_STR("calculateAnnualizedReturns"), &calculateAnnualizedReturns,
                         value_list, py::none(), Pass::none));
        if (annual.failed())
            return fail("calculateAnnualizedReturns error");
        Reply down = unpack(inner(self, CVT_STR("calculateMaxDrawdown"), &calculateMaxDrawdown,
                                  value_list, py::none(), Pass::none));
        if (down.failed())
            return fail("calculateMaxDrawdown error");
        // 0.4 × sharpe + 0.4 × annual + 0.2 × drawdown: 1.0, 0.15 and 0.1 give 0.4 + 0.06 + 0.02 =
        // 0.48.
        py::object score =
            add(add(mul(sharpe.value, number(0.4)), mul(annual.value, number(0.4))),
                mul(down.value, number(0.2)));
        return stored(memo, CVT_STR("futures_score"), score);
    });
}

} // namespace pm
