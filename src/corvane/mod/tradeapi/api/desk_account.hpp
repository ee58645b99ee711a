// What the stock and credit trading APIs share: the account request over the desktop client
// (guarded, logged, failures raised as TradeException with the traceback) and the builders of
// the result records from the desktop client's rows; the futures API takes the guard, the log
// records and the row helpers. Module globals (`system_log`,
// `TradeException`, `NameDict`, `pd`, `traceback`) are those of the calling module, read at
// call time.
#pragma once
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"

#include <string>
#include <utility>

namespace desk {
namespace py = pybind11;
using cvt::global;
using cvt::steal;
using cvt::truthy;

// ---- rows ----

// `row[key]`: a missing key fails with the row's own error (KeyError for a dict).
inline py::object need(py::handle row, py::handle key) {
    return steal(PyObject_GetItem(row.ptr(), key.ptr()));
}

inline py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// `row.get(key, fallback)`; a plain dict is read directly.
inline py::object get(py::handle row, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(row.ptr())) {
        if (PyObject *v = PyDict_GetItemWithError(row.ptr(), key.ptr()))
            return borrow(v);
        if (PyErr_Occurred())
            throw py::error_already_set();
        return borrow(fallback.ptr());
    }
    return cvt::invoke_method(row, CVT_STR("get"), key, fallback);
}

// The result record of a field dict.
inline py::object record(py::handle fields) {
    return steal(PyObject_CallOneArg(global(CVT_STR("NameDict")).ptr(), fields.ptr()));
}

inline py::object get_or_none(py::handle row, py::handle key) { return get(row, key, py::none()); }
inline py::object get_or_empty(py::handle row, py::handle key) {
    return get(row, key, py::str(""));
}

// `format(value)`, as "{}" writes it.
inline py::object formatted(py::handle value) {
    return steal(PyObject_Format(value.ptr(), nullptr));
}
inline py::object concat(py::handle a, py::handle b) {
    return steal(PyUnicode_Concat(a.ptr(), b.ptr()));
}
// `fmt % value`.
inline py::object percent(py::handle fmt, py::handle value) {
    return steal(PyUnicode_Format(fmt.ptr(), value.ptr()));
}

// The order book id of a row's bare code: the code, then "." and the exchange suffix that
// the object's MARKET gives for it, or the code alone.
inline py::object symbol(py::handle self, py::handle row, py::handle key) {
    py::object table = steal(PyObject_GetAttr(self.ptr(), CVT_STR("MARKET").ptr()));
    py::object market = cvt::invoke_method(table, CVT_STR("revert"), need(row, key));
    py::object suffix = truthy(market) ? percent(CVT_STR(".%s"), market) : py::str("");
    return concat(formatted(need(row, key)), formatted(suffix));
}

// The side's member name in the object's SIDE, or the code itself.
inline py::object side(py::handle self, py::handle code) {
    py::object table = steal(PyObject_GetAttr(self.ptr(), CVT_STR("SIDE").ptr()));
    return cvt::invoke_method(table, CVT_STR("revert"), code);
}

// The Timestamp of a date and a time: "date time", or the time alone for an empty date. A
// null date counts as an empty one, so such a row does not read "None" as its date.
inline py::object stamp(py::handle date, py::handle time) {
    py::object day =
        date.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(date);
    py::object blank = truthy(day) ? py::object(py::str(" ")) : day;
    py::object text = concat(concat(formatted(day), formatted(blank)), formatted(time));
    py::object pd = global(CVT_STR("pd"));
    return cvt::invoke_method(pd, CVT_STR("Timestamp"), text);
}

// `round(value, 4)` with the builtin round.
inline py::object round4(py::handle value) {
    static cvt::Once<std::pair<py::object, py::object>> store;
    auto &round_and_places = store.get([] {
        return std::make_pair(py::module_::import("builtins").attr(CVT_STR("round")),
                              py::object(py::int_(4)));
    });
    PyObject *args[] = {value.ptr(), round_and_places.second.ptr()};
    return steal(PyObject_Vectorcall(round_and_places.first.ptr(), args, 2, nullptr));
}

inline py::object binary(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return steal(op(a.ptr(), b.ptr()));
}

// The position record's source keys besides `SecurityID`, `ActualAmt` and `NetMoney`.
struct PositionKeys {
    py::handle name, frozen, available, value, cost, price;
};

