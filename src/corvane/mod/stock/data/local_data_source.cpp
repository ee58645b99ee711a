// LocalDataSource: the process's one data source over the local stores of instruments,
// trading dates, bars, ticks, dividends and reference tables.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/ndarray.hpp"

#include "cvc/calendar_search.hpp"
#include "cvc/periods.hpp"

#include <datetime.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using cvt::global;

// Nanoseconds in one calendar day; used to floor instants to midnight and to convert between
// nanosecond instants and day counts.
constexpr std::int64_t NS_PER_DAY = 86400LL * 1000000000LL;

// Looks pandas up through the module's globals on every call, so it sees whatever `pd` is bound to
// at that moment.
py::object pd() { return global(CVT_STR("pd")); }

// ---- times ---------------------------------------------------------------------------------

// A naive pandas Timestamp (the common argument): its nanoseconds, without asking pandas.
// pandas' Timestamp, made at module init and never freed (it outlives the interpreter).
PyTypeObject *timestamp_type = nullptr;

// Fast path for `instant` and `day_instant`. Only an object of exactly pandas' Timestamp type
// qualifies, so subclasses fall through, and only one with no tzinfo. Its `value` is read as int64
// nanoseconds into *out; on false the caller asks pandas instead.
bool naive_timestamp_ns(py::handle x, std::int64_t *out) {
    if (Py_TYPE(x.ptr()) != timestamp_type)
        return false;
    py::object tz = x.attr(CVT_STR("tzinfo"));
    if (!tz.is_none())
        return false;
    *out = py::cast<std::int64_t>(x.attr(CVT_STR("value")));
    return true;
}

// Accepts only an exact Python int that fits in a long long. bool and int subclasses fail the
// exact check. An overflowing int clears the error and returns false, so the caller falls back to
// pandas.
bool exact_int_ns(py::handle x, std::int64_t *out) {
    if (!PyLong_CheckExact(x.ptr()))
        return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
    // Overflow is reported through the flag, and -1 with a set error covers other failures; both
    // paths leave no pending exception behind.
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

// The instant of x: the value of pandas' Timestamp of x.
py::object instant(py::handle x) {
    std::int64_t ns;
    // An int is already taken as nanoseconds, so the same object is returned unchanged.
    if (exact_int_ns(x, &ns))
        return py::reinterpret_borrow<py::object>(x);
    if (naive_timestamp_ns(x, &ns))
        return py::int_(ns);
    // Everything else goes through pandas' Timestamp, whose `value` is the nanosecond count:
    // strings, datetimes, tz-aware Timestamps and ints beyond int64.
    return pd().attr(CVT_STR("Timestamp"))(x).attr(CVT_STR("value"));
}

// Floors to the start of the day, also for negative instants, where C++ % yields a negative
// remainder. ns = -1 gives r = -1 and the result -NS_PER_DAY; ns = NS_PER_DAY + 5 gives
// NS_PER_DAY.
std::int64_t floor_day(std::int64_t ns) {
    std::int64_t r = ns % NS_PER_DAY;
    return r < 0 ? ns - r - NS_PER_DAY : ns - r;
}

// The instant of midnight of x's day.
py::object day_instant(py::handle x) {
    std::int64_t ns;
    // ints and naive Timestamps are floored arithmetically; any other input is normalised by
    // pandas before its value is taken.
    if (exact_int_ns(x, &ns) || naive_timestamp_ns(x, &ns))
        return py::int_(floor_day(ns));
    return pd().attr(CVT_STR("Timestamp"))(x).attr(CVT_STR("normalize"))().attr(CVT_STR("value"));
}

// NaT's int value, which `normalised` returns for a None argument.
py::object nat_value() { return pd().attr(CVT_STR("NaT")).attr(CVT_STR("value")); }

py::object timestamp(py::handle x) { return pd().attr(CVT_STR("Timestamp"))(x); }
// A one-day timedelta, the step of the day-by-day calendar walks.
py::object one_day() { return global(CVT_STR("timedelta"))(py::arg("days") = 1); }

// ---- frequencies ----------------------------------------------------------------------------

py::object unit_of(py::handle frequency) {
    // The last character of the frequency is its unit: "15m" gives "m" and "1d" gives "d". The
    // unit keys the store, loader and normaliser tables.
    return cvt::steal(PySequence_GetItem(frequency.ptr(), -1));
}

py::object step_of(py::handle frequency) {
    // Plain digits ("1d", "15m") are read here; anything else goes through int().
    if (PyUnicode_Check(frequency.ptr()) && PyUnicode_IS_ASCII(frequency.ptr())) {
        // n is the number of characters before the unit; "15m" gives n = 2, and the loop reads
        // "15" as 15.
        Py_ssize_t n = PyUnicode_GET_LENGTH(frequency.ptr()) - 1;
        const char *c = reinterpret_cast<const char *>(PyUnicode_DATA(frequency.ptr()));
        // At most 15 digits, so v cannot overflow a long long. An empty prefix (n of 0 or less)
        // goes to the int() path.
        if (n >= 1 && n <= 15) {
            long long v = 0;
            bool digits = true;
            for (Py_ssize_t i = 0; i < n && digits; ++i) {
                // A non-digit stops the loop; the value built so far is then discarded because
                // digits is false.
                digits = c[i] >= '0' && c[i] <= '9';
                v = v * 10 + (c[i] - '0');
            }
            if (digits)
                return py::int_(v);
        }
    }
    // Slow path: int(frequency[:-1]), so int()'s own parsing rules and its ValueError apply to any
    // other prefix.
    py::object text = cvt::steal(PySequence_GetSlice(frequency.ptr(), 0, -1));
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type))(text);
}

[[noreturn]] void not_implemented() {
    // A bare NotImplementedError with no message, raised as a C++ exception that pybind11 carries
    // back to Python.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

[[noreturn]] void not_implemented(const std::string &message) {
    cvt::raise(PyExc_NotImplementedError, message);
}

// ---- instruments and symbol typing ----------------------------------------------------------

bool type_in(py::handle type, py::handle members) {
    // Members are enum-like objects, so the instrument's type is compared with each member's
    // `value`, not with the member itself.
    for (py::handle member : members)
        if (cvt::compare(type, member.attr(CVT_STR("value")), Py_EQ))
            return true;
    return false;
}

py::object rough_of(py::handle order_book_id, py::handle type, py::handle futures,
                    py::handle options, py::handle repo_type) {
    // Order matters: futures types, then option types, then the id-prefix test, then the repo
    // type; anything left is "stock". An id starting with "5" whose type is in neither collection
    // is "fund" before the repo test runs.
    if (type_in(type, futures))
        return py::reinterpret_borrow<py::object>(CVT_STR("futures"));
    if (type_in(type, options))
        return py::reinterpret_borrow<py::object>(CVT_STR("option"));
    // Kept for the life of the process (never destroyed after the interpreter).
    PyObject *prefixes = CVT_ONCE(py::make_tuple("5", "15", "16", "18")).ptr();
    // str.startswith with a tuple is true when any of the prefixes matches.
    if (cvt::truthy(order_book_id.attr(CVT_STR("startswith"))(py::handle(prefixes))))
        return py::reinterpret_borrow<py::object>(CVT_STR("fund"));
    py::object repo = repo_type.attr(CVT_STR("REPO")).attr(CVT_STR("value"));
    if (cvt::compare(type, repo, Py_EQ))
        return py::reinterpret_borrow<py::object>(CVT_STR("repo"));
    return py::reinterpret_borrow<py::object>(CVT_STR("stock"));
}

// Only a frozenset or a tuple counts, because their contents cannot change while the object
// identity stays the same, and the cache relies on identity.
bool immutable_members(py::handle members) {
    return PyFrozenSet_CheckExact(members.ptr()) || PyTuple_CheckExact(members.ptr());
}

// The rough type of an id, remembered per instrument object: it depends only on the
// instrument's type, its id and the (immutable) type collections, so an answer stays right
// for as long as these are the same objects. Kept for the life of the process.
PyObject *rough_cache() {
    // One dict shared by all instances. Entries are never removed; they are only overwritten per
    // id.
    PyObject *cache = CVT_ONCE(cvt::steal(PyDict_New())).ptr();
    return cache;
}

// The map as it stands: a refresh (every 8 hours, behind the descriptor) may retype an
// instrument, and the next question must see it.
py::object instrument_map(py::handle self) { return self.attr(CVT_STR("instrument_dict")); }

// Returns "futures", "option", "fund", "repo" or "stock" as `rough_of` decides. A cached answer is
// reused only when every input is the same object as at the last answer for this id.
py::object get_symbol_type_rough(py::object self, py::object order_book_id) {
    // The live view `_instruments_dict` answers from `instrument_dict`; read it directly.
    py::object instrument = instrument_map(self).attr(CVT_STR("get"))(order_book_id);
    py::object type = instrument.attr(CVT_STR("type"));
    py::object futures = global(CVT_STR("INST_TYPE_IN_FUTURE_ACCOUNT"));
    py::object options = global(CVT_STR("INST_TYPE_IN_OPTION_ACCOUNT"));
    py::object repo_type = global(CVT_STR("INSTRUMENT_TYPE"));
    // Caching needs a str id and immutable type collections; otherwise the answer is computed on
    // every call and not stored.
    bool cacheable = PyUnicode_CheckExact(order_book_id.ptr()) && immutable_members(futures) &&
                     immutable_members(options);
    if (cacheable) {
        // Returns a borrowed reference or NULL. NULL with an error set means the lookup itself
        // raised; NULL without one is a miss.
        PyObject *hit = PyDict_GetItemWithError(rough_cache(), order_book_id.ptr());
        if (!hit && PyErr_Occurred())
            throw py::error_already_set();
        // An entry is (instrument, type, futures, options, repo_type, answer). A hit needs all
        // five inputs to be the identical objects, so a refreshed map with new instrument objects
        // misses and recomputes.
        if (hit && PyTuple_GET_ITEM(hit, 0) == instrument.ptr() &&
            PyTuple_GET_ITEM(hit, 1) == type.ptr() && PyTuple_GET_ITEM(hit, 2) == futures.ptr() &&
            PyTuple_GET_ITEM(hit, 3) == options.ptr() &&
            PyTuple_GET_ITEM(hit, 4) == repo_type.ptr())
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(hit, 5));
    }
    py::object rough = rough_of(order_book_id, type, futures, options, repo_type);
    if (cacheable) {
        // Overwrites any stale entry for this id with the current objects.
        py::tuple entry = py::make_tuple(instrument, type, futures, options, repo_type, rough);
        if (PyDict_SetItem(rough_cache(), order_book_id.ptr(), entry.ptr()) < 0)
            throw py::error_already_set();
    }
    return rough;
}

