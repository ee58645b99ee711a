// The futures account API over a broker's trading gateway: login through the futures gateway
// client, order placement with its open / close shortcuts, funds, positions, fills, bank
// transfers, order queries and cancels.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include "desk_account.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;
using cvt::truthy;
using desk::concat;
using desk::formatted;
using desk::get_or_none;
using desk::need;

// The generic failure text used when a reply carries no message. It matches the fallback in
// desk::error_message.
constexpr const char *kNoMessage = "参数输入有误";

// Calls are made by vectorcall with names made once: orders and reply parts are many.
py::object call_method0(py::handle obj, py::handle name) { return cvt::invoke_method(obj, name); }

// `fmt.format(*values)`
template <typename... V> py::object format(py::handle fmt, const V &...values) {
    // Looks up and calls `str.format` on `fmt` with the values as positional arguments.
    return cvt::invoke_method(fmt, CVT_STR("format"), values...);
}

// `<log>.<level>(text)` of the module's user log.
void user_line(py::handle level, py::handle text) {
    // `user_log` is read from the module globals at each call, and `level` is the method name, for
    // example "info" or "warn".
    cvt::invoke_method(global(CVT_STR("user_log")), level, text);
}

// `system_log.<level>(tag, extra=extra)`
void system_record(py::handle level, py::handle tag, py::handle extra) {
    // The keyword-name tuple is built once. With ARGUMENTS_OFFSET, `args[0]` is the log object
    // acting as self. The count of 2 covers self and `tag` only; `extra` is the trailing keyword
    // argument named by `names`.
    py::handle names = CVT_ONCE(py::make_tuple("extra"));
    py::object log = global(CVT_STR("system_log"));
    PyObject *args[] = {log.ptr(), tag.ptr(), extra.ptr()};
    steal(PyObject_VectorcallMethod(level.ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    names.ptr()));
}

// `make_return(*pair)`
py::object make_return(py::handle make, py::handle pair) {
    // Unpacks the RPC's reply pair into positional arguments, so `make` receives each element
    // separately.
    py::object args = steal(PySequence_Tuple(pair.ptr()));
    return steal(PyObject_Call(make.ptr(), args.ptr(), nullptr));
}

// The local date and time of now.
py::object now() {
    // `datetime.datetime.now()`, used only to stamp the user-log lines.
    return call_method0(cvt::get_attr(global(CVT_STR("datetime")), CVT_STR("datetime")),
                        CVT_STR("now"));
}

// `d.pop(key, None)` of a plain dict.
py::object pop(py::handle d, py::handle key) {
    // `d` must be a real dict. A failed lookup that raised (for example, an unhashable key) is
    // passed on; a plain miss returns None.
    PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        return py::none();
    }
    // The borrowed value gets its own reference before `PyDict_DelItem` drops the dict's
    // reference, so the returned object outlives the deletion.
    py::object out = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0)
        throw py::error_already_set();
    return out;
}

// ---- the trading password ----

// The password lives in a capsule: it shows in no repr, cannot be pickled or copied deeply,
// and is wiped when the object goes.
constexpr const char *kSecretName = "corvane.trading_password";

// Capsule destructor. If the capsule's name does not match, `PyCapsule_GetPointer` sets an error,
// which is cleared because a destructor cannot raise. The string is zero-filled before it is
// freed.
void drop_secret(PyObject *capsule) {
    auto *text = static_cast<std::string *>(PyCapsule_GetPointer(capsule, kSecretName));
    if (!text)
        return PyErr_Clear();
    std::fill(text->begin(), text->end(), '\0');
    delete text;
}

// `str(password)` is stored as its UTF-8 bytes. If the capsule cannot be made, no destructor will
// ever run, so the string is freed here.
py::object keep_secret(py::handle password) {
    auto *text = new std::string(py::str(password).cast<std::string>());
    PyObject *capsule = PyCapsule_New(text, kSecretName, drop_secret);
    if (!capsule) {
        delete text;
        throw py::error_already_set();
    }
    return steal(capsule);
}

// Raises the Python error when `_password` is not a capsule of this name. The returned value is an
// ordinary str copy of the secret.
py::str read_secret(py::handle self) {
    py::object capsule = cvt::get_attr(self, CVT_STR("_password"));
    auto *text = static_cast<std::string *>(PyCapsule_GetPointer(capsule.ptr(), kSecretName));
    if (!text)
        throw py::error_already_set();
    return py::str(*text);
}

// ---- construction ----

