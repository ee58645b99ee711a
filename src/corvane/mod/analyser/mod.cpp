// The analyser mod: records a back-test while it runs and builds, pickles and reports its
// result when it ends.
#include <datetime.h>

#include <cstdio>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/items.hpp"
#include "cvt/model_state.hpp"
#include "cvt/unpack.hpp"

namespace py = pybind11;

namespace {

using cvt::global;

// The options that switch the mod on; start_up keeps the first one that is true, in this order.
const char *const kOptions[] = {"record", "plot", "output_file", "plot_save_file",
                                "report_save_path"};

// Calculator keys asked of the batch entry, in this order.
const char *const kWhiteList[] = {"alpha",          "beta",         "sharpe_ratio",
                                  "information_ratio", "max_drawdown", "sortino",
                                  "tracking_error", "downside_risk", "volatility",
                                  "annual_yield",   "benchmark_yield", "benchmark_annual_yield"};

// Summary key <- calculator key, in summary order.
const std::pair<const char *, const char *> kMeasureKeys[] = {
    {"alpha", "alpha"},
    {"beta", "beta"},
    {"sharpe", "sharpe_ratio"},
    {"information_ratio", "information_ratio"},
    {"downside_risk", "downside_risk"},
    {"tracking_error", "tracking_error"},
    {"sortino", "sortino"},
    {"volatility", "volatility"},
    {"max_drawdown", "max_drawdown"},
    {"annualized_returns", "annual_yield"},
    {"benchmark_total_returns", "benchmark_yield"},
    {"benchmark_annualized_returns", "benchmark_annual_yield"},
};

// PyObject_GetAttr returns a new reference, or null with an error set, which cvt::steal takes
// over.
py::object get_attr(py::handle obj, py::handle name) {
    return cvt::steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// Lists and list subclasses take the PyList_Append path; any other object must have its own append
// method.
void append_to(py::handle list, py::handle item) {
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0)
            throw py::error_already_set();
    } else {
        get_attr(list, CVT_STR("append"))(item);
    }
}

// Goes through PyDict_SetItem, so `dict` must be a dict or subclass of dict.
void set(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0)
        throw py::error_already_set();
}

py::object strftime(py::handle value, py::handle fmt) {
    return cvt::invoke_method(value, CVT_STR("strftime"), fmt);
}

// Objects the records test against on every call, taken once when the module loads.
struct Cached {
    // The Enum class that members are tested against.
    PyObject *enum_type;
    // A tuple of numpy float64, float32 and float16, for one isinstance test.
    PyObject *float_types;
    // The builtin round, called directly by vectorcall.
    PyObject *round;
};
// Filled by the module init function; every record helper relies on it having run.
Cached cached;

// Calls round(value, ndigits); e.g. 0.123456 with 4 digits gives 0.1235.
py::object round_to(py::handle value, py::handle ndigits) {
    PyObject *args[] = {value.ptr(), ndigits.ptr()};
    return cvt::steal(PyObject_Vectorcall(cached.round, args, 2, nullptr));
}

// Enumeration members become their names, host and numpy floats are rounded by the host's
// round (ties to even, NaN and infinities unchanged, numpy widths kept), the rest is kept.
py::object safe_convert(py::handle value, py::handle ndigits) {
    PyObject *v = value.ptr();
    // An exact float is the common case and is rounded first.
    if (PyFloat_CheckExact(v))
        return round_to(value, ndigits);
    // None, exact ints and strings, and bools return as they are before the slower isinstance
    // checks.
    if (v == Py_None || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyBool_Check(v))
        return py::reinterpret_borrow<py::object>(value);
    int r = PyObject_IsInstance(v, cached.enum_type);
    if (r < 0)
        throw py::error_already_set();
    if (r)
        return get_attr(value, CVT_STR("name"));
    // Float subclasses pass without isinstance; otherwise only the three cached numpy widths
    // count. Anything else, such as numpy integers or Decimal, comes back unchanged.
    r = PyFloat_Check(v) ? 1 : PyObject_IsInstance(v, cached.float_types);
    if (r < 0)
        throw py::error_already_set();
    return r ? round_to(value, ndigits) : py::reinterpret_borrow<py::object>(value);
}

py::object digits(int n) { return py::int_(n); }