// Builds the table key "<rough>_<unit>"; for example "stock" and "d" give "stock_d", matching the
// keys of BAR_STORES.
py::object store_key(py::object self, py::handle order_book_id, py::handle date_type) {
    py::object rough = get_symbol_type_rough(self, py::reinterpret_borrow<py::object>(order_book_id));
    py::object unit = py::str(date_type);
    // Each Concat returns a new reference that steal takes over; the intermediate head is released
    // at scope end.
    py::object head = cvt::steal(PyUnicode_Concat(rough.ptr(), CVT_STR("_").ptr()));
    return cvt::steal(PyUnicode_Concat(head.ptr(), unit.ptr()));
}

// A dict lookup that yields None for a missing key instead of raising. A table that is not a dict
// is asked through its own get().
py::object from_table(py::handle table, py::handle key) {
    PyObject *found = PyDict_Check(table.ptr()) ? PyDict_GetItemWithError(table.ptr(), key.ptr())
                                                : nullptr;
    if (found)
        return py::reinterpret_borrow<py::object>(found);
    // Reached only when found is NULL; a set error means the dict lookup itself raised, and it is
    // propagated.
    if (PyErr_Occurred())
        throw py::error_already_set();
    if (PyDict_Check(table.ptr()))
        return py::none();
    return table.attr(CVT_STR("get"))(key);
}

// None when no store is registered for the id's rough type and unit, e.g. "fund_k".
py::object bar_store(py::object self, py::handle order_book_id, py::handle date_type) {
    return from_table(self.attr(CVT_STR("_frequncy_bars")), store_key(self, order_book_id, date_type));
}

// Loaders use the same keys as the bar stores (init builds one loader per bar store), so one key
// selects both.
py::object loader_of(py::object self, py::handle order_book_id, py::handle date_type) {
    return from_table(self.attr(CVT_STR("_frequncy_loader")),
                      store_key(self, order_book_id, date_type));
}

// The store reads "instruments.pk" under the data root that _init sets, so _init must have run
// first.
py::object make_instruments(py::object self) {
    py::object path = global(CVT_STR("os"))
                          .attr(CVT_STR("path"))
                          .attr(CVT_STR("join"))(self.attr(CVT_STR("_path")), "instruments.pk");
    return global(CVT_STR("InstrumentStore"))(path, "stock", global(CVT_STR("Instrument")));
}

// Keyed by order_book_id; a later instrument with the same id replaces an earlier one.
py::object make_instrument_dict(py::object self) {
    py::dict out;
    for (py::handle ins : self.attr(CVT_STR("get_all_instruments"))())
        out[ins.attr(CVT_STR("order_book_id"))] = ins;
    return std::move(out);
}

// One row per instrument, taken from its attribute dict, so the columns are the union of the
// instruments' attributes.
py::object make_instruments_df(py::object self) {
    py::list rows;
    for (py::handle ins : self.attr(CVT_STR("_instruments")).attr(CVT_STR("get_all_instruments"))())
        rows.append(ins.attr(CVT_STR("__dict__")));
    return pd().attr(CVT_STR("DataFrame"))(rows);
}

// Inclusive at both ends: an instrument is kept on its listed date and on its de-listed date.
py::object date_instryments(py::object self, py::object date) {
    py::object df = self.attr(CVT_STR("instruments_df"));
    py::object listed = cvt::rich_compare(df[py::str("listed_date")], date, Py_LE);
    py::object alive = cvt::rich_compare(df[py::str("de_listed_date")], date, Py_GE);
    // The element-wise & of the two boolean Series selects the rows.
    return df[cvt::steal(PyNumber_And(listed.ptr(), alive.ptr()))];
}

// Takes the first run of letters or commas followed by digits in the id ("000001.XSHE" gives
// "000001"). Returns the first candidate id that contains that code as a substring.
py::object normalize_instryment(py::object self, py::object order_book_id, py::object ty) {
    py::object match = global(CVT_STR("re"))
                           .attr(CVT_STR("compile"))(R"([a-z,A-Z]*\d+)")
                           .attr(CVT_STR("search"))(order_book_id);
    py::object code = match.attr(CVT_STR("group"))();
    py::object df = self.attr(CVT_STR("instruments_df"));
    py::object types = df[py::str("type")];
    py::object mask;
    // With no type given, futures and index instruments are excluded; otherwise only rows of
    // exactly that type are searched.
    if (ty.is_none()) {
        py::object a = cvt::rich_compare(types, py::str("FUTURE"), Py_NE);
        py::object b = cvt::rich_compare(types, py::str("INDX"), Py_NE);
        mask = cvt::steal(PyNumber_And(a.ptr(), b.ptr()));
    } else {
        mask = cvt::rich_compare(types, ty, Py_EQ);
    }
    py::object candidates = py::object(df[mask])[py::str("order_book_id")];
    // Candidates are scanned in frame order, so the first containing id wins even when later ones
    // also match.
    for (py::handle id : candidates) {
        int has = PySequence_Contains(id.ptr(), code.ptr());
        if (has < 0)
            throw py::error_already_set();
        if (has)
            return py::reinterpret_borrow<py::object>(id);
    }
    // When no candidate contains the code, the id is returned as given.
    return order_book_id;
}

// Linear scan over all instruments; the date argument is accepted but not used.
py::object get_futures_info(py::object self, py::object symbol, py::object) {
    for (py::handle ins : self.attr(CVT_STR("get_all_instruments"))()) {
        // Instruments without the attribute read as None, so they match only a None symbol.
        py::object code = py::getattr(ins, "futures_variety_code", py::none());
        if (!cvt::compare(code, symbol, Py_EQ))
            continue;
        py::dict info;
        info[CVT_STR("symbol")] = code;
        info[CVT_STR("name")] = ins.attr(CVT_STR("futures_variety_name"));
        info[CVT_STR("commission")] = ins.attr(CVT_STR("transaction_fee"));
        info[CVT_STR("margin_rate")] = ins.attr(CVT_STR("margin"));
        info[CVT_STR("contract_multiplier")] = ins.attr(CVT_STR("contract_multiplier"));
        info[CVT_STR("exchange")] = ins.attr(CVT_STR("exchange"));
        info[CVT_STR("unit")] = ins.attr(CVT_STR("min_price_change"));
        // Only the first instrument whose variety code equals the symbol is reported.
        return std::move(info);
    }
    return py::none();
}