void init(py::object self, py::object broker_id, py::object account_id, py::object password,
          py::object encoding, py::object ignore_order_exception, py::object order_policy) {
    // Both ids are stored as `str()`, so numeric ids work. All three of these attributes must be
    // set before `_connect_rpc`, which reads them.
    cvt::set_attr(self, CVT_STR("broker_id"), py::str(broker_id));
    cvt::set_attr(self, CVT_STR("account_id"), py::str(account_id));
    cvt::set_attr(self, CVT_STR("_password"), keep_secret(password));
    cvt::set_attr(self, CVT_STR("encoding"), encoding);
    // The user id is fetched once, at construction.
    cvt::set_attr(self, CVT_STR("user_id"), global(CVT_STR("get_user_id"))());
    cvt::set_attr(self, CVT_STR("order_policy"), order_policy);
    cvt::set_attr(self, CVT_STR("ignore_order_exception"), ignore_order_exception);
    // Called through attribute lookup, so a subclass that overrides `_connect_rpc` is used
    // instead.
    cvt::invoke_method(self, CVT_STR("_connect_rpc"));
}

void connect_rpc(py::object self) {
    // Each call builds a new GatewayClient and replaces `_trader_rpc`.
    self.attr(CVT_STR("_trader_rpc")) = global(CVT_STR("GatewayClient"))(
        cvt::get_attr(self, CVT_STR("broker_id")), cvt::get_attr(self, CVT_STR("account_id")),
        read_secret(self));
}

// Desktop-client members of the base class that have no meaning on a futures account.
[[noreturn]] void unsupported(const char *what) {
    // Raises TradeException with the fixed prefix followed by `what`.
    desk::raise_trade(py::str(std::string("期货账户不支持") + what));
}

// ---- order placement ----

[[noreturn]] void raise_object(py::handle e) {
    // A non-exception value gets the same TypeError Python itself gives for `raise` with such a
    // value.
    if (!PyExceptionInstance_Check(e.ptr()))
        cvt::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // Sets the error from the instance's own type, so the instance itself, with its traceback, is
    // what propagates.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw py::error_already_set();
}

py::object handle_exception(py::object self, py::object e) {
    // An OrderException is only logged (user log, error level) and turned into a None result when
    // `ignore_order_exception` is truthy. Every other case re-raises `e`.
    if (truthy(cvt::get_attr(self, CVT_STR("ignore_order_exception"))) &&
        PyObject_IsInstance(e.ptr(), global(CVT_STR("OrderException")).ptr()) == 1) {
        user_line(CVT_STR("error"), py::str(e));
        return py::none();
    }
    raise_object(e);
}

py::object order_failure(py::handle self, py::handle text) {
    // Calls `_handle_exception` by attribute, so an override decides the result. By default that
    // is None when exceptions are ignored, otherwise a raise.
    py::object e = steal(PyObject_CallOneArg(global(CVT_STR("OrderException")).ptr(), text.ptr()));
    return cvt::invoke_method(self, CVT_STR("_handle_exception"), e);
}

// "Symbol <symbol> 委托失败: <reason>"
py::object failure_text(py::handle symbol, py::handle reason) {
    // The symbol goes through `str()` and the reason through `format()`, so an exception instance
    // reads as its message.
    return concat(concat(concat(py::str("Symbol "), py::str(symbol)), py::str(" 委托失败: ")),
                  formatted(reason));
}

// The `extra` of an order record: the fixed keys first, then the request's keys; a request
// key named like a fixed key does not replace it, so the record cannot lie about itself.
py::dict order_extra(const char *status, py::handle key, py::handle value, py::handle request) {
    // `PyDict_Merge` with override 0 keeps the keys already set. For example, a request carrying
    // its own "status" leaves "success" or "fail" in place.
    py::dict extra;
    extra[CVT_STR("status")] = py::str(status);
    extra[key] = value;
    if (PyDict_Merge(extra.ptr(), request.ptr(), 0) < 0)
        throw py::error_already_set();
    return extra;
}

// A price that is neither NaN nor infinite; comparing anything else with a float raises.
bool finite_price(py::handle price) {
    // Both comparisons are false for NaN, and one is false for either infinity. For example,
    // `float("nan")` gives false. A value that cannot be compared with a float, such as the text
    // "10", raises TypeError. That raise happens before `order`'s try block, so it propagates
    // unwrapped.
    static cvt::Once<std::pair<py::object, py::object>> store;
    const auto &[minus_inf, inf] = store.get([] {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return std::make_pair(py::object(py::float_(-inf)), py::object(py::float_(inf)));
    });
    return cvt::compare(minus_inf, price, Py_LT) && cvt::compare(price, inf, Py_LT);
}