// Four places by default; portfolio_record asks for 6 for unit_net_value.
py::object convert(py::handle value, int ndigits = 4) { return safe_convert(value, digits(ndigits)); }

// Maps an order book id to its instrument's symbol through the data proxy.
py::object symbol(py::handle self, py::handle order_book_id) {
    py::object env = get_attr(self, CVT_STR("_env"));
    py::object proxy = get_attr(env, CVT_STR("data_proxy"));
    py::object instrument = cvt::invoke_method(proxy, CVT_STR("instruments"), order_book_id);
    // An id the data proxy no longer knows (an expired contract) is recorded under itself
    // rather than ending the run from inside a listener.
    if (instrument.is_none())
        return py::reinterpret_borrow<py::object>(order_book_id);
    return get_attr(instrument, CVT_STR("symbol"));
}

// One flat row per snapshot: money figures rounded to 4 places, unit_net_value to 6, and units
// kept unrounded.
py::dict portfolio_record(py::handle date, py::handle portfolio) {
    py::dict r;
    set(r, CVT_STR("date"), date);
    set(r, CVT_STR("cash"), convert(get_attr(portfolio, CVT_STR("cash"))));
    set(r, CVT_STR("total_value"), convert(get_attr(portfolio, CVT_STR("total_value"))));
    set(r, CVT_STR("market_value"), convert(get_attr(portfolio, CVT_STR("market_value"))));
    set(r, CVT_STR("unit_net_value"), convert(get_attr(portfolio, CVT_STR("unit_net_value")), 6));
    set(r, CVT_STR("units"), get_attr(portfolio, CVT_STR("units")));
    set(r, CVT_STR("static_unit_net_value"),
        convert(get_attr(portfolio, CVT_STR("static_unit_net_value"))));
    return r;
}

// The common fields, then the extra fields ACCOUNT_FIELDS_MAP lists under the account's type; a
// type not in the map adds no field.
py::dict account_record(py::handle self, py::handle date, py::handle account) {
    py::dict r;
    set(r, CVT_STR("date"), date);
    set(r, CVT_STR("cash"), convert(get_attr(account, CVT_STR("cash"))));
    set(r, CVT_STR("transaction_cost"), convert(get_attr(account, CVT_STR("transaction_cost"))));
    set(r, CVT_STR("market_value"), convert(get_attr(account, CVT_STR("market_value"))));
    set(r, CVT_STR("total_value"), convert(get_attr(account, CVT_STR("total_value"))));
    py::object fields_map = get_attr(self, CVT_STR("ACCOUNT_FIELDS_MAP"));
    py::object fields =
        get_attr(fields_map, CVT_STR("get"))(get_attr(account, CVT_STR("type")), py::list());
    // Each listed field is read from the account by that name and rounded to 4 places.
    for (py::handle field : fields)
        set(r, field, convert(get_attr(account, field)));
    return r;
}

py::dict merged_row(py::handle row, py::handle order_book_id, py::handle symbol,
                    py::handle date) {
    // Accepts a dict or anything with keys(), which PyDict_Merge can read; anything else raises
    // TypeError naming its type.
    if (!PyDict_Check(row.ptr()) && !py::hasattr(row, CVT_STR("keys")))
        throw py::type_error(
            "position row is not a mapping: " +
            std::string(py::str(py::type::handle_of(row).attr(CVT_STR("__name__")))));
    py::dict r;
    // The row's own fields are copied first, so order_book_id, symbol and date set afterwards
    // replace any fields of the same names.
    if (PyDict_Merge(r.ptr(), row.ptr(), 1) < 0)
        throw py::error_already_set();
    set(r, CVT_STR("order_book_id"), order_book_id);
    set(r, CVT_STR("symbol"), symbol);
    set(r, CVT_STR("date"), date);
    return r;
}

// output_json may return one mapping or a list of them, and each becomes its own row. Only a real
// list is iterated; any other value, even a tuple, is taken as a single mapping.
py::list position_record(py::handle self, py::handle date, py::handle order_book_id,
                         py::handle position) {
    py::object sym = symbol(self, order_book_id);
    py::object rows = cvt::invoke_method(position, CVT_STR("output_json"));
    py::list out;
    if (PyList_Check(rows.ptr())) {
        for (py::handle row : rows)
            append_to(out, merged_row(row, order_book_id, sym, date));
    } else {
        append_to(out, merged_row(rows, order_book_id, sym, date));
    }
    return out;
}