// Converts each mapped field of target in place and returns the same object. Percentage:
// float(value) / mapping[field][1], or mapping[field][0] on ValueError; "25" with (0, 100) gives
// 0.25 and "x" gives 0. Integer: int(value), or mapping[field] itself on ValueError; "7" gives 7
// and "n/a" with -1 gives -1.
py::object convert_fields(py::object target, py::object mapping, bool percentage) {
    for (py::handle field : mapping) {
        py::object value = target[field];
        try {
            if (percentage) {
                py::object f = cvt::steal(PyNumber_Float(value.ptr()));
                target[field] = cvt::steal(
                    PyNumber_TrueDivide(f.ptr(), py::object(mapping[field][py::int_(1)]).ptr()));
            } else {
                target[field] = cvt::steal(PyNumber_Long(value.ptr()));
            }
        } catch (py::error_already_set &e) {
            // Only a ValueError selects the default; other errors, such as TypeError for None or a
            // missing key, propagate.
            if (!e.matches(PyExc_ValueError))
                throw;
            target[field] = percentage ? py::object(mapping[field][py::int_(0)])
                                       : py::object(mapping[field]);
        }
    }
    return target;
}

// ---- bars and history -----------------------------------------------------------------------

py::object get_bar(py::object self, py::object instrument, py::object dt, py::object frequency) {
    // The store is chosen by the id's rough type and the frequency's unit, so "1d" selects
    // "stock_d" for a stock.
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    py::object store = bar_store(self, id, unit_of(frequency));
    // No store for that type and unit raises NotImplementedError.
    if (store.is_none())
        not_implemented();
    // dt is handed to the store as int nanoseconds.
    return store.attr(CVT_STR("get_bar"))(id, instant(dt));
}

py::object get_offset_bars(py::object self, py::object order_book_id, py::object index_dt,
                           py::object frequency, py::object offset) {
    py::object store = bar_store(self, order_book_id, unit_of(frequency));
    if (store.is_none())
        not_implemented();
    // index_dt is passed as given here, unlike in get_bar, which converts its dt to nanoseconds.
    py::object data = store.attr(CVT_STR("get_bars"))(order_book_id, index_dt);
    py::object names = store.attr(CVT_STR("fields"));
    py::object row;
    try {
        py::object pos = global(CVT_STR("ensure_divider_fdx"))(data, index_dt, offset, offset);
        // A negative position is clamped to the first row.
        if (cvt::compare(pos, py::int_(0), Py_LT))
            pos = py::int_(0);
        row = cvt::steal(PyObject_GetItem(data.ptr(), pos.ptr()));
    } catch (py::error_already_set &e) {
        // An out-of-range position falls back to the last row; any other error propagates.
        if (!e.matches(PyExc_IndexError))
            throw;
        row = cvt::steal(PySequence_GetItem(data.ptr(), -1));
    }
    // The row's own values: numpy scalars for a numpy row.
    py::dict out;
    // Field names are zipped with the row's values; the loop stops at whichever runs out first,
    // and an iterator error propagates.
    py::object ni = cvt::steal(PyObject_GetIter(names.ptr()));
    py::object vi = cvt::steal(PyObject_GetIter(row.ptr()));
    while (true) {
        // PyIter_Next returns a new reference or NULL; NULL without a set error marks the end.
        py::object name = py::reinterpret_steal<py::object>(PyIter_Next(ni.ptr()));
        if (!name) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            break;
        }
        py::object value = py::reinterpret_steal<py::object>(PyIter_Next(vi.ptr()));
        if (!value) {
            if (PyErr_Occurred())
                throw py::error_already_set();
            break;
        }
        if (PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0)
            throw py::error_already_set();
    }
    return std::move(out);
}

// Shared by the history methods: raises NotImplementedError when no loader serves the id's type
// and unit.
py::object require_loader(py::object self, py::handle id, py::handle frequency) {
    py::object loader = loader_of(self, id, unit_of(frequency));
    if (loader.is_none())
        not_implemented();
    return loader;
}

py::object history_window(py::object self, py::object symbol, py::object end_dt,
                          py::object bar_count, py::object frequency, py::object fields,
                          py::object skip_paused, py::object fq, py::object start_dt,
                          py::object fq_date, py::object df) {
    py::object loader = require_loader(self, symbol, frequency);
    // The frequency's count, e.g. 5 for "5m", passed to the loader as the bar step.
    py::object step = step_of(frequency);
    py::object raw = loader.attr(CVT_STR("history"))(symbol, end_dt, bar_count, step, fields,
                                                     skip_paused, fq, start_dt, fq_date);
    // With df falsy, the loader's raw "data" is returned. Otherwise its "index" becomes the
    // datetime64[ns] index of a DataFrame over the same data.
    if (!cvt::truthy(df))
        return raw[py::str("data")];
    py::object index = global(CVT_STR("np"))
                           .attr(CVT_STR("asarray"))(raw[py::str("index")])
                           .attr(CVT_STR("astype"))("datetime64[ns]");
    return pd().attr(CVT_STR("DataFrame"))(py::arg("index") = index,
                                           py::arg("data") = raw[py::str("data")]);
}

// The normaliser of a frequency's unit; a tick unit has none.
py::object normaliser_of(py::object self, py::handle frequency) {
    // "1d" gives "d" and _normal_day; "1m" gives "m" and _normal_time. "k" has no entry and raises
    // the message below.
    py::object unit = unit_of(frequency);
    py::object normal = from_table(self.attr(CVT_STR("_frequncy_dt_normal")), unit);
    if (normal.is_none())
        not_implemented("no history by time for the unit " + py::repr(unit).cast<std::string>() +
                        ": read ticks with get_ticks or history_ticks");
    return normal;
}

// The module's own normalisers, called directly when the table still holds them.
PyObject *normal_day_fn = nullptr;
// Both pointers are set once at module init and each owns a reference, so the identity test in
// normalised stays valid.
PyObject *normal_time_fn = nullptr;

// Maps a time argument to int nanoseconds. None becomes NaT's value, and the module's own
// normalisers are matched by identity and run directly in C++. Any other normaliser placed in the
// table is called as a Python function.
py::object normalised(py::handle normal, py::handle value) {
    if (value.is_none())
        return nat_value();
    if (normal.ptr() == normal_day_fn)
        return day_instant(value);
    if (normal.ptr() == normal_time_fn)
        return instant(value);
    return normal(value);
}

py::object history_bars(py::object self, py::object instrument, py::object bar_count,
                        py::object frequency, py::object fields, py::object dt,
                        py::object skip_suspended, py::object include_now,
                        py::object adjust_type, py::object adjust_orig) {
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    // The loader and the normaliser are both looked up first, so an unsupported unit fails before
    // dt is converted.
    py::object loader = require_loader(self, id, frequency);
    py::object normal = normaliser_of(self, frequency);
    py::object step = step_of(frequency);
    py::object end = normalised(normal, dt);
    py::object orig = normalised(normal, adjust_orig);
    // Keyword names for the last two vectorcall arguments; the tuple is built once and kept.
    PyObject *kwnames = CVT_ONCE(py::make_tuple("fq_date", "include_now")).ptr();
    py::object history = loader.attr(CVT_STR("history"));
    // The first seven entries are positional: id, end, bar_count, step, fields, skip_suspended,
    // adjust_type. The last two pair with kwnames as fq_date=orig and include_now. Reordering this
    // array means changing the 7 and kwnames with it.
    PyObject *call[] = {id.ptr(),     end.ptr(),   bar_count.ptr(), step.ptr(),
                        fields.ptr(), skip_suspended.ptr(), adjust_type.ptr(), orig.ptr(),
                        include_now.ptr()};
    // nargsf counts the 7 positional arguments, so the two trailing array items are taken as
    // keywords.
    return cvt::steal(PyObject_Vectorcall(history.ptr(), call, 7, kwnames));
}

