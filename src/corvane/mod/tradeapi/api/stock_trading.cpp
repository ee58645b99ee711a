// The stock account API over the local desktop client: the shared client, the account's fund
// token, funds, positions, fills, orders, instruction orders and order pushes; the code tables
// of sides, markets and price types; the query rate limiter.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"

#include "desk_account.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;
using cvt::truthy;
using desk::get_or_none;
using desk::need;

// Holds a Python lock for a scope; waiting for it lets other threads run.
struct Held {
    // Acquiring blocks until the lock is free, so the scope owns the lock from construction
    // onward; copying is deleted below so the lock is released exactly once, by one destructor.
    explicit Held(py::object lock) : lock_(std::move(lock)) { lock_.attr(CVT_STR("acquire"))(); }
    ~Held() {
        // The error scope sets aside any Python error already pending, so releasing during stack
        // unwinding neither clobbers nor gets confused by the exception in flight; a failed
        // release is swallowed because a destructor must not throw.
        py::error_scope keep;
        try {
            lock_.attr(CVT_STR("release"))();
        } catch (py::error_already_set &) {
        }
    }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

  private:
    py::object lock_;
};

py::object new_lock() { return py::module_::import("threading").attr(CVT_STR("Lock"))(); }

// ---- code tables ----

// The class methods are called once or twice for every row of a reply.

py::object side_revert(py::handle cls, py::handle num) {
    // A known value is found in the members' value map, as the enumeration's own lookup
    // tries first; anything else goes through the enumeration's call.
    py::object by_value = cvt::or_missing(
        PyObject_GetAttr(cls.ptr(), CVT_STR("_value2member_map_").ptr()), PyExc_AttributeError);
    // Example: SIDE.revert(4) finds PURCHASE in the map and returns its name, "PURCHASE", without
    // calling the enumeration.
    if (by_value && PyDict_CheckExact(by_value.ptr())) {
        PyObject *member = PyDict_GetItemWithError(by_value.ptr(), num.ptr());
        if (member)
            return steal(PyObject_GetAttr(member, CVT_STR("name").ptr()));
        if (PyErr_Occurred())
            PyErr_Clear(); // an unhashable value: the call decides
    }
    // Unknown values reach here. SIDE.revert(99) makes the enumeration's call raise ValueError, so
    // the number 99 itself is returned unchanged; any other error propagates.
    py::object member;
    try {
        member = steal(PyObject_CallOneArg(cls.ptr(), num.ptr()));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        return py::reinterpret_borrow<py::object>(num);
    }
    return member.attr(CVT_STR("name"));
}

// `re.match(pattern, symbol)`, with each text pattern compiled once.
py::object match(py::handle pattern, py::handle symbol) {
    // The cache maps each text pattern to its compiled form and never drops an entry, so it grows
    // with the number of distinct patterns ever seen.
    static cvt::OnceObject store;
    py::handle compiled_by_text = store.get([] { return py::dict(); });
    // Patterns that are not exact str objects, such as already compiled patterns or bytes, skip
    // the cache and go straight to re.match.
    if (!PyUnicode_CheckExact(pattern.ptr())) {
        py::object re = global(CVT_STR("re"));
        return cvt::invoke_method(re, CVT_STR("match"), pattern, symbol);
    }
    PyObject *compiled = PyDict_GetItemWithError(compiled_by_text.ptr(), pattern.ptr());
    if (!compiled) {
        if (PyErr_Occurred())
            throw py::error_already_set();
        py::object made = cvt::invoke_method(global(CVT_STR("re")), CVT_STR("compile"), pattern);
        if (PyDict_SetItem(compiled_by_text.ptr(), pattern.ptr(), made.ptr()) < 0)
            throw py::error_already_set();
        // The dictionary now holds the compiled pattern, which keeps this borrowed pointer alive
        // for the match below.
        compiled = made.ptr();
    }
    return cvt::invoke_method(compiled, CVT_STR("match"), symbol);
}

// The value of the first pattern of `table` that matches `symbol`, or None.
py::object first_match(py::handle table, py::handle symbol) {
    // Patterns are tried in the table's iteration order and the first hit wins, so the order in
    // which the table was filled decides overlapping cases.
    py::object items = steal(PyObject_CallMethodNoArgs(table.ptr(), CVT_STR("items").ptr()));
    for (auto kv : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        if (!match(pair[0], symbol).is_none())
            return pair[1];
    }
    return py::none();
}