// `value.strftime("%Y-%m-%d %H:%M:%S")`; a plain datetime of a four-digit year is formatted
// here, anything else by its own strftime.
py::object second_text(py::handle value) {
    // Only an exact datetime, not a subclass; years below 1000 also go to strftime, so their text
    // is what the host's strftime gives.
    PyObject *v = value.ptr();
    if (PyDateTime_CheckExact(v) && PyDateTime_GET_YEAR(v) >= 1000) {
        // The longest text is 19 characters, e.g. "9999-12-31 23:59:59", plus the terminator.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                      PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v),
                      PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
                      PyDateTime_DATE_GET_SECOND(v));
        return cvt::steal(PyUnicode_FromString(buf));
    }
    return strftime(value, CVT_STR("%Y-%m-%d %H:%M:%S"));
}

// Side and position_effect are enum members, so convert gives their names; last_price is rounded
// to 4 places, while tax, commission and transaction_cost are kept as they are.
py::dict trade_record(py::handle self, py::handle trade) {
    py::object order_book_id = get_attr(trade, CVT_STR("order_book_id"));
    py::dict r;
    set(r, CVT_STR("datetime"), second_text(get_attr(trade, CVT_STR("datetime"))));
    set(r, CVT_STR("trading_datetime"), second_text(get_attr(trade, CVT_STR("trading_datetime"))));
    set(r, CVT_STR("order_book_id"), order_book_id);
    set(r, CVT_STR("symbol"), symbol(self, order_book_id));
    set(r, CVT_STR("side"), convert(get_attr(trade, CVT_STR("side"))));
    set(r, CVT_STR("position_effect"), convert(get_attr(trade, CVT_STR("position_effect"))));
    set(r, CVT_STR("exec_id"), get_attr(trade, CVT_STR("exec_id")));
    set(r, CVT_STR("tax"), get_attr(trade, CVT_STR("tax")));
    set(r, CVT_STR("commission"), get_attr(trade, CVT_STR("commission")));
    set(r, CVT_STR("last_quantity"), get_attr(trade, CVT_STR("last_quantity")));
    set(r, CVT_STR("last_price"), convert(get_attr(trade, CVT_STR("last_price"))));
    set(r, CVT_STR("order_id"), get_attr(trade, CVT_STR("order_id")));
    set(r, CVT_STR("transaction_cost"), get_attr(trade, CVT_STR("transaction_cost")));
    return r;
}

// ---------------------------------------------------------------------------------------
// Set-up and collection

void init(py::object self) {
    // Everything starts empty and disabled; start_up fills _env and _mod_config and may enable the
    // mod.
    self.attr(CVT_STR("_env")) = py::none();
    self.attr(CVT_STR("_mod_config")) = py::none();
    self.attr(CVT_STR("_enabled")) = py::bool_(false);
    self.attr(CVT_STR("_orders")) = py::list();
    self.attr(CVT_STR("_trades")) = py::list();
    self.attr(CVT_STR("_total_portfolios")) = py::list();
    // defaultdict(list): an unseen account name yields a new empty list, which collect_daily and
    // tear_down rely on when they index by name.
    py::object defaultdict = global(CVT_STR("defaultdict"));
    py::object list_type = py::reinterpret_borrow<py::object>((PyObject *)&PyList_Type);
    self.attr(CVT_STR("_sub_accounts")) = defaultdict(list_type);
    self.attr(CVT_STR("_positions")) = defaultdict(list_type);
}

