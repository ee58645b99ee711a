// BarObject: a read-only view over one bar record of one instrument. Its properties read the
// record afresh; limits, previous close and settlement fall back to the engine's data proxy.
#include "bar.hpp"
#include "cvt/call.hpp"

namespace bar {
namespace {

// Missing fields raise whatever the record raises for an absent key; `limit`, `cached_fallback`
// and `basis_spread` use `find_item` instead to catch that case.
py::object record(py::handle self) { return cvt::get_attr(self, CVT_STR("_data")); }
py::object field(py::handle self, py::handle key) { return record(self)[key]; }
py::object instrument(py::handle self) { return cvt::get_attr(self, CVT_STR("_instrument")); }

bool not_equal(py::handle a, py::handle b) { return cvt::compare(a, b, Py_NE); }

// Whether the instrument belongs to the account of `collection` (an INST_TYPE_IN_* global).
bool in_account(py::handle self, py::handle collection) {
    // The collection is looked up in the module globals at each call.
    return contains(global(collection), cvt::get_attr(instrument(self), CVT_STR("enum_type")));
}

bool is_option(py::handle self) { return in_account(self, CVT_STR("INST_TYPE_IN_OPTION_ACCOUNT")); }
bool is_future(py::handle self) { return in_account(self, CVT_STR("INST_TYPE_IN_FUTURE_ACCOUNT")); }

py::object data_proxy(py::handle env) { return cvt::get_attr(env, CVT_STR("data_proxy")); }

// In a daily run the bar is already the day bar and is returned as is; otherwise the 1d bar at the
// current calendar time is fetched on every access.
py::object daily_bar(py::object self) {
    py::object e = env();
    if (cvt::is_daily(e))
        return self;
    // Named steps: the call's operands would otherwise be read in no fixed order.
    py::object get_bar = cvt::get_attr(data_proxy(e), CVT_STR("get_bar"));
    py::object symbol = cvt::get_attr(self, CVT_STR("symbol"));
    py::object calendar_dt = cvt::get_attr(e, CVT_STR("calendar_dt"));
    return get_bar(symbol, calendar_dt, "1d");
}

// The record's limit, else the day bar's (0 when it has none); a limit of 0 means no limit.
py::object limit(py::handle self, py::handle key) {
    // Example: with no `high_limit` in the record and 10.5 in the day bar, 10.5 is returned; if
    // the day bar lacks it too, `get` gives 0 and that becomes NaN, as a stored 0 does.
    py::object missing;
    py::object value = cvt::find_item(record(self), key, &missing);
    if (!value) {
        cvt::Handling handling(missing);
        value = cvt::get_attr(self, CVT_STR("daily_bar"))
                    .attr(CVT_STR("_data"))
                    .attr(CVT_STR("get"))(key, 0);
    }
    if (value.equal(py::int_(0)))
        return cvt::nan();
    return value;
}

// The record's `key`, else `cache` filled by `fetch` (asked again while it answers None).
template <typename Fetch>
py::object cached_fallback(py::handle self, py::handle key, const char *cache, Fetch fetch) {
    // The `if` tests only that a value was found, so a stored 0 or None from the record is still
    // returned; only an absent key reaches the cache.
    if (py::object value = cvt::find_item(record(self), key))
        return value;
    // The cache counts as empty while it holds None, so a fetch that answers None is repeated on
    // every access.
    if (self.attr(cache).is_none())
        self.attr(cache) = fetch();
    return self.attr(cache);
}

py::object prev_close(py::object self) {
    return cached_fallback(self, CVT_STR("prev_close"), "_prev_close", [&] {
        py::object e = env();
        py::object get_prev_close = cvt::get_attr(data_proxy(e), CVT_STR("get_prev_close"));
        py::object order_book_id = cvt::get_attr(instrument(self), CVT_STR("order_book_id"));
        py::object calendar_dt = cvt::get_attr(e, CVT_STR("calendar_dt"));
        py::object frequency = cvt::run_frequency(e);
        // The previous close is asked for at the run's own frequency, not always daily.
        return get_prev_close(order_book_id, calendar_dt, frequency);
    });
}

py::object prev_settle(py::object self) {
    return cached_fallback(self, CVT_STR("prev_settle"), "_prev_settlement", [&] {
        py::object e = env();
        py::object calendar_dt = cvt::get_attr(e, CVT_STR("calendar_dt"));
        return cvt::get_attr(data_proxy(e), CVT_STR("get_prev_settlement"))(
            cvt::get_attr(instrument(self), CVT_STR("order_book_id")), calendar_dt);
    });
}

// ST bars and bars without an up limit (NaN, which is what a limit of 0 becomes) are ERROR before
// any price is compared. The up test comes first: a close of 11.0 with `high_limit` 11.0 is
// LIMIT_UP even if it is also at or below `low_limit`.
py::object bar_status(py::object self) {
    py::object status = global(CVT_STR("BAR_STATUS"));
    if (truthy(cvt::get_attr(self, CVT_STR("is_st"))) ||
        truthy(global(CVT_STR("np"))
                   .attr(CVT_STR("isnan"))(cvt::get_attr(self, CVT_STR("high_limit")))))
        return cvt::get_attr(status, CVT_STR("ERROR"));
    // The close is read before the limit it is compared with, at each test.
    py::object close = cvt::get_attr(self, CVT_STR("close"));
    if (cvt::compare(close, cvt::get_attr(self, CVT_STR("high_limit")), Py_GE))
        return cvt::get_attr(status, CVT_STR("LIMIT_UP"));
    close = cvt::get_attr(self, CVT_STR("close"));
    if (cvt::compare(close, cvt::get_attr(self, CVT_STR("low_limit")), Py_LE))
        return cvt::get_attr(status, CVT_STR("LIMIT_DOWN"));
    return cvt::get_attr(status, CVT_STR("NORMAL"));
}

// Options and daily runs report the bar's open as the latest price; minute bars of other
// instruments report the close.
py::object last(py::object self) {
    if (is_option(self) || cvt::is_daily(env()))
        return cvt::get_attr(self, CVT_STR("open"));
    return cvt::get_attr(self, CVT_STR("close"));
}

// Computed once per bar, and only for futures in paper trading; elsewhere the record's
// missing-field error stands.
py::object basis_spread(py::object self) {
    py::object missing;
    if (py::object value = cvt::find_item(record(self), CVT_STR("basis_spread"), &missing))
        return value;
    cvt::Handling handling(missing);
    py::object inst = instrument(self);
    // Any instrument that is not a future, or any run other than paper trading, gets the original
    // missing-field error raised again.
    if (not_equal(cvt::get_attr(inst, CVT_STR("type")), CVT_STR("futures")) ||
        not_equal(cvt::base_config(env(), "run_type"),
                  cvt::get_attr(global(CVT_STR("RUN_TYPE")), CVT_STR("PAPER_TRADING"))))
        cvt::raise(py::type::handle_of(missing), missing);
    if (cvt::get_attr(self, CVT_STR("_basis_spread")).is_none()) {
        py::object variety = cvt::get_attr(inst, CVT_STR("underlying_symbol"));
        // For these three varieties the spread is the future's close minus the close of its
        // index's latest 1m bar, e.g. 4000 − 3990 = 10; any other variety gets NaN. The result
        // stays in `_basis_spread` for this object's life.
        if (contains(py::make_tuple("IH", "IC", "IF"), variety)) {
            py::object index_bar = cvt::get_attr(data_proxy(env()), CVT_STR("get_bar"))(
                cvt::get_attr(self, CVT_STR("INDEX_MAP"))[variety], py::none(), "1m");
            py::object close = cvt::get_attr(self, CVT_STR("close"));
            cvt::set_attr(self, CVT_STR("_basis_spread"),
                          close - cvt::get_attr(index_bar, CVT_STR("close")));
        } else {
            cvt::set_attr(self, CVT_STR("_basis_spread"), cvt::nan());
        }
    }
    return cvt::get_attr(self, CVT_STR("_basis_spread"));
}

// An explicit `_dt` wins. Otherwise options in a daily run read "date" and all else read
// "trade_date", converted through a pandas Timestamp to a Python datetime.
py::object bar_datetime(py::object self) {
    py::object dt = cvt::get_attr(self, CVT_STR("_dt"));
    if (!dt.is_none())
        return dt;
    py::handle key =
        is_option(self) && cvt::is_daily(env()) ? CVT_STR("date") : CVT_STR("trade_date");
    return global(CVT_STR("pd"))
        .attr(CVT_STR("Timestamp"))(field(self, key))
        .attr(CVT_STR("to_pydatetime"))();
}

// A volume of 0 gives the integer 0 rather than a division error; otherwise e.g. a turnover of
// 1,000,000 over a volume of 20,000 gives 50.0.
py::object avg_price(py::object self) {
    py::object volume = cvt::get_attr(self, CVT_STR("volume"));
    if (volume.equal(py::int_(0)))
        return py::int_(0);
    // float() proper: a numpy float turnover becomes a Python float first.
    py::object turnover =
        cvt::steal(PyNumber_Float(py::object(cvt::get_attr(self, CVT_STR("turnover"))).ptr()));
    // The volume is read again for the division, as the test above read it.
    return turnover / cvt::get_attr(self, CVT_STR("volume"));
}

// A stored yes/no flag; NaN (no data) counts as not flagged.
py::object stored_flag(py::handle self, py::handle key) {
    // An absent field counts as 0; a present one is reduced to a plain int, so True or 1.0 becomes
    // 1 and compares equal to 1 in `is_st` and `is_paused`.
    py::object value = cvt::get_attr(record(self), CVT_STR("get"))(key, 0);
    if (cvt::is_nan(value))
        return py::int_(0);
    // int() proper: a subclass of int (a bool, an int enum) becomes a plain int.
    return cvt::steal(PyNumber_Long(value.ptr()));
}

// The comparison's own result: a numpy flag from the data source gives numpy's bool.
py::object is_st(py::object self) {
    py::object e = env();
    // Futures are never ST, whatever the record holds.
    if (is_future(self))
        return py::bool_(false);
    py::object st;
    if (cvt::run_frequency(e).equal(CVT_STR("1m"))) {
        // The flag lives on the daily bar of the bar's day; a record without its own time
        // (the shared NaN record) takes the bar's time, and without any time it is no ST.
        py::object when = cvt::find_item(record(self), CVT_STR("trade_date"));
        if (!when) {
            when = cvt::get_attr(self, CVT_STR("_dt"));
            if (when.is_none())
                return py::bool_(false);
        }
        st = data_proxy(e)
                 .attr(CVT_STR("_data_source"))
                 .attr(CVT_STR("is_st"))(cvt::get_attr(instrument(self), CVT_STR("order_book_id")),
                                         when);
    } else {
        st = stored_flag(self, CVT_STR("is_st"));
    }
    return cvt::rich_compare(st, py::int_(1), Py_EQ);
}

// Futures are never paused; for others only a stored flag equal to 1 counts.
bool is_paused(py::object self) {
    if (is_future(self))
        return false;
    return stored_flag(self, CVT_STR("is_paused")).equal(py::int_(1));
}

// Only "day" and "minute" are rewritten (to "1d" and "1m"); any other frequency passes through
// unchanged.
py::object normalize_frequency(py::object frequency) {
    if (frequency.equal(CVT_STR("day")))
        frequency = py::str("1d");
    if (frequency.equal(CVT_STR("minute")))
        frequency = py::str("1m");
    return frequency;
}

// fast_history over the last `intervals` bars; the window ends at the previous trading day
// for daily bars in a minute run and before trading.
py::object history(py::object self, py::object intervals, py::object frequency, py::object fields) {
    frequency = normalize_frequency(std::move(frequency));
    py::object e = env();
    py::object dt = cvt::get_attr(e, CVT_STR("calendar_dt"));
    // The window normally ends at the calendar time; it ends at the previous trading date instead
    // when a minute run asks for daily bars, or when the phase is before trading.
    bool previous_day =
        cvt::run_frequency(e).equal(CVT_STR("1m")) && frequency.equal(CVT_STR("1d"));
    if (!previous_day)
        previous_day = global(CVT_STR("ExecutionContext"))
                           .attr(CVT_STR("phase"))()
                           .equal(cvt::get_attr(global(CVT_STR("EXECUTION_PHASE")),
                                                CVT_STR("BEFORE_TRADING")));
    if (previous_day) {
        py::object previous_trading_date =
            cvt::get_attr(data_proxy(e), CVT_STR("get_previous_trading_date"));
        dt = previous_trading_date(
            cvt::invoke_method(cvt::get_attr(e, CVT_STR("calendar_dt")), CVT_STR("date")));
    }
    return cvt::get_attr(data_proxy(e), CVT_STR("fast_history"))(
        cvt::get_attr(instrument(self), CVT_STR("order_book_id")), intervals, frequency, fields,
        dt);
}

py::object mavg(py::object self, py::object intervals, py::object frequency) {
    return cvt::get_attr(history(self, intervals, frequency, py::str("close")), CVT_STR("mean"))();
}

py::object vwap(py::object self, py::object intervals, py::object frequency) {
    py::list fields;
    fields.append("close");
    fields.append("volume");
    py::object bars = history(self, intervals, frequency, fields);
    // Example: closes 10 and 12 with volumes 100 and 300 give (1000 + 3600) / 400 = 11.5; a total
    // volume of 0 returns 0.
    py::object total = cvt::get_attr(bars[CVT_STR("volume")], CVT_STR("sum"))();
    if (total.equal(py::int_(0)))
        return py::int_(0);
    return global(CVT_STR("np"))
               .attr(CVT_STR("dot"))(bars[CVT_STR("close")], bars[CVT_STR("volume")]) /
           total;
}

// Each (name, value) pair becomes "name: value", and the pairs are joined with ", ".
py::str join_entries(const py::list &entries) {
    py::list parts;
    py::str entry("{0}: {1}");
    for (py::handle pair : entries)
        parts.append(entry.format(pair[py::int_(0)], pair[py::int_(1)]));
    return cvt::get_attr(py::str(", "), CVT_STR("join"))(parts);
}

py::object bar_repr(py::object self) {
    py::list base;
    auto add = [&base](const char *name, py::object value) {
        base.append(py::make_tuple(name, std::move(value)));
    };
    // These six always lead the text, as reprs; `show_fields` limits which record fields may be
    // added after them.
    for (const char *name :
         {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
        add(name, py::repr(self.attr(name)));
    py::list show_fields;
    for (const char *name :
         {"symbol", "open", "close", "volume", "turnover", "datetime", "high_limit", "low_limit",
          "prev_close", "avg_price", "is_st", "is_paused"})
        show_fields.append(name);

    py::object e = env();
    // The enum type is fetched from the data proxy by symbol each time it is tested, not from the
    // stored instrument.
    auto enum_type = [&] {
        return data_proxy(e)
            .attr(CVT_STR("instruments"))(cvt::get_attr(self, CVT_STR("symbol")))
            .attr(CVT_STR("enum_type"));
    };
    if (cvt::is_daily(e) && contains(global(CVT_STR("INST_TYPE_IN_FUTURE_ACCOUNT")), enum_type())) {
        add("settle", py::repr(cvt::get_attr(self, CVT_STR("settle"))));
        add("prev_settle", py::repr(cvt::get_attr(self, CVT_STR("prev_settle"))));
    }
    if (contains(global(CVT_STR("INST_TYPE_IN_STOCK_ACCOUNT")), enum_type())) {
        add("is_st", py::repr(cvt::get_attr(self, CVT_STR("is_st"))));
        add("is_paused", py::repr(cvt::get_attr(self, CVT_STR("is_paused"))));
    }
    py::str form("Bar({0})");
    // An ST bar stops here with an error entry and " NaN BAR", and none of the record's fields are
    // listed.
    if (truthy(cvt::get_attr(self, CVT_STR("is_st")))) {
        add("error", py::repr(py::str("DATA UNAVAILABLE")));
        return form.format(join_entries(base) + py::str(" NaN BAR"));
    }

    py::object data = record(self);
    // Record fields are added in the record's own order and as raw attribute values rather than
    // reprs; fields outside `show_fields` are skipped.
    auto show = [&](py::handle name) {
        if (contains(show_fields, name))
            base.append(py::make_tuple(name, py::getattr(self, name)));
    };
    // Dict records are walked through `six.iteritems`; any other record is taken to be structured
    // and walked by its dtype's field names.
    if (PyDict_Check(data.ptr())) {
        for (py::handle pair :
             cvt::invoke_method(global(CVT_STR("six")), CVT_STR("iteritems"), data))
            show(pair[py::int_(0)]);
    } else {
        for (py::handle name :
             cvt::get_attr(cvt::get_attr(data, CVT_STR("dtype")), CVT_STR("names")))
            show(name);
    }
    return form.format(join_entries(base));
}

void init(py::object self, py::object instrument, py::object data, py::object dt) {
    cvt::set_attr(self, CVT_STR("_dt"), dt);
    // A None record becomes the shared `NANDict`, so every field read still finds a record.
    cvt::set_attr(self, CVT_STR("_data"), data.is_none() ? global(CVT_STR("NANDict")) : data);
    // These slots start as None, which `cached_fallback` and `basis_spread` read as "not computed
    // yet".
    for (const char *name :
         {"_prev_close", "_prev_settlement", "_basis_spread", "_limit_up", "_limit_down",
          "_BarObject__internal_limit_up", "_BarObject__internal_limit_down"})
        self.attr(name) = py::none();
    cvt::set_attr(self, CVT_STR("_instrument"), instrument);
}

} // namespace

void init_bar_object(py::module_ &m) {
    cvt::ClassBuilder cls(m, "BarObject");
    // Property getters are called straight from the property (they are the hot reads).
    auto property = [&cls](const char *name, auto getter, const char *doc = nullptr) {
        cls.def_property_readonly(name, std::move(getter), doc);
    };
    // One record field, read afresh at every access.
    auto plain = [&property](const char *name, const char *doc = nullptr) {
        // The key is interned once per property, and the getter reuses it for every read.
        py::str key = cvt::interned(name);
        property(name, [key](py::object self) { return py::object(record(self)[key]); }, doc);
    };

    cls.def("__init__", &init, py::arg("self"), py::arg("instrument"), py::arg("data"),
            py::arg("dt") = py::none());
    property("daily_bar", &daily_bar, ":return:");
    plain("open", "[float] 当日开盘价");
    plain("close");
    plain("low", "[float] 截止到当前的最低价");
    plain("high", "[float] 截止到当前的最高价");
    property("high_limit", [](py::object self) { return limit(self, CVT_STR("high_limit")); });
    property("low_limit", [](py::object self) { return limit(self, CVT_STR("low_limit")); });
    property("prev_close", &prev_close);
    property("_bar_status", &bar_status,
             "WARNING: 获取 bar_status 比较耗费性能，而且是lazy_compute，因此不要多次调用！！！！");
    property("last", &last, "[float] 当前最新价 日级当前最新价为当前open，分钟级当前最新价为close");
    plain("volume", "[float] 截止到当前的成交量");
    plain("turnover", "[float] 截止到当前的成交额");
    plain("discount_rate");
    plain("acc_net_value");
    plain("unit_net_value");

    // Class-level map from a future's variety to the index whose bar `basis_spread` subtracts.
    py::dict index_map;
    index_map[CVT_STR("IF")] = "000300.XSHG";
    index_map[CVT_STR("IH")] = "000016.XSHG";
    index_map[CVT_STR("IC")] = "000905.XSHG";
    cls.attr("INDEX_MAP", index_map);
    property("basis_spread", &basis_spread);
    plain("settle", "[float] 结算价（期货专用）");
    property("prev_settle", &prev_settle, "[float] 昨日结算价（期货专用）");
    plain("open_interest", "[float] 截止到当前的持仓量（期货专用）");

    property("datetime", &bar_datetime);
    property("instrument", [](py::object self) { return instrument(self); });
    property(
        "symbol",
        [](py::object self) {
            return py::object(cvt::get_attr(instrument(self), CVT_STR("order_book_id")));
        },
        "[str] 交易标的代码");
    property(
        "symbol_alias",
        [](py::object self) {
            return py::object(cvt::get_attr(instrument(self), CVT_STR("symbol")));
        },
        "[str] 合约简称");
    // The comparison's own result (numpy's bool for a numpy volume).
    property("is_trading", [](py::object self) {
        // True only for a volume above 0, so a NaN volume gives False.
        return cvt::rich_compare(field(self, CVT_STR("volume")), py::int_(0), Py_GT);
    });
    property("avg_price", &avg_price, "[float] 成交均价\n:return:");
    property("is_st", &is_st);
    property("is_paused", [](py::object self) { return py::object(py::bool_(is_paused(self))); });
    cls.def("mavg", &mavg, py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
    cls.def("vwap", &vwap, py::arg("self"), py::arg("intervals"), py::arg("frequency") = "1d");
    cls.def("__repr__", &bar_repr);
    // The instance's own fields only: properties are not in __dict__.
    cls.def(
        "__getitem__",
        [](py::object self, py::object key) {
            // Only attributes stored on the instance, such as "_data" or "_dt", can be reached; a
            // field like "close" raises KeyError here.
            return cvt::get_attr(self, CVT_STR("__dict__"))[key];
        },
        py::arg("self"), py::arg("key"));
    cls.finish();
}

} // namespace bar