// Example: MARKET.convert("000001.SZ") matches the first pattern and gives 1; "510300.OF" fails
// the .SZ, .SH and 1-prefixed .OF patterns and gives 2; a symbol matching no pattern gives None.
py::object market_convert(py::handle cls, py::handle symbol) {
    return first_match(cls.attr(CVT_STR("re_convert")), symbol);
}

// Example: MARKET.revert("600000") skips the SZ pattern and matches the SH one, giving "SH";
// "159915" gives "SZ" because its 15 prefix is in the first pattern.
py::object market_revert(py::handle cls, py::handle symbol) {
    return first_match(cls.attr(CVT_STR("re_revert")), symbol);
}

// Codes missing from the name table give None instead of raising; revert(0) gives the first
// entry's text, revert(1) gives None.
py::object price_revert(py::handle cls, py::handle num) {
    return desk::get(cls.attr(CVT_STR("price_revert")), num, py::none());
}

// Each key becomes a Python str, so the regular expression cache in match can store it.
py::dict patterns(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict out;
    for (const auto &[pattern, value] : items)
        out[py::str(pattern)] = value;
    return out;
}

void define_tables(py::module_ &m) {
    // The mixin carries only the revert class method; putting it before Enum in SIDE's bases
    // places revert ahead of Enum's members in the lookup order.
    cvt::ClassBuilder mixin(m, "SideMixin");
    mixin.def_classmethod("revert", &side_revert, py::arg("cls"), py::arg("num"));
    py::object side_mixin = mixin.finish();

    // All thirteen SIDE values are distinct integers, so each value names exactly one member and
    // revert always finds a single name.
    cvt::ClassBuilder side(m, "SIDE", py::make_tuple(side_mixin, global(CVT_STR("Enum"))));
    for (const auto &[name, value] : {std::pair<const char *, int>{"BUY", 0},
                                      {"SALE", 1},
                                      {"PURCHASE", 4},
                                      {"REDEEM", 5},
                                      {"FINANCE_BUY", 6},
                                      {"STOCK_SALE", 7},
                                      {"SALE_REPAY", 8},
                                      {"BUY_REPAY", 9},
                                      {"DIRECT_REPAY", 10},
                                      {"STOCK_REPAY", 11},
                                      {"STOCK_REPAY_TRANSFER", 14},
                                      {"STOCK_LEFT_TRANSFER", 15},
                                      {"IPO", 16}})
        side.attr(name, py::int_(value));
    side.finish();

    cvt::ClassBuilder market(m, "MARKET");
    market.attr("re_convert", patterns({{R"(^(.+)\.SZ$)", py::int_(1)},
                                        {R"(^(.+)\.SH$)", py::int_(2)},
                                        {R"(^(1.+)\.OF$)", py::int_(1)},
                                        {R"(^(5.+)\.OF$)", py::int_(2)},
                                        {R"(^(.+)\.BJ$)", py::int_(3)}}));
    // Order matters here: a symbol beginning with 12 is SZ while 11 is SH, and anything starting
    // with 5 is SH after the SZ prefixes fail.
    market.attr("re_revert", patterns({{R"(^(00|12|30|15|16|17|18)\d+$)", py::str("SZ")},
                                       {R"(^(11|60|688|689|5)\d+$)", py::str("SH")},
                                       {R"(^(4|8|9)\d+$)", py::str("BJ")}}));
    market.def_classmethod("convert", &market_convert, py::arg("cls"), py::arg("symbol"));
    market.def_classmethod("revert", &market_revert, py::arg("cls"), py::arg("symbol"));
    market.finish();

    cvt::ClassBuilder price(m, "PRICETYPE");
    py::dict names;
    names[py::int_(0)] = py::str("限价单");
    names[py::int_(3)] = py::str("市价单");
    price.attr("price_revert", names);
    price.def_classmethod("revert", &price_revert, py::arg("cls"), py::arg("num"));
    price.finish();
}

// ---- the shared client ----