void start_up(py::object self, py::object env, py::object mod_config) {
    self.attr(CVT_STR("_env")) = env;
    self.attr(CVT_STR("_mod_config")) = mod_config;
    // `record or plot or ... or report_save_path`: the first true option, read lazily.
    py::object enabled;
    // For example, with record false and plot true, _enabled holds plot's value; if none is true
    // it holds report_save_path's false value.
    for (const char *name : kOptions) {
        enabled = get_attr(self.attr(CVT_STR("_mod_config")), py::str(name));
        if (cvt::truthy(enabled))
            break;
    }
    self.attr(CVT_STR("_enabled")) = enabled;
    // When disabled no listener is added, so nothing is collected and tear_down returns None.
    if (!cvt::truthy(self.attr(CVT_STR("_enabled"))))
        return;
    py::object add_listener = get_attr(get_attr(env, CVT_STR("event_bus")), CVT_STR("add_listener"));
    py::object events = global(CVT_STR("EVENT"));
    add_listener(events.attr(CVT_STR("POST_USER_INIT")), self.attr(CVT_STR("_process_init")));
    add_listener(events.attr(CVT_STR("POST_SETTLEMENT")), self.attr(CVT_STR("_collect_daily")));
    add_listener(events.attr(CVT_STR("TRADE")), self.attr(CVT_STR("_collect_trade")));
    add_listener(events.attr(CVT_STR("ORDER_CREATION_PASS")), self.attr(CVT_STR("_collect_order")));
}

// Declared ahead because process_init calls it.
void collect_daily(py::handle self, py::handle event, py::object date);

// Takes the opening snapshot, dated on the trading day before start_date, so the first portfolio
// row is the state before any trading.
void process_init(py::object self, py::object event) {
    py::object env = get_attr(self, CVT_STR("_env"));
    py::object start = get_attr(get_attr(get_attr(env, CVT_STR("config")), CVT_STR("base")),
                               CVT_STR("start_date"));
    py::object date = get_attr(get_attr(env, CVT_STR("data_proxy")),
                              CVT_STR("get_previous_trading_date"))(start);
    collect_daily(self, event, date);
}

// Converts the trade to a plain record as soon as it arrives.
void collect_trade(py::handle self, py::handle event) {
    py::object record = trade_record(self, get_attr(event, CVT_STR("trade")));
    append_to(get_attr(self, CVT_STR("_trades")), record);
}

// Keeps the order object as received, with no conversion.
void collect_order(py::handle self, py::handle event) {
    py::object order = get_attr(event, CVT_STR("order"));
    append_to(get_attr(self, CVT_STR("_orders")), order);
}

// POST_SETTLEMENT calls this with date None; any false date falls back to the date of
// env.calendar_dt.
void collect_daily(py::handle self, py::handle event, py::object date) {
    py::object env = get_attr(self, CVT_STR("_env"));
    if (!cvt::truthy(date))
        date = cvt::invoke_method(get_attr(env, CVT_STR("calendar_dt")), CVT_STR("date"));
    py::object record = portfolio_record(date, get_attr(env, CVT_STR("portfolio")));
    append_to(get_attr(self, CVT_STR("_total_portfolios")), record);

    py::object accounts = get_attr(get_attr(env, CVT_STR("portfolio")), CVT_STR("accounts"));
    py::object sub_accounts = get_attr(self, CVT_STR("_sub_accounts"));
    py::object positions = get_attr(self, CVT_STR("_positions"));
    // For each account, one account row goes into _sub_accounts[name] and every position's rows
    // are appended to _positions[name].
    cvt::for_items(accounts, [&](py::handle name, py::handle account) {
        append_to(cvt::steal(PyObject_GetItem(sub_accounts.ptr(), name.ptr())),
                  account_record(self, date, account));
        cvt::for_items(get_attr(account, CVT_STR("positions")), [&](py::handle obid, py::handle pos) {
            py::object records = position_record(self, date, obid, pos);
            py::object held = cvt::steal(PyObject_GetItem(positions.ptr(), name.ptr()));
            // `positions[name] += records`: extended in place, then stored back.
            py::object joined = cvt::steal(PyNumber_InPlaceAdd(held.ptr(), records.ptr()));
            if (PyObject_SetItem(positions.ptr(), name.ptr(), joined.ptr()) < 0)
                throw py::error_already_set();
        });
    });
}

// ---------------------------------------------------------------------------------------
// Tear-down

py::object base_field(py::handle env, const char *name) {
    // `env.config.base.<name>`, read afresh on each call.
    return get_attr(get_attr(get_attr(env, CVT_STR("config")), CVT_STR("base")), py::str(name));
}

