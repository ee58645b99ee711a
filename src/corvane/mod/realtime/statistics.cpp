// Per-symbol profit statistics of a live run's trade log, and the profit report over them: a
// frame with Chinese labels, the realised-profit curve, its maximum drawdown and a chart.
// The walk keeps Python's number kinds (ints stay ints, left-to-right evaluation); the
// drawdown searches run natively over the curve's doubles.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/pynum.hpp"
#include "cvc/drawdown.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::Num;

// ---- record access -----------------------------------------------------------------------

// `x == 0` as Python answers it.
bool is_zero(const Num &x) {
    // Ints and floats are compared natively; any other kind goes through Python's own ==.
    if (x.kind() == Num::Int)
        return x.as_int() == 0;
    if (x.kind() == Num::Float)
        return x.as_float() == 0.0;
    return cvt::compare(x.object(), py::int_(0), Py_EQ);
}

// ---- the walk ----------------------------------------------------------------------------

// A symbol's state after its last kept record (the zero state before any).
struct Symbol {
    // records holds the symbol's records in walk order. net is the running sum of trade_amount.
    // last is the cash result of the round trip still open. total is the realised profit so far.
    py::list records;
    Num net = Num::of_int(0);
    Num last = Num::of_int(0);
    Num total = Num::of_int(0);
};

// Records come from get_tradelogs sorted by time. Each record is annotated in place with
// net_position, last_value, day_profit and total_profit.
py::object calcu_symbol_profit(py::object self, py::object with_init_position) {
    const bool with_init = cvt::truthy(with_init_position);
    py::object logs = cvt::invoke_method(self, CVT_STR("get_tradelogs"));

    py::dict index; // asset_code -> its place in `symbols`, in the order first met
    std::vector<Symbol> symbols;
    Num init_asset = Num::of_int(0);
    const Num minus_one = Num::of_int(-1);
    const Num zero = Num::of_int(0);

    auto walk = [&](py::handle record) {
        // When initial positions are left out, INIT records take no part in any symbol. Their
        // trade_value instead adds to the capital the report measures against.
        if (!with_init) {
            py::object kind = cvt::get_item(record, CVT_STR("symbol_ty"));
            // An exact str is compared directly; any other kind falls back to Python ==.
            const bool init = PyUnicode_CheckExact(kind.ptr())
                                  ? PyUnicode_Compare(kind.ptr(), CVT_STR("INIT").ptr()) == 0
                                  : cvt::compare(kind, CVT_STR("INIT"), Py_EQ);
            if (init) {
                init_asset = init_asset + Num::of(cvt::get_item(record, CVT_STR("trade_value")));
                return;
            }
        }
        py::object code = cvt::get_item(record, CVT_STR("asset_code"));
        std::size_t at;
        // PyDict_GetItemWithError returns NULL both for a missing key and on an error, so the
        // error is checked before a new symbol is made.
        if (PyObject *found = PyDict_GetItemWithError(index.ptr(), code.ptr())) {
            at = PyLong_AsSize_t(found);
        } else {
            if (PyErr_Occurred())
                throw py::error_already_set();
            at = symbols.size();
            index[code] = py::int_(at);
            symbols.emplace_back();
        }
        Symbol &s = symbols[at];
        const bool seen = PyList_GET_SIZE(s.records.ptr()) > 0;

        // Example: trade_amount 100, trade_value 1000, commissions 5 and no cost give net 100,
        // last -1005 and day_profit 0. A later record with trade_amount -100, trade_value -1100
        // and commissions 5 gives net 0 and last 90. That closes the round trip: day_profit
        // becomes 90, last goes back to 0 and total becomes 90.
        Num net = s.net + Num::of(cvt::get_item(record, CVT_STR("trade_amount")));
        cvt::set_item(record, CVT_STR("net_position"), net.object());
        Num last = s.last + Num::of(cvt::get_item(record, CVT_STR("trade_value"))) * minus_one;
        last = last - Num::of(cvt::get_item(record, CVT_STR("commissions")));
        py::object cost = cvt::get_item(record, CVT_STR("cost"));
        // A falsy cost, such as None or 0, counts as zero.
        last = last - (cvt::truthy(cost) ? Num::of(cost) : zero);
        Num day = zero;
        // A round trip closes only when net returns to zero after earlier records. A symbol's
        // first record never closes one, even with trade_amount 0.
        if (seen && is_zero(net)) {
            last.object();
            day = last;
            last = zero;
        }
        cvt::set_item(record, CVT_STR("last_value"), last.object());
        cvt::set_item(record, CVT_STR("day_profit"), day.object());
        Num total = s.total + day;
        cvt::set_item(record, CVT_STR("total_profit"), total.object());
        if (PyList_Append(s.records.ptr(), record.ptr()) < 0)
            throw py::error_already_set();
        s.net = net;
        s.last = last;
        s.total = total;
    };
    // get_tradelogs returns a list, which is walked through its borrowed items; any other iterable
    // is walked generically.
    if (PyList_CheckExact(logs.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(logs.ptr()); ++i)
            walk(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(logs.ptr(), i)));
    } else {
        for (py::handle record : py::iter(logs))
            walk(record);
    }

    // With initial positions included, init_asset stays 0 and the capital is just capital_base.
    py::object capital = cvt::steal(PyNumber_Add(
        cvt::get_attr(self, CVT_STR("capital_base")).ptr(), init_asset.object().ptr()));
    py::object data = cvt::invoke(global(CVT_STR("defaultdict")), py::handle(reinterpret_cast<PyObject *>(&PyList_Type)));
    Py_ssize_t pos = 0;
    PyObject *code, *place;
    // The dict keeps insertion order, so symbols appear in data in the order they were first met.
    while (PyDict_Next(index.ptr(), &pos, &code, &place))
        cvt::set_item(data, code, symbols[PyLong_AsSize_t(place)].records);
    return cvt::invoke(global(CVT_STR("_ProfitProxy")), data, capital);
}