py::object first_creation_lock() {
    // Racing first callers may each make a lock; all of them get the one published first.
    static cvt::OnceObject store;
    return py::reinterpret_borrow<py::object>(store.get([] { return new_lock(); }));
}

py::object trader_rpc_new(py::object cls) {
    // Fast path without the lock: once a client is stored, later constructions return it directly.
    py::object client = cls.attr(CVT_STR("_instance"));
    if (!client.is_none())
        return client;
    // Two threads making the first API object at once still share one connection.
    Held held(first_creation_lock());
    // Checked again under the lock, since another thread may have stored a client while this one
    // waited.
    client = cls.attr(CVT_STR("_instance"));
    if (client.is_none()) {
        // The class's __new__ returns the shared client object itself, so every TraderRPC() call
        // yields the same connection.
        client = global(CVT_STR("LumoraClient"))();
        cls.attr(CVT_STR("_instance")) = client;
    }
    return client;
}

// ---- the rate limiter ----

py::object rate_limit(py::object calls, py::object period, py::object raise_message) {
    // rate_limit is a decorator factory: each decorated function gets its own limiter and its own
    // lock, so its call counts are shared by all callers of that function but not by other
    // functions.
    return cvt::function("_rate_limit", [calls, period, raise_message](py::object f) {
        py::object limiter =
            global(CVT_STR("limits"))(py::arg("calls") = calls, py::arg("period") = period,
                                      py::arg("raise_message") = raise_message);
        // Storing the caller's choice and wrapping happen together, so a concurrent call
        // cannot swap the choice in between.
        py::object choosing = new_lock();
        py::object wrapper =
            cvt::make_wrapper([f, limiter, choosing](py::args args, py::kwargs kw) {
                // Both options are popped from the keyword arguments so the wrapped function never
                // receives them; by default hitting the limit raises rather than sleeps.
                py::object raise_on_limit = kw.attr(CVT_STR("pop"))("raise_on_limit", true);
                const bool sleep = truthy(kw.attr(CVT_STR("pop"))("sleep_on_limit", false));
                py::object limited;
                {
                    Held held(choosing);
                    limiter.attr(CVT_STR("raise_on_limit")) = raise_on_limit;
                    limited = limiter(f);
                }
                // With sleep_on_limit the limited call is wrapped once more so that hitting the
                // limit waits and retries instead of returning at once.
                if (sleep)
                    limited = global(CVT_STR("sleep_and_retry"))(limited);
                return cvt::call(limited, args, kw);
            });
        // wraps copies the original function's name and docs onto the wrapper.
        return global(CVT_STR("wraps"))(f)(wrapper);
    });
}

// ---- TradeAPI ----

void init(py::object self, py::object account_id) {
    // Instances share one client through TraderRPC, while the account id and the token cache
    // belong to each instance.
    self.attr(CVT_STR("account_id")) = account_id;
    self.attr(CVT_STR("_trader_rpc")) = global(CVT_STR("TraderRPC"))();
    self.attr(CVT_STR("timeout")) = py::int_(6);
    // The trade type is the text "0" and is matched with Python equality against each account's
    // TradeType, so an account entry matches only when its TradeType equals that text.
    self.attr(CVT_STR("_trade_type")) = py::str("0");
    self.attr(CVT_STR("_account_token")) = py::none();
}