// `frame[column] = value` through the bound __setitem__. pandas counts the frame's references
// to spot chained assignment; a C-API set holds too few and draws a false warning.
void set_column(py::handle frame, py::handle column, py::handle value) {
    get_attr(frame, CVT_STR("__setitem__"))(column, value);
}

// A frame of `records`, indexed by its "date" column as timestamps in ascending order when
// the column exists (no record, no column: the frame stays empty and unindexed).
py::object dated_frame(py::handle records) {
    py::object pd = global(CVT_STR("pd"));
    py::object frame = pd.attr(CVT_STR("DataFrame"))(records);
    py::str date("date");
    if (!cvt::contains(frame.attr(CVT_STR("columns")), date))
        return frame;
    // The dates become timestamps before they become the index.
    set_column(frame, date, pd.attr(CVT_STR("to_datetime"))(frame[date]));
    frame = frame.attr(CVT_STR("set_index"))(date);
    // Stable, so records of one date keep their collection order.
    return frame.attr(CVT_STR("sort_index"))(py::arg("kind") = "mergesort");
}

// Besides the summary it fills three out-parameters for tear_down: measure, the chosen benchmark,
// and value_list of (YYYYMMDD, total_value) pairs. tear_down checks that _total_portfolios is
// non-empty, so value_list[0] exists.
py::dict build_summary(py::object self, py::object env, py::object &measure,
                       py::object &benchmark, py::list &value_list) {
    py::object strategy_file = base_field(env, "strategy_file");
    // The name is the part after the last '/' up to the first '.', e.g.
    // "strategies/ma_cross.v2.py" gives "ma_cross".
    py::object base_name = strategy_file.attr(CVT_STR("split"))("/")[py::int_(-1)];
    py::dict summary;
    summary[CVT_STR("strategy_name")] = base_name.attr(CVT_STR("split"))(".")[py::int_(0)];
    summary[CVT_STR("start_date")] = strftime(base_field(env, "start_date"), py::str("%Y-%m-%d"));
    summary[CVT_STR("end_date")] = strftime(base_field(env, "end_date"), py::str("%Y-%m-%d"));
    summary[CVT_STR("strategy_file")] = base_field(env, "strategy_file");
    summary[CVT_STR("run_type")] = base_field(env, "run_type").attr(CVT_STR("value"));
    summary[CVT_STR("benchmark")] = base_field(env, "benchmark");
    // Each configured account name becomes a summary key holding its configured value.
    cvt::for_items(base_field(env, "accounts"),
                   [&](py::handle name, py::handle cash) { set(summary, name, cash); });

    measure = global(CVT_STR("get_perf_metrics"))(base_field(env, "stock_market"));
    py::object configured = base_field(env, "benchmark");
    // The configured benchmark if it is true, otherwise the measure's default index.
    benchmark =
        cvt::truthy(configured) ? configured : py::object(measure.attr(CVT_STR("default_index")));

    for (py::handle record : get_attr(self, CVT_STR("_total_portfolios")))
        value_list.append(py::make_tuple(strftime(record[py::str("date")], py::str("%Y%m%d")),
                                         record[py::str("total_value")]));
    // The first and last snapshot dates bound the measured period.
    py::object first = value_list[0].cast<py::tuple>()[0];
    py::object last = value_list[py::len(value_list) - 1].cast<py::tuple>()[0];
    measure.attr(CVT_STR("load"))(first, last, base_field(env, "benchmark"));

    py::list white_list;
    for (const char *key : kWhiteList)
        white_list.append(key);
    // The keys are asked for in kWhiteList order.
    py::object batch =
        measure.attr(CVT_STR("batchMeasure"))(value_list, py::arg("white_list") = white_list);
    py::tuple unpacked = cvt::steal(PySequence_Tuple(batch.ptr()));
    // The result must unpack into exactly two items: a success flag and a mapping from code to
    // metrics.
    cvt::check_unpack(py::len(unpacked), 2);
    py::dict risk;
    // Only on success are the benchmark code's metrics taken, dropping None values; a metric left
    // out becomes NaN in the summary.
    if (cvt::truthy(unpacked[0])) {
        py::object per_code = unpacked[1].attr(CVT_STR("get"))(benchmark, py::dict());
        cvt::for_items(per_code, [&](py::handle key, py::handle value) {
            if (!value.is_none())
                set(risk, key, value);
        });
    }
    py::object nan = cvt::nan();
    // Renames calculator keys to summary keys, e.g. sharpe_ratio to sharpe; convert leaves NaN as
    // NaN.
    for (const auto &[summary_key, measure_key] : kMeasureKeys) {
        py::str key(measure_key);
        py::object value = risk.contains(key) ? py::object(risk[key]) : nan;
        summary[summary_key] = convert(value);
    }

    py::object portfolio = get_attr(env, CVT_STR("portfolio"));
    for (const char *name : {"total_value", "cash", "total_returns", "unit_net_value"})
        summary[name] = convert(portfolio.attr(name));
    summary[CVT_STR("units")] = portfolio.attr(CVT_STR("units"));
    return summary;
}