// Makes the same loader call as history_bars, with bar_count None and a normalised start. The
// include_now argument is accepted and ignored.
py::object date_range_bars(py::object self, py::object instrument, py::object start_date,
                           py::object end_date, py::object frequency, py::object fields,
                           py::object skip_suspended, py::object, py::object adjust_type,
                           py::object adjust_orig) {
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    py::object loader = require_loader(self, id, frequency);
    py::object normal = normaliser_of(self, frequency);
    py::object step = step_of(frequency);
    py::object start = normalised(normal, start_date);
    py::object end = normalised(normal, end_date);
    // start takes the loader's start position. adjust_orig is passed unnormalised as fq_date here,
    // whereas history_bars normalises it.
    return loader.attr(CVT_STR("history"))(id, end, py::none(), step, fields, skip_suspended,
                                            adjust_type, start, py::arg("fq_date") = adjust_orig);
}

// ---- extra tables ---------------------------------------------------------------------------

py::object extra_reader(py::object self, py::handle table) {
    // Raises NotImplementedError when the table name is not one of EXTRA_TABLES.
    py::object reader = from_table(self.attr(CVT_STR("_extra_reader")), table);
    if (reader.is_none())
        not_implemented();
    return reader;
}

// Returns ["date"] + fields, so the reader also yields the date column that extra_frame uses as
// the index. fields must support + with a list.
py::object date_fields(py::object fields) {
    py::list head;
    head.append(py::str("date"));
    return cvt::steal(PyNumber_Add(head.ptr(), fields.ptr()));
}

py::object extra_frame(py::object raw) {
    // Pops the "date" column out of the raw mapping to become the frame's datetime64[ns] index, so
    // raw no longer holds that key.
    py::object index = raw.attr(CVT_STR("pop"))("date");
    py::object np = global(CVT_STR("np"));
    std::string kind = py::str(index.attr(CVT_STR("dtype")).attr(CVT_STR("str")));
    // A unicode-string dtype ("<U...") is parsed as float64 before the cast, so those strings must
    // hold numbers; other dtypes are cast directly.
    if (kind.rfind("<U", 0) == 0)
        index = index.attr(CVT_STR("astype"))(np.attr(CVT_STR("float64")))
                    .attr(CVT_STR("astype"))("datetime64[ns]");
    else
        index = index.attr(CVT_STR("astype"))("datetime64[ns]");
    return pd().attr(CVT_STR("DataFrame"))(raw, py::arg("index") = index);
}

py::object extra_bar(py::object self, py::object table, py::object order_book_id, py::object dt) {
    py::object reader = extra_reader(self, table);
    // dt goes through pandas and reaches the reader as int nanoseconds.
    return reader.attr(CVT_STR("get_bar"))(order_book_id, timestamp(dt).attr(CVT_STR("value")));
}

py::object extra_bars(py::object self, py::object table, py::object order_book_id,
                      py::object fields) {
    py::object reader = extra_reader(self, table);
    // Only a list of fields gets "date" prepended; anything else, including the None default,
    // reads all of the reader's fields.
    py::object names =
        PyList_Check(fields.ptr()) ? date_fields(fields) : reader.attr(CVT_STR("fields"));
    return extra_frame(reader.attr(CVT_STR("get_bars"))(order_book_id, names));
}

py::object extra_history_bars(py::object self, py::object table, py::object order_book_id,
                              py::object fields, py::object length, py::object end_date) {
    py::object reader = extra_reader(self, table);
    py::object names = date_fields(fields);
    // end_date is converted to nanoseconds, while length is passed through unchanged.
    py::object end = timestamp(end_date).attr(CVT_STR("value"));
    return extra_frame(reader.attr(CVT_STR("history_bars"))(order_book_id, names, length, end));
}

py::object extra_date_range_bars(py::object self, py::object table, py::object order_book_id,
                                 py::object fields, py::object start_date, py::object end_date) {
    py::object reader = extra_reader(self, table);
    py::object names = date_fields(fields);
    // Both bounds are converted to nanoseconds through pandas before the reader is asked.
    py::object start = timestamp(start_date).attr(CVT_STR("value"));
    py::object end = timestamp(end_date).attr(CVT_STR("value"));
    return extra_frame(reader.attr(CVT_STR("date_range_bars"))(order_book_id, names, start, end));
}

// ---- trading calendar -----------------------------------------------------------------------

py::object calendar(py::object self) { return self.attr(CVT_STR("get_trading_calendar"))(); }

bool in_calendar(py::handle cal, py::handle day) {
    // PySequence_Contains returns -1 on error, and that error is raised.
    int r = PySequence_Contains(cal.ptr(), day.ptr());
    if (r < 0)
        throw py::error_already_set();
    return r != 0;
}

// The Timestamp of x.date(): midnight of the calendar date, with the time of day dropped.
py::object day_of(py::handle trading_dt) { return timestamp(trading_dt.attr(CVT_STR("date"))()); }

// The calendar's days as int64 instants, taken once per calendar index object (the store
// hands out a new index when its file changes). `searchable` is false when the index is not
// what the binary search assumes (naive midnights, ascending), so the day-by-day walk runs.
struct CalendarDays {
    // Holding a reference keeps the index alive, so its address cannot be reused by a new object
    // while it is cached.
    py::object index; // kept alive, so that identity means the same days
    // Midnights as int64 nanoseconds, in index order.
    std::vector<std::int64_t> days;
    // True only for a 1-D, tz-naive datetime64[ns] index whose values are all midnights in
    // non-decreasing order.
    bool searchable = false;
    // The last answer of each direction: every holding asks for the same day. Read and
    // written with the GIL held.
    mutable std::int64_t asked[2] = {0, 0};
    mutable py::object answer[2];
};

struct CalendarCache {
    // The CalendarDays of the last calendar index seen. Replacing it does not free a copy that a
    // caller still holds.
    std::shared_ptr<const CalendarDays> current;
};
// Made at module init and never freed (it outlives the interpreter).
CalendarCache *calendar_cache = nullptr;

std::shared_ptr<const CalendarDays> calendar_days(py::handle cal) {
    // Copying the shared_ptr keeps the entry alive even if another call replaces current
    // meanwhile.
    std::shared_ptr<const CalendarDays> held = calendar_cache->current;
    // Matched by identity, not equality: a new index object from the store rebuilds the days even
    // if its values are equal.
    if (held && held->index.is(cal))
        return held;
    auto made = std::make_shared<CalendarDays>();
    made->index = py::reinterpret_borrow<py::object>(cal);
    // A missing tz attribute yields an empty object instead of raising, which leaves searchable
    // false.
    py::object tz = cvt::or_missing(PyObject_GetAttr(cal.ptr(), CVT_STR("tz").ptr()),
                                    PyExc_AttributeError);
    if (tz && tz.is_none()) {
        py::object values = cal.attr(CVT_STR("values"));
        PyObject *v = values.ptr();
        if (cvt::nd::is_array(v) && cvt::nd::ndim(v) == 1 &&
            py::str(values.attr(CVT_STR("dtype")).attr(CVT_STR("str"))).equal(py::str("<M8[ns]"))) {
            // The stride is honoured, so a non-contiguous view is read correctly.
            const std::ptrdiff_t n = cvt::nd::shape(v)[0], stride = cvt::nd::strides(v)[0];
            const char *data = cvt::nd::data(v);
            made->days.resize(static_cast<std::size_t>(n));
            bool ok = true;
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                std::int64_t day;
                // memcpy avoids an unaligned int64 read from the array buffer.
                std::memcpy(&day, data + i * stride, sizeof day);
                // Each value must equal its own floor_day and be no less than the one before it. A
                // single failure marks the whole calendar as not searchable.
                ok = ok && floor_day(day) == day && (i == 0 || made->days[i - 1] <= day);
                made->days[static_cast<std::size_t>(i)] = day;
            }
            made->searchable = ok;
        }
    }
    // The cache is replaced even for an unsearchable index, so the next call with the same index
    // skips the rebuild.
    calendar_cache->current = made;
    return made;
}

// Midnight of the calendar date of `trading_dt` in days since the epoch, as the walk takes it
// (`trading_dt.date()`).
std::int64_t epoch_day_of(py::handle trading_dt) {
    PyObject *x = trading_dt.ptr();
    py::object date;
    // datetimes and Timestamps (a datetime subclass) are read directly through the datetime
    // macros. Anything else is first turned into the Timestamp of its date.
    if (!PyDateTime_CheckExact(x) && Py_TYPE(x) != timestamp_type) {
        date = day_of(trading_dt);
        x = date.ptr();
    }
    // Days since 1970-01-01 for that year, month and day; 1970-01-02 gives 1.
    return cvc::days_from_civil({PyDateTime_GET_YEAR(x), PyDateTime_GET_MONTH(x),
                                 PyDateTime_GET_DAY(x)});
}