py::object get_account_token(py::object self, py::object force) {
    // The token is cached on the instance; passing force re-queries the client and replaces the
    // cache.
    if (!truthy(force) && !self.attr(CVT_STR("_account_token")).is_none())
        return self.attr(CVT_STR("_account_token"));
    py::dict params;
    params[CVT_STR("action")] = py::str("getOnlineAccount");
    py::dict request;
    request[CVT_STR("ReqType")] = py::int_(594177);
    request[CVT_STR("params")] = params;
    py::object reply = self.attr(CVT_STR("_trader_rpc")).attr(CVT_STR("call_rpc_json"))(request);

    py::object result = get_or_none(reply, CVT_STR("result"));
    py::object accounts = result.is_none() ? py::none() : get_or_none(result, CVT_STR("Accounts"));
    if (!accounts.is_none()) {
        py::object account_id = self.attr(CVT_STR("account_id"));
        // The first entry whose AccountID and TradeType both match supplies the token; entries
        // that match only one of them are skipped.
        for (auto entry : accounts) {
            if (!cvt::compare(need(entry, CVT_STR("AccountID")), account_id, Py_EQ))
                continue;
            if (!cvt::compare(need(entry, CVT_STR("TradeType")), self.attr(CVT_STR("_trade_type")),
                              Py_EQ))
                continue;
            py::object token = need(entry, CVT_STR("fund_token"));
            self.attr(CVT_STR("_account_token")) = token;
            return token;
        }
    }
    // Reached when the reply has no result, no Accounts, or no matching entry; the error's message
    // is used when present, and the fixed message otherwise.
    py::object error = get_or_none(reply, CVT_STR("error"));
    py::object message = truthy(error) ? get_or_none(error, CVT_STR("message")) : py::none();
    if (!truthy(message))
        message = py::str("该账户不存在!");
    // The reply's id is passed through str, so a reply without an id shows None in the message.
    desk::raise_trade(py::str("获取账户({})：失败({}).")
                          .format(py::str(get_or_none(reply, CVT_STR("id"))), message));
}