// Asks hq_api for the benchmark's closes over the run's first to last date and adds unit_net_value
// = close / first close, e.g. closes 3000 and 3150 give 1.0 and 1.05. The answer is indexed by the
// benchmark code.
py::object benchmark_frame(py::object measure, py::object benchmark, py::list value_list) {
    py::object first = value_list[0].cast<py::tuple>()[0];
    py::object last = value_list[py::len(value_list) - 1].cast<py::tuple>()[0];
    py::list codes;
    codes.append(benchmark);
    py::list fields;
    fields.append("close");
    py::object bars =
        measure.attr(CVT_STR("hq_api"))(codes, py::arg("start_date") = first,
                                        py::arg("end_date") = last, py::arg("fields") = fields);
    py::object frame = bars[benchmark];
    py::object close = frame[py::str("close")];
    // A benchmark without a bar in the period has no first close: its frame stays empty
    // rather than losing the run's result.
    py::str column("unit_net_value");
    if (py::len(frame) == 0)
        set_column(frame, column, close.attr(CVT_STR("astype"))("float64"));
    else
        set_column(frame, column, close / close.attr(CVT_STR("iloc"))[py::int_(0)]);
    return frame;
}

// Turns the plot store's name -> date -> value into one row per date with a column per plot name;
// a date a plot lacks leaves that cell NaN.
py::object plots_frame(py::object env) {
    py::object plots =
        get_attr(get_attr(env, CVT_STR("get_plot_store"))(), CVT_STR("get_plots"))();
    // date -> row, in the order dates are first met.
    py::dict rows;
    py::str date_key("date");
    cvt::for_items(plots, [&](py::handle name, py::handle points) {
        cvt::for_items(points, [&](py::handle date, py::handle value) {
            // PyDict_SetDefault returns a borrowed reference to the existing row or the one just
            // inserted; Py_XNewRef makes it owned, and a null from a failed call reaches
            // cvt::steal.
            py::object row = cvt::steal(
                Py_XNewRef(PyDict_SetDefault(rows.ptr(), date.ptr(), py::dict().ptr())));
            row[name] = value;
            // Every plot sets the same date, so the row carries its key as a column for
            // dated_frame.
            row[date_key] = date;
        });
    });
    return dated_frame(py::list(rows.attr(CVT_STR("values"))()));
}

// Dumps to a fresh file beside `path`, then renames it over `path`: a failed dump leaves the
// previous result file as it was.
void dump_result(py::object result, py::object path) {
    py::object os = global(CVT_STR("os"));
    // Eight random bytes give a 16-hex-digit suffix, so runs writing the same path do not share a
    // temporary name.
    py::object token = global(CVT_STR("secrets")).attr(CVT_STR("token_hex"))(8);
    py::object tmp =
        py::str("{}.{}.tmp").attr(CVT_STR("format"))(os.attr(CVT_STR("fspath"))(path), token);
    // Mode "xb" fails if the name already exists rather than writing over it.
    py::object file = cvt::lookup(CVT_STR("builtins"), CVT_STR("open"))(tmp, "xb");
    try {
        try {
            global(CVT_STR("pickle")).attr(CVT_STR("dump"))(result, file);
        } catch (cvt::thread_exit &) {
            throw;
        } catch (...) {
            file.attr(CVT_STR("close"))();
            throw;
        }
        file.attr(CVT_STR("close"))();
        // os.replace moves the new file over the old in one step when both are on the same file
        // system.
        os.attr(CVT_STR("replace"))(tmp, path);
    } catch (py::error_already_set &e) {
        cvt::Handling handling(e);
        os.attr(CVT_STR("remove"))(tmp);
        throw;
    }
}