// ---- the report --------------------------------------------------------------------------

// The curve as contiguous doubles (an n x 1 column reads as n values).
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
// forcecast converts ints or objects to float64 instead of refusing them.
Doubles doubles(py::handle values) {
    py::object np = global(CVT_STR("np"));
    return cvt::get_attr(np, CVT_STR("ascontiguousarray"))(
        values, py::arg("dtype") = cvt::get_attr(np, CVT_STR("float64")));
}

// Rows are grouped symbol by symbol, not by time. Only the fields named in _columns are kept, and
// they are then relabelled in the same order.
void proxy_init(py::object self, py::object data, py::object capital_asset) {
    py::list rows;
    for (py::handle records : cvt::invoke_method(data, CVT_STR("values")))
        for (py::handle record : records)
            rows.append(record);
    py::object columns = cvt::get_attr(self, CVT_STR("_columns"));
    py::object frame = cvt::get_attr(global(CVT_STR("pd")), CVT_STR("DataFrame"))(
        rows, py::arg("columns") = py::list(cvt::invoke_method(columns, CVT_STR("keys"))));
    cvt::set_attr(frame, CVT_STR("columns"),
                  py::list(cvt::invoke_method(columns, CVT_STR("values"))));
    cvt::set_attr(self, CVT_STR("_data"), frame);
    cvt::set_attr(self, CVT_STR("capital_asset"), capital_asset);
}

// Given a name, this returns that symbol's rows without the code column. Otherwise per-symbol
// profits are summed at each time, and the summed total column is replaced by the running sum of
// those profits.
py::object proxy_df(py::object self, py::object name) {
    py::object data = cvt::get_attr(self, CVT_STR("_data"));
    if (!name.is_none()) {
        py::object mine = cvt::rich_compare(data[CVT_STR("代码")], name, Py_EQ);
        return data[mine].attr(CVT_STR("drop"))(py::arg("columns") = CVT_STR("代码"));
    }
    py::list kept;
    kept.append(CVT_STR("盈亏"));
    kept.append(CVT_STR("总盈亏"));
    py::object summed =
        cvt::invoke_method(data, CVT_STR("groupby"), CVT_STR("时间"))[kept].attr(CVT_STR("sum"))();
    // assign, not item assignment: pandas takes a frame only C++ holds for a chained copy.
    py::dict running;
    running[CVT_STR("总盈亏")] = cvt::invoke_method(summed[CVT_STR("盈亏")], CVT_STR("cumsum"));
    summed = cvt::get_attr(summed, CVT_STR("assign"))(**running);
    return cvt::invoke_method(summed, CVT_STR("reset_index"));
}

py::object max_drawdown(py::object self, py::object df_cum) {
    Doubles curve = doubles(df_cum);
    const std::size_t n = static_cast<std::size_t>(curve.size());
    // An empty curve gives NaN rather than calling the native search.
    if (n == 0)
        return global(CVT_STR("np")).attr(CVT_STR("nan"));
    const double base = py::cast<double>(cvt::get_attr(self, CVT_STR("capital_asset")));
    const double *v = curve.data();
    double worst;
    {
        // The GIL is released only around the native search, which reads the buffer of `curve`,
        // held alive in this frame.
        cvt::ReleaseGil release;
        worst = cvc::drawdown::max_drawdown(v, n, base);
    }
    py::object value = cvt::invoke(cvt::get_attr(global(CVT_STR("np")), CVT_STR("float64")), worst);
    // The result is rounded to four places through np.float64's own rounding.
    return cvt::invoke_method(value, CVT_STR("__round__"), 4);
}