// One position record; `pnl` is the reported figure or (price - cost) x amount, the profit
// rate (price - cost) / cost when there is a cost; both to 4 places.
inline py::object position(py::handle self, py::handle row, const PositionKeys &k) {
    py::dict rec;
    rec[CVT_STR("symbol")] = symbol(self, row, CVT_STR("SecurityID"));
    rec[CVT_STR("name")] = need(row, k.name);
    py::object amount = need(row, CVT_STR("ActualAmt"));
    rec[CVT_STR("amount")] = amount;
    rec[CVT_STR("frozen_amount")] = need(row, k.frozen);
    rec[CVT_STR("available_amount")] = need(row, k.available);
    rec[CVT_STR("market_value")] = need(row, k.value);
    py::object cost = need(row, k.cost);
    rec[CVT_STR("cost_basis")] = cost;
    py::object price = need(row, k.price);
    rec[CVT_STR("last_price")] = price;
    py::object net = get_or_none(row, CVT_STR("NetMoney"));
    if (truthy(net)) {
        rec[CVT_STR("pnl")] = round4(net);
    } else {
        py::object gain = binary(PyNumber_Subtract, price, cost);
        rec[CVT_STR("pnl")] = round4(binary(PyNumber_Multiply, gain, amount));
    }
    if (truthy(cost)) {
        py::object gain = binary(PyNumber_Subtract, price, cost);
        rec[CVT_STR("profit_rate")] = round4(binary(PyNumber_TrueDivide, gain, cost));
    } else {
        rec[CVT_STR("profit_rate")] = py::none();
    }
    return record(rec);
}

// One fill record; the stock variant also carries the commission.
inline py::object fill(py::handle self, py::handle row, py::handle name_key, bool commission) {
    py::dict rec;
    rec[CVT_STR("symbol")] = symbol(self, row, CVT_STR("SecurityID"));
    rec[CVT_STR("name")] = need(row, name_key);
    rec[CVT_STR("secondary_order_id")] = need(row, CVT_STR("OrderID"));
    rec[CVT_STR("amount")] = need(row, CVT_STR("TradeVolume"));
    rec[CVT_STR("side")] = side(self, need(row, CVT_STR("Side")));
    rec[CVT_STR("trade_price")] = need(row, CVT_STR("AvgPx"));
    py::object date = get_or_empty(row, CVT_STR("SettleDate"));
    rec[CVT_STR("datetime")] = stamp(date, need(row, CVT_STR("TransactTime")));
    if (commission)
        rec[CVT_STR("commission")] = need(row, CVT_STR("Commission"));
    return record(rec);
}

// The order record's source keys that differ between the stock, credit and pushed variants.
struct OrderKeys {
    py::handle name, price, price_type;
    bool price_type_required;
    py::handle date;
    bool date_required;
    py::handle time;
};

inline py::object order(py::handle self, py::handle row, const OrderKeys &k) {
    py::dict rec;
    rec[CVT_STR("symbol")] = symbol(self, row, CVT_STR("SecurityID"));
    rec[CVT_STR("name")] = need(row, k.name);
    rec[CVT_STR("secondary_order_id")] = need(row, CVT_STR("OrderID"));
    rec[CVT_STR("amount")] = need(row, CVT_STR("OrderQty"));
    rec[CVT_STR("side")] = side(self, need(row, CVT_STR("Side")));
    rec[CVT_STR("price")] = need(row, k.price);
    rec[CVT_STR("price_type")] =
        k.price_type_required ? need(row, k.price_type) : get_or_none(row, k.price_type);
    py::object date = k.date_required ? need(row, k.date) : get_or_empty(row, k.date);
    rec[CVT_STR("datetime")] = stamp(date, need(row, k.time));
    rec[CVT_STR("status")] = get_or_none(row, CVT_STR("OrderStatusMsg"));
    rec[CVT_STR("trade_amount")] = need(row, CVT_STR("TradeVolume"));
    rec[CVT_STR("trade_price")] = need(row, CVT_STR("AvgPx"));
    return record(rec);
}

// The rows of a list reply: `result[CVT_STR("Array")]`, none when it is absent.
inline py::object rows(py::handle result) {
    return steal(PyObject_GetIter(get(result, CVT_STR("Array"), py::list()).ptr()));
}

// The records of every row, in order.
template <typename F> py::list records(py::handle result, F &&build) {
    py::list out;
    py::object it = rows(result);
    while (PyObject *row = PyIter_Next(it.ptr()))
        out.append(build(py::reinterpret_steal<py::object>(row)));
    if (PyErr_Occurred())
        throw py::error_already_set();
    return out;
}

// ---- requests ----