// A day as the walk returned it: a Timestamp of that midnight with microsecond resolution.
py::object day_timestamp(std::int64_t ns) {
    // Days are midnights, as checked in calendar_days, so the division is exact; 2 * NS_PER_DAY
    // gives 1970-01-03.
    const cvc::CivilDate c = cvc::civil_from_days(ns / NS_PER_DAY);
    py::object dt = cvt::steal(PyDateTime_FromDateAndTime(c.year, c.month, c.day, 0, 0, 0, 0));
    // Built from a datetime, so the Timestamp has microsecond resolution, like the walk's results.
    return timestamp(dt);
}

py::object walk_pre_trade_date(py::handle cal, py::handle trading_dt) {
    // An empty calendar raises IndexError here, before any stepping.
    py::object first = cal[py::int_(0)];
    py::object day = day_of(trading_dt) - one_day();
    // Steps back one day at a time until a calendar day is found or the first day is passed, so
    // the cost grows with the gap.
    while (cvt::compare(day, first, Py_GE)) {
        if (in_calendar(cal, day))
            return day;
        day = day - one_day();
    }
    return py::none();
}

py::object walk_after_trade_date(py::handle cal, py::handle trading_dt) {
    py::object last = cal[py::int_(-1)];
    py::object day = day_of(trading_dt) + one_day();
    // Steps forward one day at a time until a calendar day is found or the last day is passed.
    while (cvt::compare(day, last, Py_LE)) {
        if (in_calendar(cal, day))
            return day;
        day = day + one_day();
    }
    return py::none();
}

// The last trading day strictly before (`after` false) or the first strictly after the date
// of `trading_dt`: a binary search over the calendar's days, answering as the walk of one
// calendar day at a time did (None beyond the calendar; an empty calendar's IndexError).
py::object neighbour_trade_date(py::object self, py::handle trading_dt, bool after) {
    py::object cal = calendar(self);
    std::shared_ptr<const CalendarDays> days = calendar_days(cal);
    // Fallback for calendars not in the binary-search layout; it gives the same answers one day at
    // a time.
    if (!days->searchable)
        return after ? walk_after_trade_date(cal, trading_dt) : walk_pre_trade_date(cal, trading_dt);
    // The GetItem result is discarded; the call exists only to raise the IndexError the walk would
    // raise.
    if (days->days.empty()) // the walk's first step raises the index's own IndexError
        cvt::steal(PySequence_GetItem(cal.ptr(), after ? -1 : 0));
    const std::int64_t target = epoch_day_of(trading_dt);
    // Days beyond the int64 instants lie before or after every calendar day.
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / NS_PER_DAY;
    // Targets whose nanosecond count would overflow are clamped to the int64 extremes, which still
    // sort before or after every stored day.
    const std::int64_t key = target > limit    ? std::numeric_limits<std::int64_t>::max()
                             : target < -limit ? std::numeric_limits<std::int64_t>::min()
                                               : target * NS_PER_DAY;
    // A strided view over the vector's int64 values, for cvc::searchsorted.
    const cvc::Column<std::int64_t> column{reinterpret_cast<const char *>(days->days.data()),
                                           static_cast<std::ptrdiff_t>(days->days.size()),
                                           sizeof(std::int64_t)};
    const CalendarDays &c = *days;
    // A repeated question for the same day and direction returns the same Timestamp object without
    // searching.
    if (c.answer[after] && c.asked[after] == target)
        return c.answer[after];
    std::ptrdiff_t i;
    if (after) {
        // Side right skips days equal to the key, so the answer is strictly after it. With days 3,
        // 4 and 6, target 4 gives index 2 (day 6); target 6 gives 3, the size, so the result is
        // None.
        i = cvc::searchsorted(column, key, cvc::Side::right);
        if (i >= column.size)
            return py::none();
    } else {
        // Side left finds the first day not before the key, and one less is the last day strictly
        // before it. With days 3, 4 and 6, target 5 gives 2 - 1 = 1 (day 4); target 3 gives -1, so
        // the result is None.
        i = cvc::searchsorted(column, key, cvc::Side::left) - 1;
        if (i < 0)
            return py::none();
    }
    py::object found = day_timestamp(days->days[static_cast<std::size_t>(i)]);
    // Only found days are cached; None results are recomputed on each call.
    c.asked[after] = target;
    c.answer[after] = found;
    return found;
}

py::object get_pre_trade_date(py::object self, py::object trading_dt) {
    return neighbour_trade_date(self, trading_dt, false);
}

py::object get_after_trade_date(py::object self, py::object trading_dt) {
    return neighbour_trade_date(self, trading_dt, true);
}

// Times after 20:00 of their own day belong to the next trading day; any other time keeps its own
// date. replace keeps seconds, so 20:00:30 equals its own `night` and stays on that date, while
// 20:01 moves on.
py::object get_trading_date(py::object self, py::object trading_dt) {
    py::object date = timestamp(trading_dt);
    py::object night = date.attr(CVT_STR("replace"))(py::arg("hour") = 20, py::arg("minute") = 0);
    if (cvt::compare(date, night, Py_GT))
        return self.attr(CVT_STR("get_after_trade_date"))(trading_dt).attr(CVT_STR("date"))();
    return date.attr(CVT_STR("date"))();
}

py::object get_trading_minutes_for(py::object self, py::object instrument, py::object trading_dt,
                                   py::object fill_miss) {
    py::object dt = timestamp(trading_dt);
    // The window runs from 20:00:00 of the previous trading day to 15:30 of the day itself. When
    // there is no previous trading day, it starts at 09:00 of the day.
    py::object pre_dt = self.attr(CVT_STR("get_pre_trade_date"))(dt);
    py::object start;
    if (!pre_dt.is_none())
        start = pre_dt.attr(CVT_STR("replace"))(py::arg("hour") = 20, py::arg("minute") = 0,
                                                py::arg("second") = 0);
    else
        start = dt.attr(CVT_STR("replace"))(py::arg("hour") = 9, py::arg("minute") = 0);
    py::object end = dt.attr(CVT_STR("replace"))(py::arg("hour") = 15, py::arg("minute") = 30);
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    py::object store = bar_store(self, id, py::str("m"));
    py::list trade_date;
    trade_date.append(py::str("trade_date"));
    // Reads only the trade_date column of the minute store, up to dt's nanoseconds, as int64
    // instants that are compared below.
    py::object tds = store.attr(CVT_STR("get_bars"))(id, dt.attr(CVT_STR("value")), trade_date);
    py::object start_ns = start.attr(CVT_STR("value")), end_ns = end.attr(CVT_STR("value"));
    // Keeps the values in [lo, hi], inclusive at both ends.
    auto window = [&](py::handle lo, py::handle hi) {
        py::object a = cvt::rich_compare(tds, lo, Py_GE);
        py::object b = cvt::rich_compare(tds, hi, Py_LE);
        return cvt::steal(PyObject_GetItem(
            tds.ptr(), global(CVT_STR("np")).attr(CVT_STR("logical_and"))(a, b).ptr()));
    };
    py::list minutes = window(start_ns, end_ns).attr(CVT_STR("tolist"))();
    // With fill_miss, the minutes of the previous trading day's window are shifted forward by
    // delta, the gap between the two days' 15:30 instants, and appended.
    if (cvt::truthy(fill_miss) && !pre_dt.is_none()) {
        py::object pre_end =
            pre_dt.attr(CVT_STR("replace"))(py::arg("hour") = 15, py::arg("minute") = 30)
                .attr(CVT_STR("value"));
        py::object delta = end_ns - pre_end;
        // The lower bound is the last minute found shifted back by delta, or one day before start
        // when no minute was found.
        py::object pre_start = PyList_GET_SIZE(minutes.ptr())
                                   ? py::object(minutes[py::int_(-1)]) - delta
                                   : py::object(start_ns - py::int_(NS_PER_DAY));
        py::object moved = window(pre_start, pre_end) + delta;
        for (py::handle t : moved.attr(CVT_STR("tolist"))())
            minutes.append(t);
    }
    // The result is a set of Timestamps, so duplicates among the appended minutes collapse and
    // order is lost.
    py::set out;
    for (py::handle t : minutes)
        out.add(timestamp(t));
    return std::move(out);
}