void del(py::object self) {
    // Only the instance's own reference is dropped; the class still keeps the shared client. A
    // missing attribute, as after a failed __init__, is ignored, while other errors propagate.
    if (PyObject_DelAttr(self.ptr(), CVT_STR("_trader_rpc").ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw py::error_already_set();
        PyErr_Clear();
    }
}

py::object portfolio(py::object self) {
    // Only the first element of the reply's Array is read, and each of the four fields is
    // required.
    return desk::account_request(
        self, 1201, 500016, "账号资金查询失败", "portfolio", [&](py::handle result) {
            py::object item = need(need(result, CVT_STR("Array")), py::int_(0));
            py::dict rec;
            rec[CVT_STR("available_cash")] = need(item, CVT_STR("AvailableValue"));
            rec[CVT_STR("market_value")] = need(item, CVT_STR("MarketValue"));
            rec[CVT_STR("total_value")] = need(item, CVT_STR("TotalAssets"));
            rec[CVT_STR("frozen_cash")] = need(item, CVT_STR("FrozenValue"));
            return desk::record(rec);
        });
}

py::object positions(py::object self) {
    return desk::account_request(
        self, 1202, 500015, "账号持仓查询失败", "positions", [&](py::handle result) {
            const desk::PositionKeys keys{
                CVT_STR("SecurityName"), CVT_STR("FrozenQty"), CVT_STR("AvailableStockBalance"),
                CVT_STR("MarketValue"),  CVT_STR("CostPrice"), CVT_STR("MarketPrice")};
            py::dict out;
            // The result is keyed by each record's symbol, so when two rows give the same symbol
            // the later row replaces the earlier one.
            for (auto rec : desk::records(
                     result, [&](py::handle row) { return desk::position(self, row, keys); }))
                out[rec.attr(CVT_STR("symbol"))] = rec;
            return py::object(std::move(out));
        });
}

py::object get_tradelogs(py::object self) {
    return desk::account_request(
        self, 1203, 500014, "账号成交查询失败", "tradelogs", [&](py::handle result) {
            return desk::records(result, [&](py::handle row) {
                return desk::fill(self, row, CVT_STR("SecurityName"), true);
            });
        });
}

py::object secondary_orders(py::object self) {
    return desk::account_request(
        self, 1204, 500013, "账号委托查询失败", "orders", [&](py::handle result) {
            // These keys name the order type through OrderTypeMsg and the time through OrderTime,
            // unlike the pushed orders read in trans_order.
            const desk::OrderKeys keys{CVT_STR("SecurityName"), CVT_STR("OrderPrice"),
                                       CVT_STR("OrderTypeMsg"), true,
                                       CVT_STR("OrderDate"),    false,
                                       CVT_STR("OrderTime")};
            return desk::records(result,
                                 [&](py::handle row) { return desk::order(self, row, keys); });
        });
}

// ---- instruction orders ----

py::object trans_inst(py::object self, py::object item) {
    // Required fields are read with need, while status and message fall back to None when absent.
    py::dict rec;
    rec[CVT_STR("symbol")] = desk::symbol(self, item, CVT_STR("security"));
    rec[CVT_STR("order_id")] = need(item, CVT_STR("instructionid"));
    rec[CVT_STR("secondary_order_id")] = need(item, CVT_STR("orderid"));
    rec[CVT_STR("amount")] = need(item, CVT_STR("qty"));
    rec[CVT_STR("side")] = desk::side(self, need(item, CVT_STR("side")));
    rec[CVT_STR("price")] = need(item, CVT_STR("price"));
    // The code table is read from the instance, so a subclass's PRICETYPE applies; unknown price
    // codes become None.
    rec[CVT_STR("price_type")] =
        self.attr(CVT_STR("PRICETYPE")).attr(CVT_STR("revert"))(need(item, CVT_STR("pricetype")));
    rec[CVT_STR("datetime")] =
        desk::stamp(need(item, CVT_STR("date")), need(item, CVT_STR("time")));
    rec[CVT_STR("status")] = get_or_none(item, CVT_STR("statusmsg"));
    rec[CVT_STR("cancel_amount")] = need(item, CVT_STR("qtycancel"));
    rec[CVT_STR("trade_amount")] = need(item, CVT_STR("qtytrade"));
    rec[CVT_STR("trade_price")] = need(item, CVT_STR("avgpx"));
    rec[CVT_STR("message")] = get_or_none(item, CVT_STR("msg"));
    return desk::record(rec);
}

// Accepts anything pandas.Timestamp accepts and gives date and time to the second, the form sent
// as startdate and enddate.
py::object day_time_text(py::handle value) {
    return global(CVT_STR("pd"))
        .attr(CVT_STR("Timestamp"))(value)
        .attr(CVT_STR("strftime"))("%Y-%m-%d %H:%M:%S");
}

py::object get_orders(py::object self, py::object order_id, py::object start_time,
                      py::object end_time) {
    py::dict params;
    params[CVT_STR("action")] = py::str("query");
    // A None order id is sent as is, in the instructionid field.
    params[CVT_STR("instructionid")] = order_id;
    // This call fetches and caches the token, so the per-entry checks further down read the cache
    // instead of querying again.
    params[CVT_STR("fund_token")] = self.attr(CVT_STR("_get_account_token"))();
    params[CVT_STR("type")] = py::int_(1);
    // The date range is sent only when both ends are truthy; giving just one end sends no range at
    // all.
    if (truthy(start_time) && truthy(end_time)) {
        params[CVT_STR("startdate")] = day_time_text(start_time);
        params[CVT_STR("enddate")] = day_time_text(end_time);
    }
    py::dict request;
    request[CVT_STR("ReqType")] = py::int_(151553);
    request[CVT_STR("method")] = py::str("new_instmanage");
    request[CVT_STR("params")] = params;

    py::str fail_format("委托查询失败: %s");
    return desk::guarded(request, "get_orders", fail_format, [&]() -> py::object {
        py::object reply =
            self.attr(CVT_STR("_trader_rpc")).attr(CVT_STR("call_rpc_json"))(request);
        py::object result = get_or_none(reply, CVT_STR("result"));
        // An empty or missing result raises, using the reply's msg, or a fixed text when that is
        // empty, formatted into the failure text with %.
        if (!truthy(result)) {
            py::object msg = get_or_none(reply, CVT_STR("msg"));
            desk::raise_trade(
                desk::percent(fail_format, truthy(msg) ? msg : py::str("参数输入有误")));
        }
        desk::log("info", "get_orders_success", "success", request);
        py::list out;
        // A result without an orders key gives an empty list.
        for (auto entry : desk::get(result, CVT_STR("orders"), py::list())) {
            // Only the instructions of this account.
            if (cvt::compare(need(entry, CVT_STR("fund_token")),
                             self.attr(CVT_STR("_get_account_token"))(), Py_NE))
                continue;
            // Conversion goes through the instance's _trans_inst, so a subclass may replace it.
            out.append(self.attr(CVT_STR("_trans_inst"))(entry));
        }
        return std::move(out);
    });
}

// ---- order pushes ----

py::object trans_order(py::object self, py::object item) {
    // Pushed orders carry OrderType and OrderEntryTime instead of the query's OrderTypeMsg and
    // OrderTime, and the second flag differs from the query's.
    const desk::OrderKeys keys{CVT_STR("SecurityName"),  CVT_STR("OrderPrice"),
                               CVT_STR("OrderType"),     true,
                               CVT_STR("OrderDate"),     true,
                               CVT_STR("OrderEntryTime")};
    return desk::order(self, item, keys);
}

// The registrations of pushes per client, as (fund token, handler) pairs, newest last.
py::object push_registrations(py::handle client) {
    static cvt::OnceObject store;
    // Keying by the client weakly lets a client's list vanish once the client is gone; the client
    // must therefore be hashable and weakly referenceable.
    py::object by_client = py::reinterpret_borrow<py::object>(store.get(
        [] { return py::module_::import("weakref").attr(CVT_STR("WeakKeyDictionary"))(); }));
    // setdefault makes the list on first use and otherwise returns the existing one, so appends by
    // callers persist in the shared store.
    return by_client.attr(CVT_STR("setdefault"))(client, py::list());
}

// The fund token a push names, in its order record or in the body; None when it names none.
py::object push_account(py::handle body) {
    if (!PyDict_Check(body.ptr()))
        return py::none();
    // A token inside params wins over one at the top level of the body; a body that is not a dict
    // names no account.
    py::object params = get_or_none(body, CVT_STR("params"));
    if (PyDict_Check(params.ptr()) &&
        PyDict_Contains(params.ptr(), CVT_STR("fund_token").ptr()) == 1)
        return need(params, CVT_STR("fund_token"));
    if (PyDict_Contains(body.ptr(), CVT_STR("fund_token").ptr()) == 1)
        return need(body, CVT_STR("fund_token"));
    return py::none();
}

// What the client calls for every push: the push goes to the newest registration of the
// account it names, or to the newest registration when it names no account.
py::object route_push(py::handle registrations, py::object m, py::object d) {
    // Handlers run against a snapshot copy, so registrations added while a push is handled do not
    // affect this dispatch.
    py::list entries = steal(PySequence_List(registrations.ptr()));
    py::object token = push_account(d);
    // Example: with registrations (A, h1), (B, h2), (A, h3), a push naming A goes to h3, one
    // naming B to h2, one naming nothing to h3, and one naming C matches none and is logged.
    for (Py_ssize_t i = static_cast<Py_ssize_t>(entries.size()) - 1; i >= 0; --i) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(entries[i]);
        if (token.is_none() || cvt::compare(entry[0], token, Py_EQ))
            return entry[1](m, d);
    }
    global(CVT_STR("system_log")).attr(CVT_STR("warn"))(py::str("push_ignore"));
    return py::none();
}