// Builds a result only when the run exited with success, the mod is enabled and at least one
// snapshot exists; otherwise it returns None.
py::object tear_down(py::object self, py::object code, py::object exception) {
    if (cvt::compare(code, global(CVT_STR("EXIT_CODE")).attr(CVT_STR("EXIT_SUCCESS")), Py_NE))
        return py::none();
    if (!cvt::truthy(get_attr(self, CVT_STR("_enabled"))))
        return py::none();
    if (py::len(get_attr(self, CVT_STR("_total_portfolios"))) == 0)
        return py::none();

    py::object env = get_attr(self, CVT_STR("_env"));
    py::object measure, benchmark;
    py::list value_list;
    py::dict summary = build_summary(self, env, measure, benchmark, value_list);

    py::object pd = global(CVT_STR("pd"));
    // Trades are indexed by their datetime text when that column exists; with no trade the frame
    // has no columns.
    py::object trades = pd.attr(CVT_STR("DataFrame"))(get_attr(self, CVT_STR("_trades")));
    if (cvt::contains(trades.attr(CVT_STR("columns")), py::str("datetime")))
        trades = trades.attr(CVT_STR("set_index"))("datetime");
    py::object portfolio = dated_frame(get_attr(self, CVT_STR("_total_portfolios")));

    py::dict result;
    result[CVT_STR("summary")] = summary;
    result[CVT_STR("trades")] = trades;
    result[CVT_STR("portfolio")] = portfolio;
    result[CVT_STR("benchmark_portfolio")] = benchmark_frame(measure, benchmark, value_list);
    // The plots frame is added only when the environment has a plot store.
    if (!get_attr(env, CVT_STR("plot_store")).is_none())
        result[CVT_STR("plots")] = plots_frame(env);

    py::object accounts = get_attr(get_attr(env, CVT_STR("portfolio")), CVT_STR("accounts"));
    py::object sub_accounts = get_attr(self, CVT_STR("_sub_accounts"));
    py::object positions = get_attr(self, CVT_STR("_positions"));
    cvt::for_items(accounts, [&](py::handle name, py::handle) {
        // Keys use the lower-cased account name, e.g. "STOCK" gives "stock_account" and
        // "stock_positions".
        py::object lower = name.attr(CVT_STR("lower"))();
        // An account that joined after the last snapshot has no record: an empty frame.
        result[py::str("{}_account").attr(CVT_STR("format"))(lower)] =
            dated_frame(cvt::steal(PyObject_GetItem(sub_accounts.ptr(), name.ptr())));
        result[py::str("{}_positions").attr(CVT_STR("format"))(lower)] =
            dated_frame(cvt::steal(PyObject_GetItem(positions.ptr(), name.ptr())));
    });

    py::object config = get_attr(self, CVT_STR("_mod_config"));
    py::object output_file = config.attr(CVT_STR("output_file"));
    // The dump comes before the report and plot, so the result file is written even if either of
    // them raises.
    if (cvt::truthy(output_file))
        dump_result(result, output_file);
    if (cvt::truthy(config.attr(CVT_STR("report_save_path")))) {
        py::object generate_report =
            cvt::import_from("corvane.mod.analyser.report", "generate_report");
        generate_report(result, config.attr(CVT_STR("report_save_path")));
    }
    if (cvt::truthy(config.attr(CVT_STR("plot"))) ||
        cvt::truthy(config.attr(CVT_STR("plot_save_file")))) {
        py::object plot_result = cvt::import_from("corvane.mod.analyser.plot", "plot_result");
        plot_result(result, config.attr(CVT_STR("plot")), config.attr(CVT_STR("plot_save_file")));
    }
    return std::move(result);
}