py::object available_data_range(py::object, py::object) {
    // A fixed range from 2005-01-01 to 31 December of the current year; both arguments are
    // ignored.
    py::object date = global(CVT_STR("date"));
    py::object today = date.attr(CVT_STR("today"))();
    return py::make_tuple(date(2005, 1, 1), today.attr(CVT_STR("replace"))(py::arg("month") = 12,
                                                                           py::arg("day") = 31));
}

py::object get_de_list_date(py::object self, py::object trading_date) {
    // Exactly that timestamp is returned as given; any other date becomes the previous trading
    // day.
    if (cvt::compare(trading_date, timestamp(py::str("2200-01-01 00:00:00")), Py_EQ))
        return trading_date;
    return self.attr(CVT_STR("get_pre_trade_date"))(trading_date);
}

// ---- corporate actions, flags and reference prices ------------------------------------------

py::object get_split(py::object self, py::object order_book_id, py::object dt) {
    py::object dividends = self.attr(CVT_STR("_dividends"));
    // ratio starts at 0 and sums the adjustments. A split_ratio of 2 gives 0.5; a dividend_ratio
    // of 0.3 alone gives 1.3; both together give 0.8.
    py::object ratio = py::int_(0);
    py::object split = dividends.attr(CVT_STR("get_splits_with_ex_date"))(order_book_id, dt);
    bool has_split = cvt::truthy(split);
    if (has_split)
        ratio =
            ratio + cvt::steal(PyNumber_TrueDivide(
                        py::int_(1).ptr(), py::object(split.attr(CVT_STR("split_ratio"))).ptr()));
    py::object bonus =
        dividends.attr(CVT_STR("get_stock_dividends_with_ex_date"))(order_book_id, dt);
    if (cvt::truthy(bonus))
        ratio = ratio +
                (py::object(bonus.attr(CVT_STR("dividend_ratio"))) + py::int_(has_split ? 0 : 1));
    // A total of zero, i.e. neither event found, returns None.
    return cvt::truthy(ratio) ? ratio : py::none();
}

// The flag of a day's daily bar; None when there is no bar or no such field.
py::object day_flag(py::handle store, py::handle normal, py::handle id, py::handle day,
                    const char *field) {
    // The day is normalised by the given callable before the store lookup.
    py::object bar = store.attr(CVT_STR("get_bar"))(id, normal(day));
    if (bar.is_none())
        return py::none();
    // get on the bar yields None when the field is absent.
    return bar.attr(CVT_STR("get"))(field);
}

py::object daily_normal(py::object self) {
    // The "d" normaliser, used to key daily bars by day.
    return from_table(self.attr(CVT_STR("_frequncy_dt_normal")), py::str("d"));
}

py::object is_suspended(py::object self, py::object order_book_id, py::object trading_dates) {
    py::object store = bar_store(self, order_book_id, py::str("d"));
    py::object normal = daily_normal(self);
    py::list out;
    // One flag per date, in the order given, returned as a tuple; a missing bar gives None.
    for (py::handle day : trading_dates)
        out.append(day_flag(store, normal, order_book_id, day, "is_paused"));
    return py::tuple(out);
}

py::object is_st(py::object self, py::object order_book_id, py::object trading_dates) {
    py::object store = bar_store(self, order_book_id, py::str("d"));
    return day_flag(store, daily_normal(self), order_book_id, trading_dates, "is_st");
}

py::object daily_bar(py::object self, py::handle instrument, py::handle day) {
    // A daily bar through get_bar with frequency "1d", so it raises NotImplementedError when no
    // daily store serves the instrument's type.
    return get_bar(self, py::reinterpret_borrow<py::object>(instrument),
                   py::reinterpret_borrow<py::object>(day), py::str("1d"));
}

py::object get_settle_price(py::object self, py::object instrument, py::object date) {
    py::object bar = daily_bar(self, instrument, date);
    // No bar gives NaN, while a bar without "settle" raises from the subscript.
    if (bar.is_none())
        return cvt::nan();
    return bar[py::str("settle")];
}

py::object get_close_price(py::object self, py::object instrument, py::object trade_date) {
    // Walks back one trading day at a time over days whose close is missing.
    py::object day = trade_date;
    while (true) {
        py::object bar = daily_bar(self, instrument, day);
        if (bar.is_none())
            return cvt::nan();
        py::object price = bar.attr(CVT_STR("get"))("close", cvt::nan());
        // NaN compares unequal to itself, so a NaN or missing close moves the search to the
        // previous trading day.
        if (cvt::compare(price, price, Py_EQ))
            return price;
        py::object pre = self.attr(CVT_STR("get_pre_trade_date"))(day);
        // Walking back past the first calendar day ends with NaN.
        if (pre.is_none())
            return cvt::nan();
        day = pre;
    }
}

py::object get_pre_close_price(py::object self, py::object instrument, py::object trade_date) {
    // Goes through the attribute methods, so subclass overrides apply.
    py::object pre = self.attr(CVT_STR("get_pre_trade_date"))(trade_date);
    if (pre.is_none())
        return cvt::nan();
    return self.attr(CVT_STR("get_close_price"))(instrument, pre);
}

py::object get_pre_settle_price(py::object self, py::object instrument, py::object trade_date) {
    py::object bar = daily_bar(self, instrument, trade_date);
    try {
        return bar[py::str("prev_settle")];
    } catch (py::error_already_set &e) {
        // Any Exception from the subscript, such as a missing field or a None bar, falls back to
        // the previous trading day's settle price.
        if (!e.matches(PyExc_Exception))
            throw;
    }
    py::object pre = self.attr(CVT_STR("get_pre_trade_date"))(trade_date);
    if (pre.is_none())
        return cvt::nan();
    return self.attr(CVT_STR("get_settle_price"))(instrument, pre);
}

py::object get_margin_info(py::object, py::object instrument) {
    py::dict out;
    // Both the long and the short ratio take the instrument's single margin value.
    out[CVT_STR("margin_type")] = instrument.attr(CVT_STR("account_type"));
    out[CVT_STR("long_margin_ratio")] = instrument.attr(CVT_STR("margin"));
    out[CVT_STR("short_margin_ratio")] = instrument.attr(CVT_STR("margin"));
    return std::move(out);
}

bool is_live_quotes(py::object, py::object end_dt) {
    py::object now = pd().attr(CVT_STR("Timestamp")).attr(CVT_STR("now"))();
    // True when the current time is later than end_dt.
    return cvt::compare(now, timestamp(end_dt), Py_GT);
}

// ---- ticks ----------------------------------------------------------------------------------

py::object tick_store(py::object self, py::handle order_book_id) {
    // Ticks are stored under the "k" unit, e.g. "stock_k"; BAR_STORES has a "k" entry only for
    // stock.
    py::object store = bar_store(self, order_book_id, py::str("k"));
    if (store.is_none())
        not_implemented("no tick store for " + py::str(order_book_id).cast<std::string>() +
                        " (instruments of type " +
                        py::str(get_symbol_type_rough(
                                    self, py::reinterpret_borrow<py::object>(order_book_id)))
                            .cast<std::string>() +
                        " have no ticks)");
    return store;
}

py::object get_ticks(py::object self, py::object instrument, py::object start_dt,
                     py::object end_dt, py::object fields) {
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    // The store receives the range and the fields as given.
    return tick_store(self, id).attr(CVT_STR("get_ticks"))(id, start_dt, end_dt, fields);
}

py::object history_ticks(py::object self, py::object instrument, py::object bar_count,
                         py::object fields, py::object dt) {
    py::object id = instrument.attr(CVT_STR("order_book_id"));
    // Asks for bar_count ticks up to dt, with no start.
    py::object table = tick_store(self, id).attr(CVT_STR("get_ticks"))(
        id, py::none(), dt, fields, py::arg("bar_count") = bar_count);
    // The slice [-bar_count:] keeps the last bar_count rows. A bar_count of 0 makes it [0:], which
    // keeps the whole table.
    py::object from = cvt::steal(PyNumber_Negative(bar_count.ptr()));
    py::object cut = cvt::steal(PySlice_New(from.ptr(), nullptr, nullptr));
    return cvt::steal(PyObject_GetItem(table.ptr(), cut.ptr()));
}