void register_push(py::object self, py::object orderpush) {
    // The token is fetched before subscribing so that the request and the registration name the
    // same account.
    py::object token = self.attr(CVT_STR("_get_account_token"))();
    py::dict params;
    params[CVT_STR("action")] = py::str("subscribe");
    params[CVT_STR("Subkey")] = py::str("entrustret");
    params[CVT_STR("fund_token")] = token;
    py::dict request;
    request[CVT_STR("ReqType")] = py::int_(1601);
    request[CVT_STR("params")] = params;
    py::object client = self.attr(CVT_STR("_trader_rpc"));
    py::object reply = client.attr(CVT_STR("call_rpc_json"))(request);

    // The registration is stored only after the subscription reply carries no error; on error the
    // reply's id and error message go into the raised message.
    if (truthy(get_or_none(reply, CVT_STR("error")))) {
        py::object id = py::str(get_or_none(reply, CVT_STR("id")));
        desk::raise_trade(desk::concat(
            desk::concat(desk::concat(py::str("委托推送注册失败("), id), py::str("): ")),
            desk::error_message(reply)));
    }
    py::object handler = cvt::function("_handler", [self, orderpush](py::object m, py::object d) {
        // The record is built from the push's params even when no orderpush callback was given; it
        // is then discarded and None returned.
        py::object record = self.attr(CVT_STR("_trans_order"))(need(d, CVT_STR("params")));
        if (truthy(orderpush))
            return orderpush(record);
        return py::object(py::none());
    });
    py::object registrations = push_registrations(client);
    // Appending last makes this registration the newest, so it takes over pushes for its account
    // and pushes naming no account.
    registrations.attr(CVT_STR("append"))(py::make_tuple(token, handler));
    // Each call hands the client another routing function, each dispatching over the same shared
    // list.
    client.attr(CVT_STR("register_callback"))(
        cvt::function("_route_push", [registrations](py::object m, py::object d) {
            return route_push(registrations, m, d);
        }));
}