// The RPC returns a pair that `make_return` turns into the reply. If `result` or `order` is
// missing, `need` raises KeyError; the caller's handler logs it and reports it as an order
// failure.
py::object send_order(py::handle self, py::handle symbol, py::handle request) {
    py::object rpc = cvt::get_attr(self, CVT_STR("_trader_rpc"));
    // ARGUMENTS_OFFSET layout: `rpc` is self, followed by the method name and the request, for 3
    // positional arguments in total.
    PyObject *args[] = {rpc.ptr(), CVT_STR("insert_order").ptr(), request.ptr()};
    py::object pair = steal(PyObject_VectorcallMethod(CVT_STR("call_rpc").ptr(), args,
                                                      3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    py::object ret = make_return(cvt::get_attr(rpc, CVT_STR("make_return")), pair);
    if (!truthy(get_or_none(ret, CVT_STR("success")))) {
        py::object msg = get_or_none(ret, CVT_STR("msg"));
        // The result is whatever `_handle_exception` gives: None, or a raise that `order`'s
        // handler catches.
        return order_failure(self, failure_text(symbol, truthy(msg) ? msg : py::str(kNoMessage)));
    }
    py::object entry = need(need(ret, CVT_STR("result")), CVT_STR("order"));
    py::object order_no = get_or_none(entry, CVT_STR("order_no"));
    user_line(CVT_STR("info"), format(CVT_STR("Symbol {} 已委托, 委托时间 {}, 委托编号 {}"), symbol,
                                      now(), order_no));
    system_record(CVT_STR("info"), CVT_STR("order_success"),
                  order_extra("success", CVT_STR("order_id"), order_no, request));
    // A successful order returns the gateway's `order_no`, which may be None if the entry has no
    // such key.
    return order_no;
}

py::object order(py::object self, py::object symbol, py::object amount, py::object price,
                 py::kwargs order_params) {
    py::object policy = cvt::get_attr(self, CVT_STR("order_policy"));
    if (truthy(policy)) {
        // A truthy policy result replaces both amount and price. Both new values are read before
        // either is assigned, so if `get_vary_price` raises, neither changes.
        py::object varied = policy(symbol, amount, price);
        if (truthy(varied)) {
            py::object new_amount = cvt::invoke_method(varied, CVT_STR("get_vary_amount"));
            py::object new_price = cvt::invoke_method(varied, CVT_STR("get_vary_price"));
            amount = new_amount;
            price = new_price;
        }
    }
    // Price is tested by truthiness, so a price of 0 counts as no price: no `limit_price` is sent
    // and `order_price_type` is 4.
    const bool priced = truthy(price);
    if (priced && !finite_price(price))
        return order_failure(self, format(CVT_STR("委托失败: 价格输入格式错误 {}"), price));
    // Less than one lot is no order at all: the broker would only reject it.
    py::object volume;
    // `volume` is `int(abs(amount))`, truncated. For example, -2.7 gives 2. An amount of 0.5 gives
    // 0, and an amount equal to 0 leaves `volume` empty. Both cases get the warning and a None
    // result, and nothing is sent.
    if (!cvt::compare(amount, py::int_(0), Py_EQ))
        volume = steal(PyNumber_Long(steal(PyNumber_Absolute(amount.ptr())).ptr()));
    if (!volume || !truthy(volume)) {
        user_line(CVT_STR("warn"), format(CVT_STR("Symbol {} 委托失败: 委托数量不能为0"), symbol));
        return py::none();
    }
    // These keys are removed from the keywords before they are merged into the request, so they
    // never reach the gateway.
    const bool dry_run = truthy(pop(order_params, CVT_STR("dry_run")));
    // The session's own account always routes the order.
    pop(order_params, CVT_STR("investor_key"));

    py::dict request;
    if (priced)
        request[CVT_STR("limit_price")] = steal(PyNumber_Float(price.ptr()));
    // A negative amount gives direction 2 and any other gives 1. For example, amount -3 gives
    // direction 2 with volume 3.
    request[CVT_STR("direction")] = py::int_(cvt::compare(amount, py::int_(0), Py_LT) ? 2 : 1);
    request[CVT_STR("order_price_type")] = py::int_(priced ? 1 : 4);
    request[CVT_STR("volume_total_original")] = volume;
    // The instrument id is the security info's `symbol_hq` if present and truthy. Otherwise it is
    // the symbol exactly as the caller passed it, not upper-cased.
    py::object info = steal(PyObject_CallOneArg(global(CVT_STR("get_security_info")).ptr(),
                                                call_method0(symbol, CVT_STR("upper")).ptr()));
    py::object hq = cvt::or_missing(PyObject_GetAttr(info.ptr(), CVT_STR("symbol_hq").ptr()),
                                    PyExc_AttributeError);
    request[CVT_STR("instrument_id")] = hq && truthy(hq) ? hq : symbol;
    // These are defaults only. The `PyDict_Update` below lets any caller keyword replace any key,
    // including `direction` and `comb_offset_flag`, which the shortcuts rely on.
    request[CVT_STR("comb_offset_flag")] = py::str("0");
    request[CVT_STR("comb_hedge_flag")] = py::str("0");
    if (PyDict_Update(request.ptr(), order_params.ptr()) < 0)
        throw py::error_already_set();
    // A dry run returns the request dict exactly as it would have been sent.
    if (dry_run)
        return std::move(request);

    // `thread_exit` passes through untouched. Errors that are not Exception subclasses are
    // restored and re-raised without logging.
    try {
        return send_order(self, symbol, request);
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        // C++ errors take their Python form first, so they are caught alike.
        py::detail::try_translate_exceptions();
    }
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) {
        e.restore();
        throw py::error_already_set();
    }
    cvt::Handling handling(e);
    // The failure record gets the traceback under "reason" and keeps the request's keys, with
    // "status" and "reason" protected as in `order_extra`.
    system_record(CVT_STR("error"), CVT_STR("order_fail"),
                  order_extra("fail", CVT_STR("reason"), desk::traceback_text(e), request));
    // An OrderException keeps its own text. Any other error is wrapped as "Symbol … 委托失败:
    // <error>". Either way, `_handle_exception` decides between None and a raise.
    const bool rejected =
        PyObject_IsInstance(e.value().ptr(), global(CVT_STR("OrderException")).ptr()) == 1;
    return order_failure(self, rejected ? py::str(e.value()) : failure_text(symbol, e.value()));
}

// A shortcut: `order` with its direction and offset flag, which the caller's keywords win.
py::object shortcut(py::handle self, py::handle symbol, py::handle amount, py::handle price,
                    int direction, const char *offset, py::handle order_params) {
    // The direction and offset are set first, and the caller's keywords are merged over them. For
    // example, `sell_open(s, 5)` sends direction 2 even though the amount's sign alone would give
    // 1.
    py::dict params;
    params[CVT_STR("direction")] = py::int_(direction);
    params[CVT_STR("comb_offset_flag")] = py::str(offset);
    if (PyDict_Update(params.ptr(), order_params.ptr()) < 0)
        throw py::error_already_set();
    // Calls `self.order` through attribute lookup, so overrides and the dry-run keyword work
    // through the shortcuts.
    return cvt::call(cvt::get_attr(self, CVT_STR("order")), py::make_tuple(symbol, amount, price),
                     params);
}

py::object buy_open(py::object self, py::object symbol, py::object amount, py::object price,
                    py::kwargs order_params) {
    return shortcut(self, symbol, amount, price, 1, "0", order_params);
}

py::object sell_open(py::object self, py::object symbol, py::object amount, py::object price,
                     py::kwargs order_params) {
    return shortcut(self, symbol, amount, price, 2, "0", order_params);
}

py::object sell_close(py::object self, py::object symbol, py::object amount, py::object price,
                      py::object close_today, py::kwargs order_params) {
    // `close_today` selects offset flag "3"; otherwise the flag is "1".
    return shortcut(self, symbol, amount, price, 2, truthy(close_today) ? "3" : "1", order_params);
}

py::object buy_close(py::object self, py::object symbol, py::object amount, py::object price,
                     py::object close_today, py::kwargs order_params) {
    return shortcut(self, symbol, amount, price, 1, truthy(close_today) ? "3" : "1", order_params);
}

// ---- the gateway query ----

// The failure text of a reply that is not a success: its message or the generic one.
py::object reply_failure(py::handle fail_format, py::handle ret) {
    // Fills the query's failure format with the reply's `msg`, or with the generic text when `msg`
    // is missing or empty.
    py::object msg = get_or_none(ret, CVT_STR("msg"));
    return desk::percent(fail_format, truthy(msg) ? msg : py::str(kNoMessage));
}

// Gateway method name, log-tag stem, and the failure prefix used to build "<text>: %s".
struct Query {
    const char *method;
    const char *stem;
    const char *text; // the failure text before ": "
};

// One reply: logged as a success before `build(result)` makes the record.
template <typename F> py::object single_query(py::handle self, const Query &q, F &&build) {
    // These queries send an empty request. The same dict is what the success or failure log record
    // lists.
    py::dict request;
    const std::string stem(q.stem);
    py::str fail_format(std::string(q.text) + ": %s");
    return desk::guarded(request, stem, fail_format, [&]() -> py::object {
        py::object rpc = cvt::get_attr(self, CVT_STR("_trader_rpc"));
        py::object ret =
            make_return(cvt::get_attr(rpc, CVT_STR("make_return")),
                        cvt::invoke_method(rpc, CVT_STR("call_rpc"), q.method, request));
        // The TradeException is raised inside the guarded body, so the guard logs it as
        // "<stem>_fail" and reformats it with the traceback.
        if (!truthy(get_or_none(ret, CVT_STR("success"))))
            desk::raise_trade(reply_failure(fail_format, ret));
        desk::log("info", stem + "_success", "success", request);
        return build(need(ret, CVT_STR("result")));
    });
}

// A streamed reply: `add(row)` takes each successful part's row in arrival order; parts
// that only say the result is empty are skipped. `finish()` gives the collection.
template <typename Add, typename Finish>
py::object stream_query(py::handle self, const Query &q, py::handle request, Add &&add,
                        Finish &&finish) {
    // Any failed part whose message does not contain the empty-result text aborts the whole query.
    // Rows already added are then discarded, because `finish` never runs.
    const std::string stem(q.stem);
    py::str fail_format(std::string(q.text) + ": %s");
    return desk::guarded(request, stem, fail_format, [&]() -> py::object {
        py::object rpc = cvt::get_attr(self, CVT_STR("_trader_rpc"));
        py::object parts =
            rpc.attr(CVT_STR("call_rpc"))(q.method, request, py::arg("stream") = true);
        py::object make = cvt::get_attr(rpc, CVT_STR("make_return"));
        for (py::handle pair : parts) {
            py::object ret = make_return(make, pair);
            if (truthy(get_or_none(ret, CVT_STR("success")))) {
                add(need(ret, CVT_STR("result")));
                continue;
            }
            py::object msg = get_or_none(ret, CVT_STR("msg"));
            if (truthy(msg) && PySequence_Contains(msg.ptr(), CVT_STR("结果为空").ptr()) == 1)
                continue;
            desk::raise_trade(reply_failure(fail_format, ret));
        }
        py::object out = finish();
        // The success record is written after `finish`, so an error while finishing is logged as a
        // failure, not a success.
        desk::log("info", stem + "_success", "success", request);
        return out;
    });
}

// A list of the rows' records; a row whose `build` gives None is left out.
template <typename Build>
py::object list_query(py::handle self, const Query &q, py::handle request, Build &&build) {
    // `out` is captured by reference. The finishing lambda returns this same list, filled by the
    // adding lambda.
    py::list out;
    return stream_query(
        self, q, request,
        [&](py::handle row) {
            py::object rec = build(row);
            if (!rec.is_none())
                out.append(rec);
        },
        [&] { return py::object(out); });
}

// Symbols are upper-cased so that rows with different letter cases merge into one record.
py::object upper_symbol(py::handle row) {
    return call_method0(need(row, CVT_STR("instrument_id")), CVT_STR("upper"));
}

// A row without `trade_date` gets a timestamp built from `trade_time` alone.
py::object trade_stamp(py::handle row) {
    return desk::stamp(desk::get_or_empty(row, CVT_STR("trade_date")),
                       need(row, CVT_STR("trade_time")));
}

// ---- funds, positions, fills, transfers ----

py::object portfolio(py::object self) {
    // `total_value` is available plus current margin. For example, 80000 available and 20000
    // margin give 100000. Only `close_profit` may be missing.
    return single_query(
        self, {"query_asset", "portfolio", "账号资金查询失败"}, [](py::handle result) {
            py::dict rec;
            py::object available = need(result, CVT_STR("available"));
            py::object margin = need(result, CVT_STR("curr_margin"));
            rec[CVT_STR("available_cash")] = available;
            rec[CVT_STR("margin")] = margin;
            rec[CVT_STR("market_value")] = need(result, CVT_STR("market_value"));
            rec[CVT_STR("total_value")] = desk::binary(PyNumber_Add, available, margin);
            rec[CVT_STR("transaction_cost")] = need(result, CVT_STR("commission"));
            rec[CVT_STR("frozen_cash")] = need(result, CVT_STR("frozen_cash"));
            rec[CVT_STR("pnl")] = need(result, CVT_STR("position_profit"));
            rec[CVT_STR("realized_pnl")] = get_or_none(result, CVT_STR("close_profit"));
            return desk::record(rec);
        });
}

// `rec[field] = rec.get(field, 0) + value`
void add_to(py::handle rec, py::handle field, py::handle value) {
    // A field that is absent starts at 0, so the first row's value is the sum.
    py::object sum = desk::binary(PyNumber_Add, desk::get(rec, field, py::int_(0)), value);
    if (PyObject_SetItem(rec.ptr(), field.ptr(), sum.ptr()) < 0)
        throw py::error_already_set();
}

// Rows are merged per upper-cased symbol. `amount`, `open_amount` and `close_amount` add up across
// both directions. The remaining fields add up under a "long_" or "short_" prefix:
// `posi_direction` 2 counts as long and any other value as short.
py::object positions(py::object self) {
    py::dict out;
    // Per (symbol, direction): [sum of cost x lots, sum of costs, rows], for the side's price.
    py::dict costs;
    const std::pair<const char *, const char *> sums[] = {
        {"amount", "position"},   {"today_amount", "today_position"},
        {"margin", "use_margin"}, {"frozen_margin", "frozen_margin"},
        {"avg_price", nullptr},   {"pnl", "position_profit"}};
    // The record is taken from `out` if it exists, otherwise started as an empty NameDict. It is
    // stored back under its symbol after every row.
    auto add = [&](py::handle row) {
        py::object symbol = upper_symbol(row);
        py::object rec = desk::get(out, symbol, py::none());
        if (rec.is_none())
            rec = desk::record(py::dict());
        rec[CVT_STR("symbol")] = symbol;
        py::object lots = need(row, CVT_STR("position"));
        add_to(rec, CVT_STR("amount"), lots);
        add_to(rec, CVT_STR("open_amount"), need(row, CVT_STR("open_volume")));
        add_to(rec, CVT_STR("close_amount"), need(row, CVT_STR("close_volume")));
        const bool is_long = cvt::compare(need(row, CVT_STR("posi_direction")), py::int_(2), Py_EQ);
        py::str direction(is_long ? "long" : "short");
        for (const auto &[base, key] : sums) {
            py::str field(std::string(is_long ? "long_" : "short_") + base);
            if (key) {
                add_to(rec, field, need(row, py::str(key)));
                continue;
            }
            // Its place in the record now; its value once every row is in.
            if (PyDict_SetDefault(rec.ptr(), field.ptr(), Py_None) == nullptr)
                throw py::error_already_set();
            py::object cost = need(row, CVT_STR("average_position_cost"));
            py::tuple side_key = py::make_tuple(symbol, direction);
            py::object acc = desk::get(costs, side_key, py::none());
            if (acc.is_none()) {
                // A new accumulator holds [sum of cost × lots, sum of costs, row count], starting
                // at [0, 0, 0].
                acc = py::list(py::make_tuple(py::int_(0), py::int_(0), py::int_(0)));
                costs[side_key] = acc;
            }
            const std::pair<int, py::object> parts[] = {
                {0, desk::binary(PyNumber_Multiply, cost, lots)}, {1, cost}, {2, py::int_(1)}};
            for (const auto &[i, value] : parts)
                acc[py::int_(i)] = desk::binary(PyNumber_Add, py::object(acc[py::int_(i)]), value);
        }
        out[symbol] = rec;
    };
    auto finish = [&] {
        for (auto kv : costs) {
            py::tuple key = py::reinterpret_borrow<py::tuple>(kv.first);
            // Every accumulator key comes from a row that also added to `<side>_amount`, so both
            // the record and its amount exist.
            py::object rec = out[key[0]];
            std::string side = py::str(key[1]).cast<std::string>();
            py::object lots = rec[py::str(side + "_amount")];
            py::list acc = py::reinterpret_borrow<py::list>(kv.second);
            // One row passes through as received; rows all closed today (no lots to weight
            // by) add up.
            const bool as_received = cvt::compare(py::object(acc[2]), py::int_(1), Py_EQ) ||
                                     cvt::compare(lots, py::int_(0), Py_EQ);
            rec[py::str(side + "_avg_price")] =
                as_received ? py::object(acc[1])
                            : desk::binary(PyNumber_TrueDivide, acc[0], lots);
        }
        return py::object(out);
    };
    // The query sends an empty request. Records are assembled only by the add and finish lambdas
    // above.
    return stream_query(self, {"query_position", "positions", "账号持仓查询失败"}, py::dict(), add,
                        finish);
}

py::object get_tradelogs(py::object self) {
    return list_query(self, {"query_trade", "tradelogs", "账号成交查询失败"}, py::dict(),
                      [&](py::handle row) {
                          py::dict rec;
                          rec[CVT_STR("symbol")] = upper_symbol(row);
                          rec[CVT_STR("secondary_order_id")] = need(row, CVT_STR("order_no"));
                          rec[CVT_STR("amount")] = need(row, CVT_STR("volume"));
                          rec[CVT_STR("offset_flag")] = need(row, CVT_STR("offset_flag"));
                          // The direction code is mapped to the SIDE member name by `revert`, or
                          // kept as the raw code when there is no match.
                          rec[CVT_STR("side")] = desk::side(self, need(row, CVT_STR("direction")));
                          rec[CVT_STR("trade_price")] = need(row, CVT_STR("price"));
                          rec[CVT_STR("datetime")] = trade_stamp(row);
                          rec[CVT_STR("commission")] = need(row, CVT_STR("commission"));
                          return desk::record(rec);
                      });
}

// Any value `pd.Timestamp` accepts becomes eight digits in year-month-day order.
py::object day_text(py::handle value) {
    return cvt::get_attr(cvt::invoke_method(global(CVT_STR("pd")), CVT_STR("Timestamp"), value),
                         CVT_STR("strftime"))("%Y%m%d");
}

py::object get_transfers(py::object self, py::object start_date, py::object end_date) {
    py::dict request;
    // The range is sent only when both dates are truthy. A single date is ignored and the query
    // runs without any range.
    if (truthy(start_date) && truthy(end_date)) {
        request[CVT_STR("start_date")] = day_text(start_date);
        request[CVT_STR("end_date")] = day_text(end_date);
    }
    return list_query(self, {"query_transfer_serial", "transfers", "银证转账查询失败"}, request,
                      [](py::handle row) {
                          py::dict rec;
                          rec[CVT_STR("transfer_id")] = need(row, CVT_STR("future_serial"));
                          rec[CVT_STR("transfer_type")] = need(row, CVT_STR("trade_direction"));
                          rec[CVT_STR("transfer_status")] = need(row, CVT_STR("results"));
                          rec[CVT_STR("cash")] = need(row, CVT_STR("trade_amount"));
                          rec[CVT_STR("bank_name")] = need(row, CVT_STR("bank_name"));
                          rec[CVT_STR("currency")] = need(row, CVT_STR("currency_id"));
                          rec[CVT_STR("total_cash")] = get_or_none(row, CVT_STR("trade_amount"));
                          rec[CVT_STR("datetime")] = trade_stamp(row);
                          return desk::record(rec);
                      });
}

// ---- orders and cancels ----

py::object get_orders(py::object self, py::object order_id) {
    // The filter uses `!=` on raw values, so types matter. For example, `order_no` 12 does not
    // match `order_id` "12", and that row is left out.
    const bool filtered = truthy(order_id);
    return list_query(
        self, {"query_order", "orders", "账号委托查询失败"}, py::dict(),
        [&](py::handle row) -> py::object {
            if (filtered && cvt::compare(need(row, CVT_STR("order_no")), order_id, Py_NE))
                return py::none();
            py::dict rec;
            rec[CVT_STR("symbol")] = upper_symbol(row);
            rec[CVT_STR("secondary_order_id")] = need(row, CVT_STR("order_no"));
            rec[CVT_STR("amount")] = need(row, CVT_STR("volume_total_original"));
            rec[CVT_STR("side")] = desk::side(self, need(row, CVT_STR("direction")));
            rec[CVT_STR("price")] = need(row, CVT_STR("limit_price"));
            rec[CVT_STR("price_type")] = get_or_none(row, CVT_STR("order_price_type"));
            rec[CVT_STR("datetime")] = desk::stamp(desk::get_or_empty(row, CVT_STR("insert_date")),
                                                   need(row, CVT_STR("insert_time")));
            rec[CVT_STR("status")] = need(row, CVT_STR("order_status"));
            rec[CVT_STR("trade_amount")] = need(row, CVT_STR("volume_traded"));
            rec[CVT_STR("message")] = get_or_none(row, CVT_STR("message"));
            return desk::record(rec);
        });
}

py::object secondary_orders(py::object self) {
    // Calls `get_orders` by attribute with no id, so it returns every order.
    return cvt::invoke_method(self, CVT_STR("get_orders"));
}

py::object cancel_order(py::object self, py::object order_id) {
    py::dict request;
    request[CVT_STR("order_no")] = order_id;
    py::str fail_format("撤单失败: %s");
    // The guard logs a failure as "cancel_fail" and reports it as TradeException with the
    // traceback.
    return desk::guarded(request, "cancel", fail_format, [&]() -> py::object {
        py::object rpc = cvt::get_attr(self, CVT_STR("_trader_rpc"));
        py::object ret =
            make_return(cvt::get_attr(rpc, CVT_STR("make_return")),
                        cvt::invoke_method(rpc, CVT_STR("call_rpc"), "cancel_order", request));
        if (!truthy(get_or_none(ret, CVT_STR("success"))))
            desk::raise_trade(reply_failure(fail_format, ret));
        // A confirmed cancel stays confirmed when the reply names no order.
        py::object result = need(ret, CVT_STR("result"));
        py::object entry = truthy(result) ? get_or_none(result, CVT_STR("order")) : py::none();
        py::object order_no = truthy(entry) ? get_or_none(entry, CVT_STR("order_no")) : py::none();
        py::object cancelled = truthy(order_no) ? order_no : order_id;
        user_line(CVT_STR("info"),
                  format(CVT_STR("Order {} 撤单成功, 撤单时间 {}"), cancelled, now()));
        desk::log("info", "cancel_success", "success", request);
        py::dict rec;
        rec[CVT_STR("order_id")] = cancelled;
        return desk::record(rec);
    });
}

void define(py::module_ &m) {
    // SIDE combines SideMixin and Enum. Its members BUY 1, SALE 2, PURCHASE 4 and REDEEM 5 are
    // what `desk::side` reverts direction codes to.
    cvt::ClassBuilder side(m, "SIDE",
                           py::make_tuple(global(CVT_STR("SideMixin")), global(CVT_STR("Enum"))));
    for (const auto &[name, value] :
         {std::pair<const char *, int>{"BUY", 1}, {"SALE", 2}, {"PURCHASE", 4}, {"REDEEM", 5}})
        side.attr(name, py::int_(value));
    py::object side_enum = side.finish();

    cvt::ClassBuilder api(m, "FuturesTrading", py::make_tuple(global(CVT_STR("TradeAPI"))));
    api.attr("SIDE", side_enum);
    // `_connect_rpc` runs inside `__init__`, so a wrong broker, account or password shows up as
    // soon as the object is constructed.
    api.def("__init__", &init, py::arg("self"), py::arg("broker_id"), py::arg("account_id"),
            py::arg("password"), py::arg("encoding") = "utf-8",
            py::arg("ignore_order_exception") = false, py::arg("order_policy") = py::none());
    api.def("_handle_exception", &handle_exception, py::arg("self"), py::arg("e"));
    api.def("_connect_rpc", &connect_rpc, py::arg("self"));
    api.def("order", &order, py::arg("self"), py::arg("symbol"), py::arg("amount"),
            py::arg("price") = py::none(), py::arg("order_params"));
    api.def("buy_open", &buy_open, py::arg("self"), py::arg("symbol"), py::arg("amount"),
            py::arg("price") = py::none(), py::arg("order_params"));
    api.def("sell_close", &sell_close, py::arg("self"), py::arg("symbol"), py::arg("amount"),
            py::arg("price") = py::none(), py::arg("close_today") = false,
            py::arg("order_params"));
    api.def("sell_open", &sell_open, py::arg("self"), py::arg("symbol"), py::arg("amount"),
            py::arg("price") = py::none(), py::arg("order_params"));
    api.def("buy_close", &buy_close, py::arg("self"), py::arg("symbol"), py::arg("amount"),
            py::arg("price") = py::none(), py::arg("close_today") = false,
            py::arg("order_params"));
    api.def_property_readonly("portfolio", &portfolio);
    api.def_property_readonly("positions", &positions);
    api.def("get_tradelogs", &get_tradelogs, py::arg("self"));
    api.def("secondary_orders", &secondary_orders, py::arg("self"));
    api.def("get_transfers", &get_transfers, py::arg("self"), py::arg("start_date") = py::none(),
            py::arg("end_date") = py::none());
    api.def("get_orders", &get_orders, py::arg("self"), py::arg("order_id") = py::none());
    api.def("cancel_order", &cancel_order, py::arg("self"), py::arg("order_id"));
    // `desk::account_request` asks for this token, so any desktop-client query that reaches this
    // class fails here with TradeException.
    api.def(
        "_get_account_token",
        [](py::object, py::object) -> py::object { unsupported("资金账号令牌"); }, py::arg("self"),
        py::arg("force") = false);
    api.def(
        "register_push", [](py::object, py::object) -> py::object { unsupported("委托推送"); },
        py::arg("self"), py::arg("orderpush") = py::none());
    api.def(
        "_trans_inst", [](py::object, py::object) -> py::object { unsupported("指令单"); },
        py::arg("self"), py::arg("item"));
    api.def(
        "_trans_order", [](py::object, py::object) -> py::object { unsupported("委托推送"); },
        py::arg("self"), py::arg("item"));
    api.finish();
}

} // namespace