void proxy_plot(py::object self, py::object name) {
    py::object pyplot = cvt::steal(PyImport_Import(CVT_STR("matplotlib.pyplot").ptr()));
    cvt::invoke_method(cvt::get_attr(pyplot, CVT_STR("style")), CVT_STR("use"), "ggplot");
    py::list kept;
    kept.append(CVT_STR("时间"));
    kept.append(CVT_STR("总盈亏"));
    py::object curve = cvt::invoke_method(
        cvt::invoke_method(self, CVT_STR("df"), name)[kept], CVT_STR("set_index"), CVT_STR("时间"));
    // values is an n x 1 array; doubles reads it as n points, and the same array goes to
    // _calcu_max_drawdown for the label.
    py::object values = cvt::get_attr(curve, CVT_STR("values"));
    Doubles points = doubles(values);
    const std::size_t n = static_cast<std::size_t>(points.size());
    if (n == 0)
        cvt::raise(PyExc_ValueError, "attempt to get argmax of an empty sequence");
    // The marked interval is the one on the equity curve, the one the label measures.
    const double base = py::cast<double>(cvt::get_attr(self, CVT_STR("capital_asset")));
    const double *v = points.data();
    cvc::drawdown::Interval interval;
    {
        cvt::ReleaseGil release;
        interval = cvc::drawdown::max_drawdown_interval(v, n, base);
    }

    py::object ax = cvt::get_attr(curve, CVT_STR("plot"))(py::arg("title") = "盈亏曲线");
    py::object drawdown = cvt::invoke_method(self, CVT_STR("_calcu_max_drawdown"), values);
    cvt::invoke_method(ax, CVT_STR("set_xlabel"),
                       cvt::invoke_method(py::str("最大回撤: {}"), CVT_STR("format"), drawdown));
    py::object times = cvt::get_attr(curve, CVT_STR("index"));
    py::list xs, ys;
    // The end of the interval is marked first and its start second. times is indexed by position,
    // matching the points' order.
    for (std::size_t at : {interval.end, interval.start}) {
        xs.append(times[py::int_(at)]);
        ys.append(py::float_(v[at]));
    }
    cvt::get_attr(ax, CVT_STR("plot"))(xs, ys, "v", py::arg("color") = "Green",
                                       py::arg("markersize") = 8, py::arg("alpha") = 0.7,
                                       py::arg("label") = "最大回撤区间");
    cvt::invoke_method(pyplot, CVT_STR("show"));
}

// The key order fixes the frame's column order, and each English field name is relabelled to the
// paired label.
py::object column_table() {
    static const char *const table[][2] = {
        {"asset_code", "代码"},     {"dt", "时间"},          {"operation_type", "操作"},
        {"trade_amount", "数量"},   {"trade_price", "价格"}, {"commissions", "手续费"},
        {"cost", "税费"},           {"day_profit", "盈亏"},  {"total_profit", "总盈亏"},
    };
    py::object columns = cvt::import_from("collections", "OrderedDict")();
    for (const auto &entry : table)
        columns[py::str(entry[0])] = py::str(entry[1]);
    return columns;
}

} // namespace

CORVANE_MODULE(m) {
    m.doc() = "Per-symbol profit statistics of a live run's trade log, and the profit report.";
    cvt::bind_globals(m);
    m.attr(CVT_STR("defaultdict")) = cvt::import_from("collections", "defaultdict");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");

    cvt::ClassBuilder mixin(m, "StatisticsMixin");
    mixin.doc("交易统计提供的方法Mixin");
    mixin.def("calcu_symbol_profit", &calcu_symbol_profit, py::arg("self"),
              py::arg("with_init_position") = true);
    mixin.finish();

    cvt::ClassBuilder proxy(m, "_ProfitProxy");
    proxy.doc("A live run's trade records with their profits: per-symbol rows, the profit\n"
              "curve, its maximum drawdown and a chart of it.");
    // _columns is a class attribute, so it is shared by every _ProfitProxy.
    proxy.attr("_columns", column_table());
    proxy.def("__init__", &proxy_init, py::arg("self"), py::arg("data"), py::arg("capital_asset"));
    proxy.def("df", &proxy_df, py::arg("self"), py::arg("name") = py::none());
    proxy.def("_calcu_max_drawdown", &max_drawdown, py::arg("self"), py::arg("df_cum"));
    proxy.def("plot", &proxy_plot, py::arg("self"), py::arg("name") = py::none());
    proxy.finish();
}