void define_trade_api(py::module_ &m) {
    cvt::ClassBuilder api(m, "TradeAPI");
    // The code tables are read from module globals here, so define_tables must have run before
    // this.
    api.attr("SIDE", global(CVT_STR("SIDE")));
    api.attr("MARKET", global(CVT_STR("MARKET")));
    api.attr("PRICETYPE", global(CVT_STR("PRICETYPE")));
    api.def("__init__", &init, py::arg("self"), py::arg("account_id"));
    // force defaults to False, so callers get the cached token unless they ask otherwise.
    api.def("_get_account_token", &get_account_token, py::arg("self"), py::arg("force") = false);
    api.def("__del__", &del, py::arg("self"));
    // These are read-only properties, yet each access sends a new request to the client.
    api.def_property_readonly("portfolio", &portfolio);
    api.def_property_readonly("positions", &positions);
    api.def("get_tradelogs", &get_tradelogs, py::arg("self"));
    // The query method is wrapped by limited_query under the class name before being set as a
    // plain attribute.
    api.attr("secondary_orders", desk::limited_query("TradeAPI", cvt::method(
                                     "secondary_orders", &secondary_orders, py::arg("self"))));
    api.def("_trans_inst", &trans_inst, py::arg("self"), py::arg("item"));
    api.def("get_orders", &get_orders, py::arg("self"), py::arg("order_id") = py::none(),
            py::arg("start_time") = py::none(), py::arg("end_time") = py::none());
    api.def("_trans_order", &trans_order, py::arg("self"), py::arg("item"));
    api.def("register_push", &register_push, py::arg("self"), py::arg("orderpush") = py::none());
    api.finish();
}

} // namespace

CORVANE_MODULE(m) {
    // Globals are bound before any class is built because the builders and the methods look them
    // up by name.
    cvt::bind_globals(m);
    m.attr(CVT_STR("re")) = py::module_::import("re");
    m.attr(CVT_STR("traceback")) = py::module_::import("traceback");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("Enum")) = cvt::import_from("enum", "Enum");
    m.attr(CVT_STR("system_log")) = cvt::import_from("corvane.utils.logger", "system_log");
    m.attr(CVT_STR("TradeException")) =
        cvt::import_from("corvane.utils.exception", "TradeException");
    m.attr(CVT_STR("NameDict")) = cvt::import_from("corvane.mod.tradeapi.sdk.utils", "NameDict");
    m.attr(CVT_STR("LumoraClient")) =
        cvt::import_from("corvane.mod.tradeapi.sdk.lumora_client", "LumoraClient");
    m.attr(CVT_STR("limits")) = cvt::import_from("corvane.mod.zelmo.utils.ratelimit", "limits");
    m.attr(CVT_STR("wraps")) = cvt::import_from("corvane.mod.zelmo.utils.ratelimit", "wraps");
    m.attr(CVT_STR("sleep_and_retry")) =
        cvt::import_from("corvane.mod.zelmo.utils.ratelimit", "sleep_and_retry");

    // Tables are defined before TradeAPI, whose class attributes copy SIDE, MARKET and PRICETYPE
    // from the globals.
    define_tables(m);

    cvt::ClassBuilder rpc(m, "TraderRPC");
    rpc.attr("_instance", py::none());
    // __new__ is static and takes the class, so TraderRPC() goes through the shared-instance
    // lookup.
    rpc.def_static("__new__", &trader_rpc_new, py::arg("cls"));
    rpc.finish();

    // By default the decorator allows one call per three-unit period and passes no raise message.
    cvt::def(m, "rate_limit", &rate_limit, py::arg("calls") = 1, py::arg("period") = 3,
          py::arg("raise_message") = py::none());

    define_trade_api(m);

    // Only TradeAPI is exported, so a star import brings in that name alone.
    py::list all;
    all.append("TradeAPI");
    m.attr(CVT_STR("__all__")) = all;
}