// `define` reads `SideMixin`, `Enum` and `TradeAPI` from these globals. The helpers read the
// others at call time, so all of them must be bound first.
CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("datetime")) = py::module_::import("datetime");
    m.attr(CVT_STR("traceback")) = py::module_::import("traceback");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("Enum")) = cvt::import_from("enum", "Enum");
    m.attr(CVT_STR("user_log")) = cvt::import_from("corvane.utils.logger", "user_log");
    m.attr(CVT_STR("system_log")) = cvt::import_from("corvane.utils.logger", "system_log");
    m.attr(CVT_STR("get_user_id")) =
        cvt::import_from("corvane.mod.zelmo.utils.paths", "get_user_id");
    m.attr(CVT_STR("TradeException")) =
        cvt::import_from("corvane.utils.exception", "TradeException");
    m.attr(CVT_STR("OrderException")) =
        cvt::import_from("corvane.utils.exception", "OrderException");
    m.attr(CVT_STR("get_security_info")) =
        cvt::import_from("corvane.mod.zelmo.research.research_data", "get_security_info");
    constexpr const char *stock = "corvane.mod.tradeapi.api.stock_trading";
    m.attr(CVT_STR("TradeAPI")) = cvt::import_from(stock, "TradeAPI");
    m.attr(CVT_STR("SideMixin")) = cvt::import_from(stock, "SideMixin");
    m.attr(CVT_STR("NameDict")) = cvt::import_from("corvane.mod.tradeapi.sdk.utils", "NameDict");
    m.attr(CVT_STR("GatewayClient")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.futures_client", "GatewayClient");

    define(m);

    py::list all;
    all.append("FuturesTrading");
    m.attr(CVT_STR("__all__")) = all;
}