// The `extra` of a query's log record: the status, then the request's keys, with the fund
// token masked (the token is the account's session credential).
inline py::dict log_extra(const char *status, py::handle request) {
    py::dict extra;
    extra[CVT_STR("status")] = py::str(status);
    for (auto kv : py::reinterpret_borrow<py::dict>(request)) {
        py::object value = py::reinterpret_borrow<py::object>(kv.second);
        if (PyDict_Check(value.ptr()) &&
            PyDict_Contains(value.ptr(), CVT_STR("fund_token").ptr()) == 1) {
            value = steal(PyDict_Copy(value.ptr()));
            value[CVT_STR("fund_token")] = py::str("***");
        }
        extra[kv.first] = value;
    }
    return extra;
}

inline void log(const char *level, const std::string &tag, const char *status, py::handle request) {
    global(CVT_STR("system_log"))
        .attr(level)(py::str(tag), py::arg("extra") = log_extra(status, request));
}

[[noreturn]] inline void raise_trade(py::handle message) {
    cvt::raise(global(CVT_STR("TradeException")), message);
}

// The formatted traceback of a caught error, as `traceback.format_exc()` shows it.
inline py::object traceback_text(const py::error_already_set &e) {
    py::list lines = global(CVT_STR("traceback")).attr(CVT_STR("format_exception"))(e.value());
    py::object text = py::str("").attr(CVT_STR("join"))(lines);
    // An error raised outside any Python frame still reads as a whole report.
    if (!e.trace())
        text = concat(py::str("Traceback (most recent call last):\n"), text);
    return text;
}

// Runs `body`; any error of the Exception kind (C++ errors included) is logged as
// "<stem>_fail" with the request and raised again as TradeException(fail_format % traceback).
template <typename F>
py::object guarded(py::handle request, const std::string &stem, py::handle fail_format, F &&body) {
    // C++ errors take their Python form first (pybind11's translators), so they are caught alike.
    try {
        return std::forward<F>(body)();
    } catch (cvt::thread_exit &) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    py::error_already_set e;
    if (!e.matches(PyExc_Exception)) {
        e.restore();
        throw py::error_already_set();
    }
    cvt::Handling handling(e);
    log("error", stem + "_fail", "fail", request);
    raise_trade(percent(fail_format, traceback_text(e)));
}

// The message of an error reply: `error.message` as text, or the generic text.
inline py::object error_message(py::handle reply) {
    py::object error = get_or_none(reply, CVT_STR("error"));
    py::object message = truthy(error) ? get_or_none(error, CVT_STR("message")) : py::none();
    return truthy(message) ? py::object(py::str(message)) : py::object(py::str("参数输入有误"));
}

// The account request: one "stockjvk" query with the account's fund token. A truthy
// `result` is logged as "<stem>_success" and handed to `build`; anything else fails with
// "<text>(<id>): <message>", which the guard turns into "<text>: <traceback>".
template <typename F>
py::object account_request(py::handle self, long req_type, long fun_id, const char *text,
                           const char *stem, F &&build) {
    py::dict request;
    request[CVT_STR("ReqType")] = py::int_(req_type);
    request[CVT_STR("method")] = py::str("stockjvk");
    py::dict params;
    params[CVT_STR("FunID")] = py::int_(fun_id);
    params[CVT_STR("fund_token")] = self.attr(CVT_STR("_get_account_token"))();
    request[CVT_STR("params")] = params;

    const std::string tag(stem);
    py::str fail_format(std::string(text) + ": %s");
    return guarded(request, tag, fail_format, [&]() -> py::object {
        py::object reply =
            self.attr(CVT_STR("_trader_rpc")).attr(CVT_STR("call_rpc_json"))(request);
        py::object result = get_or_none(reply, CVT_STR("result"));
        if (truthy(result)) {
            log("info", tag + "_success", "success", request);
            return build(result);
        }
        py::object id = py::str(get_or_none(reply, CVT_STR("id")));
        py::object message = concat(concat(py::str(std::string(text) + "("), id), py::str("): "));
        raise_trade(concat(message, error_message(reply)));
    });
}

// `method` under the module's `rate_limit`: one call in 3 seconds for the whole process.
// `method` (a member of `owner`, named as one before the decorator copies its names) behind
// the three-second rate limit.
inline py::object limited_query(const char *owner, py::object method) {
    cvt::set_qualname(method, std::string(owner) + "." +
                                  py::str(cvt::get_attr(method, CVT_STR("__name__"))).cast<std::string>());
    return global(CVT_STR("rate_limit"))(py::arg("calls") = 1, py::arg("period") = 3,
                                         py::arg("raise_message") =
                                             "该查询函数使用最小间隔为3秒，请稍后重试。")(method);
}

} // namespace desk