py::object get_merge_ticks(py::object self, py::object ids, py::object trading_date,
                           py::object last_dt) {
    // Resumes from last_dt when it is given, otherwise starts at trading_date; the end is 23:59 of
    // that date.
    py::object start = cvt::truthy(last_dt) ? last_dt : trading_date;
    py::object end = timestamp(trading_date)
                         .attr(CVT_STR("replace"))(py::arg("hour") = 23, py::arg("minute") = 59);
    py::list tables;
    for (py::handle id : ids) {
        py::object table = tick_store(self, id).attr(CVT_STR("get_ticks"))(id, start, end);
        // Each table is tagged with its id before the merge.
        table[py::str("order_book_id")] = id;
        tables.append(table);
    }
    py::object frame = pd().attr(CVT_STR("DataFrame"));
    // concat of an empty list raises, so an empty id list yields an empty DataFrame directly.
    py::object merged = PyList_GET_SIZE(tables.ptr())
                            ? pd().attr(CVT_STR("concat"))(tables, py::arg("ignore_index") = true)
                            : frame();
    // An empty merge also returns a fresh empty frame.
    if (cvt::truthy(merged.attr(CVT_STR("empty"))))
        return frame();
    py::list keys;
    keys.append(py::str("trade_date"));
    keys.append(py::str("order_book_id"));
    // A stable sort: equal ticks keep the order in which the stores gave them.
    return merged.attr(CVT_STR("sort_values"))(keys, py::arg("kind") = "mergesort")
        .attr(CVT_STR("reset_index"))(py::arg("drop") = true);
}

// ---- construction ---------------------------------------------------------------------------

const char *const BAR_STORES[][3] = {
    {"stock_d", "StockBarDataStore", "daily"},
    {"stock_m", "StockBarDataStore", "minute"},
    {"stock_k", "StockTickDataStore", "tick"},
    {"futures_d", "StockBarDataStore", "daily_futures"},
    {"futures_m", "StockBarDataStore", "minute_futures"},
    {"fund_d", "StockBarDataStore", "daily_fund"},
    {"fund_m", "StockBarDataStore", "minute"},
    {"repo_d", "StockBarDataStore", "daily_repo"},
    {"repo_m", "StockBarDataStore", "minute_repo"},
    {"option_d", "StockBarDataStore", "daily_option"},
    {"option_m", "StockBarDataStore", "minute_option"},
};

// Each of these tables gets one ExtraDataStore in _init, and extra_reader rejects any other name.
const char *const EXTRA_TABLES[] = {"index_stocks", "symbol_industry", "concept_stocks",
                                    "industry_stocks", "index_weight",  "mtss",
                                    "money_flow",   "fund_net_value"};

py::object init(py::object self, py::object path) {
    py::object os = global(CVT_STR("os"));
    py::object join = os.attr(CVT_STR("path")).attr(CVT_STR("join"));
    // The data root is INFO_PATH joined with path ("stock" by default); it is created when absent.
    py::object root = join(global(CVT_STR("setting")).attr(CVT_STR("INFO_PATH")), path);
    self.attr(CVT_STR("_path")) = root;
    if (!cvt::truthy(os.attr(CVT_STR("path")).attr(CVT_STR("exists"))(root)))
        os.attr(CVT_STR("makedirs"))(root);
    self.attr(CVT_STR("_trading_dates")) = global(CVT_STR("TradingDatesStore"))(
        join(self.attr(CVT_STR("_path")), "trading_dates.bcolz"), path);
    py::dict bars;
    // Each row gives the table key, the name of the store class in the module globals, and the
    // store's argument. Every store is given the `_instruments_dict` view.
    for (const auto &row : BAR_STORES)
        bars[row[0]] = global(row[1])(row[2], self.attr(CVT_STR("_instruments_dict")));
    self.attr(CVT_STR("_frequncy_bars")) = bars;
    py::dict normal;
    // "d" floors to midnight, while "m" and "t" keep the exact instant. There is no "k" entry, so
    // tick units have no history by time.
    normal[CVT_STR("d")] = global(CVT_STR("_normal_day"));
    normal[CVT_STR("m")] = global(CVT_STR("_normal_time"));
    normal[CVT_STR("t")] = global(CVT_STR("_normal_time"));
    self.attr(CVT_STR("_frequncy_dt_normal")) = normal;
    // One dividend store, shared by every loader and by the corporate-action methods.
    py::object dividends = global(CVT_STR("DividendStore"))();
    self.attr(CVT_STR("_dividends")) = dividends;
    py::dict loaders;
    // One loader per bar store, under the same key, so loader_of and bar_store agree; this
    // includes the tick store's key.
    for (auto item : bars)
        loaders[item.first] = global(CVT_STR("HistoryLoader"))(item.second, dividends);
    self.attr(CVT_STR("_frequncy_loader")) = loaders;
    py::dict extra;
    for (const char *name : EXTRA_TABLES)
        extra[name] = global(CVT_STR("ExtraDataStore"))(name);
    self.attr(CVT_STR("_extra_reader")) = extra;
    return self;
}