void define_mod(py::module_ &m) {
    // ACCOUNT_FIELDS_MAP is keyed by the member names of the STOCK and FUTURE account types.
    py::object account_type = global(CVT_STR("DEFAULT_ACCOUNT_TYPE"));
    py::dict fields_map;
    py::list stock_fields;
    stock_fields.append("dividend_receivable");
    py::list future_fields;
    for (const char *f : {"holding_pnl", "realized_pnl", "daily_pnl", "margin"})
        future_fields.append(f);
    fields_map[account_type.attr(CVT_STR("STOCK")).attr(CVT_STR("name"))] = stock_fields;
    fields_map[account_type.attr(CVT_STR("FUTURE")).attr(CVT_STR("name"))] = future_fields;

    // A subclass of AbstractMod.
    cvt::ClassBuilder cls(m, "AnalyserMod", py::make_tuple(global(CVT_STR("AbstractMod"))));
    cls.attr("ACCOUNT_FIELDS_MAP", fields_map);
    cls.def("__init__", &init);
    cls.def("start_up", &start_up, py::arg("self"), py::arg("env"), py::arg("mod_config"));
    cls.def("_process_init", &process_init, py::arg("self"), py::arg("event"));
    // Listener and record entry points, called per event.
    cls.def(
        "_collect_trade", [](py::object self, py::object event) { collect_trade(self, event); },
        py::arg("self"), py::arg("event"));
    cls.def(
        "_collect_order", [](py::object self, py::object event) { collect_order(self, event); },
        py::arg("self"), py::arg("event"));
    // date defaults to None, so the event bus can call it with the event alone.
    cls.def("_collect_daily", &collect_daily, py::arg("self"), py::arg("event"),
            py::arg("date") = py::none());
    cls.def(
        "_symbol", [](py::object self, py::object id) { return symbol(self, id); },
        py::arg("self"), py::arg("order_book_id"));
    cls.def(
        "_to_portfolio_record",
        [](py::object, py::object date, py::object portfolio) {
            return portfolio_record(date, portfolio);
        },
        py::arg("self"), py::arg("date"), py::arg("portfolio"));
    cls.def(
        "_to_account_record",
        [](py::object self, py::object date, py::object account) {
            return account_record(self, date, account);
        },
        py::arg("self"), py::arg("date"), py::arg("account"));
    cls.def(
        "_to_position_record",
        [](py::object self, py::object date, py::object id, py::object position) {
            return position_record(self, date, id, position);
        },
        py::arg("self"), py::arg("date"), py::arg("order_book_id"), py::arg("position"));
    cls.def(
        "_to_trade_record", [](py::object self, py::object trade) { return trade_record(self, trade); },
        py::arg("self"), py::arg("trade"));
    // Static, so it is called without an instance; ndigits defaults to 4.
    cls.def_static(
        "_safe_convert", [](py::object value, py::object ndigits) { return safe_convert(value, ndigits); },
        py::arg("value"), py::arg("ndigits") = 4);
    // exception defaults to None and is not read.
    cls.def("tear_down", &tear_down, py::arg("self"), py::arg("code"),
            py::arg("exception") = py::none());
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("pickle")) = py::module_::import("pickle");
    m.attr(CVT_STR("secrets")) = py::module_::import("secrets");
    m.attr(CVT_STR("Enum")) = cvt::import_from("enum", "Enum");
    m.attr(CVT_STR("defaultdict")) = cvt::import_from("collections", "defaultdict");
    py::object np = m.attr(CVT_STR("np"));
    // PyDateTime_IMPORT must run before second_text uses the PyDateTime macros; a null API means
    // the import failed with an error pending.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        throw py::error_already_set();
    // Kept for the life of the process, as the module is.
    cached.enum_type = py::object(m.attr(CVT_STR("Enum"))).release().ptr();
    // float64, float32 and float16 are the widths safe_convert rounds.
    cached.float_types = py::make_tuple(np.attr(CVT_STR("float64")), np.attr(CVT_STR("float32")),
                                        np.attr(CVT_STR("float16")))
                             .release()
                             .ptr();
    // The builtin round, owned for the life of the process like the other two.
    cached.round = cvt::lookup(CVT_STR("builtins"), CVT_STR("round")).release().ptr();
    m.attr(CVT_STR("AbstractMod")) = cvt::import_from("zmquant.interface", "AbstractMod");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("EXIT_CODE")) = cvt::import_from("zmquant.const", "EXIT_CODE");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("get_perf_metrics")) = cvt::import_from(
        "corvane.mod.zelmo.modules.qycelery_utils.metrics_entry", "get_perf_metrics");
    define_mod(m);
}