// One instance per class, kept as cls._instance. The first construction runs _init with the given
// arguments; later calls ignore theirs. hasattr also finds an _instance set on a base class.
py::object construct(py::object cls, py::args args, py::kwargs kwargs) {
    if (!py::hasattr(cls, "_instance")) {
        // Calls the base class's __new__ directly rather than this one, then runs _init on the
        // bare object.
        py::object bare = global(CVT_STR("BaseDataSource")).attr(CVT_STR("__new__"))(cls);
        py::object ready = cvt::call(bare.attr(CVT_STR("_init")), args, kwargs);
        cls.attr(CVT_STR("_instance")) = ready;
    }
    return cls.attr(CVT_STR("_instance"));
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("os")) = py::module_::import("os");
    m.attr(CVT_STR("re")) = py::module_::import("re");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("datetime")) = py::module_::import("datetime");
    m.attr(CVT_STR("setting")) = py::module_::import("corvane.mod.zelmo.setting");
    // PyDateTime_IMPORT must run before the datetime macros in epoch_day_of and day_timestamp are
    // used.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        throw py::error_already_set();
    calendar_cache = new CalendarCache;
    // release() hands the reference over to the raw pointer, so the type stays alive for the
    // identity test in naive_timestamp_ns.
    timestamp_type = reinterpret_cast<PyTypeObject *>(
        py::object(m.attr(CVT_STR("pd")).attr(CVT_STR("Timestamp"))).release().ptr());
    // Bound name, module, name there: in the order the module body imports them.
    static const char *const imports[][3] = {
        {"BaseDataSource", "zmquant.data.base_data_source", "BaseDataSource"},
        {"InstrumentStore", "corvane.mod.zelmo.data.instrument_store", "InstrumentStore"},
        {"TradingDatesStore", "corvane.mod.zelmo.data.trading_dates_store", "TradingDatesStore"},
        {"lazy_property", "corvane.mod.zelmo.utils.cache_decorators", "lazy_property"},
        {"ttllazyval", "corvane.mod.zelmo.utils.cache_decorators", "ttllazyval"},
        {"activedictval", "corvane.mod.zelmo.utils.cache_decorators", "activedictval"},
        {"ensure_divider_fdx", "corvane.mod.zelmo.data._calendar_adapter", "ensure_divider_fdx"},
        {"HistoryLoader", "corvane.mod.stock.data.history_loader", "HistoryLoader"},
        {"DividendStore", "corvane.mod.stock.data.dividend_store", "DividendStore"},
        {"Instrument", "corvane.mod.stock.model", "Instrument"},
        {"date", "datetime", "date"},
        {"timedelta", "datetime", "timedelta"},
        {"INST_TYPE_IN_FUTURE_ACCOUNT", "corvane.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT"},
        {"INSTRUMENT_TYPE", "corvane.mod.stock.model", "INSTRUMENT_TYPE"},
        {"INST_TYPE_IN_OPTION_ACCOUNT", "corvane.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT"},
        {"StockBarDataStore", "corvane.mod.stock.data.stock_bar_data_store", "StockBarBcolzStore"},
        {"ExtraDataStore", "corvane.mod.zelmo.data.extra_bcolz_store", "ExtraBcolzStore"},
        {"StockTickDataStore", "corvane.mod.stock.data.stock_bar_data_store",
         "StockTickBcolzStore"},
    };
    // Each name is bound as a module attribute, where global() finds it.
    for (const auto &row : imports)
        m.attr(row[0]) = cvt::import_from(row[1], row[2]);
    // The time normalisers of `_frequncy_dt_normal` (private to the module).
    cvt::def(m, "_normal_day", [](py::object x) { return day_instant(x); }, py::arg("x"));
    cvt::def(m, "_normal_time", [](py::object x) { return instant(x); }, py::arg("x"));
    // release() keeps one reference in each pointer for the identity test in normalised.
    normal_day_fn = py::object(m.attr(CVT_STR("_normal_day"))).release().ptr();
    normal_time_fn = py::object(m.attr(CVT_STR("_normal_time"))).release().ptr();

    py::object base = m.attr(CVT_STR("BaseDataSource"));
    cvt::ClassBuilder cls(m, "LocalDataSource", py::make_tuple(base));
    // __new__ is the singleton constructor and __init__ does nothing, so calling the class again
    // does not re-run _init.
    cls.def_static("__new__", &construct, py::arg("cls"));
    cls.def("__init__", [](py::object, py::args, py::kwargs) {}, py::arg("self"));
    cls.def("_init", &init, py::arg("self"), py::arg("path") = "stock");
    py::object ttl = global(CVT_STR("ttllazyval"))(28800);
    cls.attr("_instruments", ttl(cvt::function("_instruments", &make_instruments, py::arg("self"))));
    cls.attr("instrument_dict", global(CVT_STR("ttllazyval"))(28800)(cvt::function(
                                    "instrument_dict", &make_instrument_dict, py::arg("self"))));
    // The getter returns instrument_dict each time, so a refresh of that map is seen through this
    // view.
    cls.attr("_instruments_dict",
             global(CVT_STR("activedictval"))(cvt::function(
                 "_instruments_dict",
                 [](py::object self) { return self.attr(CVT_STR("instrument_dict")); },
                 py::arg("self"))));
    cls.def("_get_de_list_date", &get_de_list_date, py::arg("self"), py::arg("trading_date"));
    cls.def(
        "_convert_int",
        [](py::object self, py::object d, py::object mapping) {
            return convert_fields(d, mapping, false);
        },
        py::arg("self"), py::arg("target_dict"), py::arg("target_mapping"));
    cls.def(
        "_convert_percentage",
        [](py::object self, py::object d, py::object mapping) {
            return convert_fields(d, mapping, true);
        },
        py::arg("self"), py::arg("target_dict"), py::arg("target_mapping"));
    cls.attr("instruments_df", global(CVT_STR("lazy_property"))(cvt::function(
                                   "instruments_df", &make_instruments_df, py::arg("self"))));
    cls.def("date_instryments", &date_instryments, py::arg("self"), py::arg("date"));
    cls.def("normalize_instryment", &normalize_instryment, py::arg("self"),
            py::arg("order_book_id"), py::arg("ty") = py::none());
    // The engine asks for bars on every step.
    cls.def("get_bar", &get_bar, py::arg("self"), py::arg("instrument"), py::arg("dt"),
            py::arg("frequency"));
    cls.def("get_offset_bars", &get_offset_bars, py::arg("self"), py::arg("order_book_id"),
            py::arg("index_dt"), py::arg("frequency"), py::arg("offset") = 0);
    cls.def("get_futures_info", &get_futures_info, py::arg("self"), py::arg("symbol"),
            py::arg("symbol_date"));
    cls.def("get_symbol_type_rough", &get_symbol_type_rough, py::arg("self"),
            py::arg("order_book_id"));
    cls.def(
        "_convert_to_type_bar_obj",
        [](py::object self, py::object id, py::object unit) { return bar_store(self, id, unit); },
        py::arg("self"), py::arg("order_book_id"), py::arg("date_type"));
    cls.def(
        "_covert_to_type_loader_obj",
        [](py::object self, py::object id, py::object unit) { return loader_of(self, id, unit); },
        py::arg("self"), py::arg("order_book_id"), py::arg("date_type"));
    cls.def("history_window", &history_window, py::arg("self"), py::arg("symbol"),
            py::arg("end_dt"), py::arg("bar_count"), py::arg("frequency"), py::arg("fields"),
            py::arg("skip_paused"), py::arg("fq"), py::arg("start_dt") = py::none(),
            py::arg("fq_date") = py::none(), py::arg("df") = true);
    cls.def("history_bars", &history_bars, py::arg("self"), py::arg("instrument"),
            py::arg("bar_count"), py::arg("frequency"), py::arg("fields"), py::arg("dt"),
            py::arg("skip_suspended") = false, py::arg("include_now") = false,
            py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none());
    cls.def("date_range_bars", &date_range_bars, py::arg("self"), py::arg("instrument"),
            py::arg("start_date"), py::arg("end_date"), py::arg("frequency"), py::arg("fields"),
            py::arg("skip_suspended") = false, py::arg("include_now") = false,
            py::arg("adjust_type") = py::none(), py::arg("adjust_orig") = py::none());
    cls.def("extra_bar", &extra_bar, py::arg("self"), py::arg("table"), py::arg("order_book_id"),
            py::arg("dt"));
    cls.def("extra_bars", &extra_bars, py::arg("self"), py::arg("table"),
            py::arg("order_book_id"), py::arg("fields") = py::none());
    cls.def("extra_history_bars", &extra_history_bars, py::arg("self"), py::arg("table"),
            py::arg("order_book_id"), py::arg("fields"), py::arg("length"), py::arg("end_date"));
    cls.def("extra_date_range_bars", &extra_date_range_bars, py::arg("self"), py::arg("table"),
            py::arg("order_book_id"), py::arg("fields"), py::arg("start_date"),
            py::arg("end_date"));
    cls.def(
        "get_trading_calendar",
        [](py::object self) {
            return self.attr(CVT_STR("_trading_dates")).attr(CVT_STR("get_trading_calendar"))();
        },
        py::arg("self"));
    cls.def("get_trading_minutes_for", &get_trading_minutes_for, py::arg("self"),
            py::arg("instrument"), py::arg("trading_dt"), py::arg("fill_miss") = false);
    cls.def("get_pre_trade_date", &get_pre_trade_date, py::arg("self"), py::arg("trading_dt"));
    cls.def("get_after_trade_date", &get_after_trade_date, py::arg("self"),
            py::arg("trading_dt"));
    cls.def("get_trading_date", &get_trading_date, py::arg("self"), py::arg("trading_dt"));
    cls.attr("trading_calendar_nano",
             global(CVT_STR("lazy_property"))(cvt::function(
                 "trading_calendar_nano",
                 [](py::object self) {
                     // The calendar's values as int64 nanoseconds.
                     return self.attr(CVT_STR("get_trading_calendar"))()
                         .attr(CVT_STR("values"))
                         .attr(CVT_STR("astype"))(global(CVT_STR("np")).attr(CVT_STR("int64")));
                 },
                 py::arg("self"))));
    cls.def("available_data_range", &available_data_range, py::arg("self"),
            py::arg("frequency"));
    cls.def(
        "get_dividend",
        [](py::object self, py::object id, py::object dt) {
            return self.attr(CVT_STR("_dividends"))
                .attr(CVT_STR("get_dividends_with_ex_date"))(id, dt);
        },
        py::arg("self"), py::arg("order_book_id"), py::arg("dt"));
    cls.def("get_split", &get_split, py::arg("self"), py::arg("order_book_id"), py::arg("dt"));
    cls.def("is_suspended", &is_suspended, py::arg("self"), py::arg("order_book_id"),
            py::arg("trading_dates"));
    cls.def("is_st", &is_st, py::arg("self"), py::arg("order_book_id"), py::arg("trading_dates"));
    cls.def("get_settle_price", &get_settle_price, py::arg("self"), py::arg("instrument"),
            py::arg("date"));
    cls.def("get_close_price", &get_close_price, py::arg("self"), py::arg("instrument"),
            py::arg("trade_date"));
    cls.def("get_pre_close_price", &get_pre_close_price, py::arg("self"), py::arg("instrument"),
            py::arg("trade_date"));
    cls.def("get_pre_settle_price", &get_pre_settle_price, py::arg("self"), py::arg("instrument"),
            py::arg("trade_date"));
    cls.def("get_margin_info", &get_margin_info, py::arg("self"), py::arg("instrument"));
    cls.def("is_live_quotes", &is_live_quotes, py::arg("self"), py::arg("end_dt"));
    cls.def("get_ticks", &get_ticks, py::arg("self"), py::arg("instrument"), py::arg("start_dt"),
            py::arg("end_dt"), py::arg("fields"));
    cls.def("get_merge_ticks", &get_merge_ticks, py::arg("self"), py::arg("order_book_id_list"),
            py::arg("trading_date"), py::arg("last_dt") = py::none());
    cls.def("history_ticks", &history_ticks, py::arg("self"), py::arg("instrument"),
            py::arg("bar_count"), py::arg("fields"), py::arg("dt"));
    cls.finish();
}
