#include "parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace pm {

Reply unpack(py::handle pair) {
    py::object t;
    {
        Foreign f(own_code(pair));
        t = steal(PySequence_Tuple(pair.ptr()));
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    if (n != 2) {
        if (n > 2)
            raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw py::error_already_set();
    }
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(t.ptr(), 1))};
}

namespace {
thread_local std::uint64_t foreign = 0;

// Descriptors whose reading runs no Python code: slots, and binders written in C (the
// toolkit's functions, the host's functions and methods). A property, or any descriptor
// class written in Python, runs its own code.
bool plain_descriptor(PyObject *descr) {
    PyTypeObject *t = Py_TYPE(descr);
    if (t == &PyMemberDescr_Type || t == &PyGetSetDescr_Type)
        return true;
    if (t->tp_descr_set)
        return false;
    return !t->tp_descr_get || !PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) ||
           cvt::detail::is_function(descr);
}
} // namespace

void count_foreign() { ++foreign; }
std::uint64_t foreign_calls() { return foreign; }

namespace {
// Classes found plain, each at the version the host gave its state then (versions are never
// reused). Read and written under the GIL.
struct PlainClass {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;
};
PlainClass plain_classes[4];
unsigned next_plain = 0;
} // namespace

bool plain_class(PyTypeObject *t) {
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG))
        return false;
    for (const PlainClass &c : plain_classes)
        if (c.type == t && c.version == t->tp_version_tag)
            return true;
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr)
        return false;
    PyObject *mro = t->tp_mro;
    if (!mro || !PyTuple_Check(mro))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict || !PyDict_CheckExact(dict))
            return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (!plain_descriptor(value))
                return false;
    }
    plain_classes[next_plain++ % 4] = {t, t->tp_version_tag};
    return true;
}

bool plain_attribute(py::handle self, py::handle name, bool write) {
    PyTypeObject *t = Py_TYPE(self.ptr());
    if (write ? t->tp_setattro != PyObject_GenericSetAttr
              : t->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject *descr = _PyType_Lookup(t, name.ptr()); // borrowed; runs no code
    if (!descr)
        return true;
    if (write)
        return !Py_TYPE(descr)->tp_descr_set || Py_TYPE(descr) == &PyMemberDescr_Type;
    return plain_descriptor(descr);
}

double number_of(PyObject *o) {
    Foreign f(own_code(o));
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred())
        throw py::error_already_set();
    return v;
}

namespace {
template <typename Op> py::object arithmetic(py::handle a, py::handle b, Op op) {
    Foreign f(own_code(a) || own_code(b));
    return steal(op(a.ptr(), b.ptr()));
}
} // namespace

py::object add(py::handle a, py::handle b) { return arithmetic(a, b, PyNumber_Add); }
py::object sub(py::handle a, py::handle b) { return arithmetic(a, b, PyNumber_Subtract); }
py::object mul(py::handle a, py::handle b) { return arithmetic(a, b, PyNumber_Multiply); }
py::object div(py::handle a, py::handle b) { return arithmetic(a, b, PyNumber_TrueDivide); }
bool compare(py::handle a, py::handle b, int op) {
    Foreign f(own_code(a) || own_code(b));
    return cvt::compare(a, b, op);
}
bool truthy(py::handle value) {
    Foreign f(own_code(value));
    return cvt::truthy(value);
}

py::object traceback_text(py::error_already_set &e) {
    Foreign f;
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    py::list lines =
        global(CVT_STR("traceback")).attr(CVT_STR("format_exception"))(e.type(), e.value(), tb);
    py::str text = py::str("").attr(CVT_STR("join"))(lines);
    // Errors raised here carry no Python frame; the report still reads as one.
    if (tb.is_none())
        return py::str("Traceback (most recent call last):\n") + text;
    return std::move(text);
}

void raise(PyObject *type, const char *text) {
    PyErr_SetString(type, text);
    throw py::error_already_set();
}

void warn(py::handle self, py::handle text) {
    Foreign f;
    field(self, CVT_STR("logger")).attr(CVT_STR("warn"))(text);
}
void warn(py::handle self, const char *text) { warn(self, py::str(text)); }
void info(py::handle self, py::handle text) {
    Foreign f;
    field(self, CVT_STR("logger")).attr(CVT_STR("info"))(text);
}

namespace {
PyTypeObject *float64_type(bool *direct) {
    static cvt::Once<std::pair<py::object, bool>> store;
    auto &s = store.get([] {
        py::object type = py::module_::import("numpy").attr(CVT_STR("float64"));
        // numpy's double scalar lays its value out as a float does; made directly when a
        // probe confirms it, else through the type.
        auto *tp = reinterpret_cast<PyTypeObject *>(type.ptr());
        bool fits =
            PyType_IsSubtype(tp, &PyFloat_Type) && tp->tp_basicsize == sizeof(PyFloatObject);
        if (fits) {
            py::object probe = type(1.25);
            fits = PyFloat_AS_DOUBLE(probe.ptr()) == 1.25;
        }
        return std::make_pair(type, fits);
    });
    *direct = s.second;
    return reinterpret_cast<PyTypeObject *>(s.first.ptr());
}

inline PyObject *new_f64(PyTypeObject *tp, bool direct, double v) {
    if (!direct)
        return PyObject_CallFunction(reinterpret_cast<PyObject *>(tp), "d", v);
    PyObject *o = tp->tp_alloc(tp, 0);
    if (o)
        reinterpret_cast<PyFloatObject *>(o)->ob_fval = v;
    return o;
}
} // namespace

py::object f64(double v) {
    bool direct;
    PyTypeObject *tp = float64_type(&direct);
    return steal(new_f64(tp, direct, v));
}

py::object f64_list(const double *v, std::size_t n) {
    bool direct;
    PyTypeObject *tp = float64_type(&direct);
    py::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        steal(new_f64(tp, direct, v[i])).release().ptr());
    return list;
}

py::object host_list(const double *v, std::size_t n) {
    py::object list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
                        steal(PyFloat_FromDouble(v[i])).release().ptr());
    return list;
}

namespace {
// The sequence as a list or tuple; one of a class written in Python iterates with its code.
py::object fast_sequence(py::handle seq, const char *message) {
    Foreign f(own_code(seq));
    return steal(PySequence_Fast(seq.ptr(), message));
}
} // namespace

std::vector<double> doubles(py::handle seq) {
    py::object fast = fast_sequence(seq, "a sequence of numbers is needed");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<double> out(static_cast<std::size_t>(n));
    py::object copy;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = items[i];
        if (PyFloat_Check(o)) {
            out[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(o);
            continue;
        }
        // A conversion may run code that changes the caller's list: the rest is read from a
        // copy of the list as it stood.
        if (!copy && PyList_CheckExact(fast.ptr())) {
            copy = steal(PyList_AsTuple(fast.ptr()));
            items = PySequence_Fast_ITEMS(copy.ptr());
        }
        out[static_cast<std::size_t>(i)] = to_double(items[i]);
    }
    return out;
}

std::size_t length(py::handle seq) {
    Foreign f(own_code(seq));
    Py_ssize_t n = PyObject_Length(seq.ptr());
    if (n < 0)
        throw py::error_already_set();
    return static_cast<std::size_t>(n);
}

Rows read_rows(py::handle value_list, bool strict, bool dates) {
    Rows rows;
    py::object seq = fast_sequence(value_list, "value_list must be a sequence");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    // Only the caller's own list can change while it is read; a tuple or a private copy cannot.
    const bool shared = PyList_CheckExact(seq.ptr());
    py::object copy;
    rows.values.resize(static_cast<std::size_t>(n));
    if (dates)
        rows.held.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        prefetch_rows(items, i, n, 1);
        PyObject *row = items[i];
        const bool tuple = PyTuple_CheckExact(row) &&
                           (strict ? PyTuple_GET_SIZE(row) == 2 : PyTuple_GET_SIZE(row) >= 2);
        if (tuple && PyFloat_CheckExact(PyTuple_GET_ITEM(row, 1))) {
            rows.values[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(row, 1));
            if (dates)
                rows.held.push(row);
            continue;
        }
        // Unpacking a row or converting a value may run code that changes the list (or frees
        // its rows): the rest is read from a copy of the list as it stood, which holds them.
        rows.floats = false;
        if (shared && !copy) {
            copy = steal(PyList_AsTuple(seq.ptr()));
            items = PySequence_Fast_ITEMS(copy.ptr());
            row = items[i];
        }
        py::object t;
        if (tuple) {
            t = py::reinterpret_borrow<py::object>(row);
        } else if (strict) {
            Reply r = unpack(row);
            t = py::make_tuple(r.flag, r.value);
        } else {
            Foreign f(own_code(row));
            py::object v = steal(PySequence_GetItem(row, 1));
            py::object d = dates ? steal(PySequence_GetItem(row, 0)) : py::none();
            t = py::make_tuple(d, v);
        }
        rows.values[static_cast<std::size_t>(i)] = to_double(PyTuple_GET_ITEM(t.ptr(), 1));
        if (dates)
            rows.held.push(t.ptr());
    }
    if (dates && n) {
        rows.first_day = py::reinterpret_borrow<py::object>(rows.day(0));
        rows.last_day = py::reinterpret_borrow<py::object>(rows.day(rows.size() - 1));
    }
    return rows;
}


DayWalk::DayWalk(py::handle table) : table_(table) {
    // Only a plain dict is read along its own order; any other mapping is looked up.
    more_ = PyDict_CheckExact(table.ptr()) && PyDict_Next(table.ptr(), &pos_, &key_, &value_);
    if (more_)
        version_ = version_of(table.ptr());
}

PyObject *DayWalk::in_order(PyObject *day) {
    if (!more_ || version_of(table_.ptr()) != version_ || !PyUnicode_CheckExact(day))
        return nullptr;
    while (more_ && PyUnicode_CheckExact(key_)) {
        const int order = text_order(key_, day);
        if (order > 0)
            return nullptr;
        PyObject *found = order == 0 ? value_ : nullptr;
        more_ = PyDict_Next(table_.ptr(), &pos_, &key_, &value_);
        if (found)
            return found;
    }
    return nullptr;
}

py::object DayWalk::operator[](PyObject *day) {
    // A dict changed since the last step (by code run in between) is looked up from then on:
    // the entry held may be gone.
    if (more_ && version_of(table_.ptr()) != version_)
        more_ = false;
    // Text against text only: comparing runs no code that could change the dict. Keys before
    // the day in text order are passed over; a key equal to the day is the entry a lookup
    // finds (keys are unique).
    if (PyUnicode_CheckExact(day)) {
        while (more_ && PyUnicode_CheckExact(key_)) {
            const int order = text_order(key_, day);
            if (order > 0)
                break;
            py::object found =
                order == 0 ? py::reinterpret_borrow<py::object>(value_) : py::object();
            more_ = PyDict_Next(table_.ptr(), &pos_, &key_, &value_);
            if (found)
                return found;
        }
    }
    Foreign f(own_code(table_) || own_code(day));
    return steal(PyObject_GetItem(table_.ptr(), day));
}

std::vector<double> ratios_by_day(py::handle self, const Refs &rows, bool *not_number) {
    py::object table = field(self, CVT_STR("market_ratio_dict"));
    const std::size_t n = rows.size();
    std::vector<double> out(n ? n - 1 : 0);
    DayWalk walk(table);
    for (std::size_t i = 1; i < n; ++i) {
        py::object r = walk[PyTuple_GET_ITEM(rows[i], 0)];
        if (!not_number) {
            out[i - 1] = to_double(r.ptr());
            continue;
        }
        double v;
        {
            Foreign f(own_code(r));
            v = PyFloat_AsDouble(r.ptr());
        }
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            *not_number = true;
        }
        out[i - 1] = v;
    }
    return out;
}

namespace {
bool tuple_pairs(PyObject *list);
// Per thread: a batch's reads are its own while another thread's batch waits on the GIL.
thread_local int batch_depth = 0;

// A list read at a count of foreign calls, by a read that ran no such code: only code run by
// such a call (or the caller's) can have changed it since, so while the count stays, the list
// held and of the same length holds the rows read.
struct Kept {
    py::object list; // the value list read (held: its address is not reused)
    Py_ssize_t size = 0;
    std::uint64_t epoch = 0;
    DayDataPtr data;
    // The list whose days modValueList found to be those of a load's benchmark, at that count.
    py::object matched_list;
    std::uint64_t matched_epoch = 0;
    AlignedPtr matched;
    py::object dict; // the ratio dict read, at this version
    std::uint64_t version = 0;
    std::shared_ptr<const std::vector<double>> ratios;
    bool not_number = false;
};
thread_local Kept *kept = nullptr;

struct Deferred {
    PyObject *memo = nullptr; // the batch's own memo (borrowed: the batch holds it)
    std::shared_ptr<const std::vector<double>> returns;
    Py_ssize_t position = 0; // where "RatioList" would have entered the memo
};
thread_local Deferred *deferred = nullptr;

bool same_rows(const Kept &k, PyObject *list) {
    return k.list.ptr() == list && k.epoch == foreign && PyList_CheckExact(list) &&
           PyList_GET_SIZE(list) == k.size;
}

} // namespace

bool pairs_list(py::handle value_list) {
    // A list the batch keeps was found to hold pairs when it was read, and still holds them.
    if (kept && kept->data && same_rows(*kept, value_list.ptr()))
        return true;
    return tuple_pairs(value_list.ptr());
}

namespace {
bool tuple_pairs(PyObject *list) {
    if (!PyList_CheckExact(list))
        return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *row = PyList_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 2)
            return false;
    }
    return true;
}
} // namespace

BatchScope::BatchScope() {
    if (batch_depth++ == 0)
        kept = new Kept();
}
BatchScope::~BatchScope() {
    if (--batch_depth == 0) {
        delete kept;
        kept = nullptr;
    }
}

const std::vector<double> &DayData::checked_returns() const {
    if (zero_at >= 0)
        zero_division();
    return returns;
}

namespace {
DayDataPtr with_returns(Rows rows, py::handle source) {
    auto data = std::make_shared<DayData>();
    data->source = py::reinterpret_borrow<py::object>(source);
    data->rows = std::move(rows);
    const std::size_t n = data->rows.size();
    data->returns.resize(n ? n - 1 : 0);
    // Only doubles here: nothing read from the list is used without the GIL.
    crunch(n, [&] {
        data->zero_at = cvc::perf::returns(data->rows.values.data(), n, data->returns.data());
    });
    return data;
}

void keep_data(py::handle value_list, DayDataPtr data, std::uint64_t epoch) {
    py::object matched = std::move(kept->matched_list);
    AlignedPtr aligned = std::move(kept->matched);
    const std::uint64_t matched_epoch = kept->matched_epoch;
    *kept = Kept();
    kept->list = py::reinterpret_borrow<py::object>(value_list);
    kept->size = static_cast<Py_ssize_t>(data->rows.size());
    kept->epoch = epoch;
    kept->data = std::move(data);
    kept->matched_list = std::move(matched);
    kept->matched_epoch = matched_epoch;
    kept->matched = std::move(aligned);
}
} // namespace

DayDataPtr day_data(py::handle value_list) {
    if (kept && same_rows(*kept, value_list.ptr()))
        return kept->data;
    // Counted before the read: a read that ran code of the caller (a value's conversion, a
    // row's unpacking) is not kept, as that code may have changed the list meanwhile.
    const std::uint64_t epoch = foreign;
    DayDataPtr data = with_returns(read_rows(value_list, true), value_list);
    if (kept && PyList_CheckExact(value_list.ptr()) && epoch == foreign)
        keep_data(value_list, data, epoch);
    return data;
}

bool in_batch() { return kept != nullptr; }

void keep_rows(py::handle value_list, Rows rows, std::uint64_t epoch) {
    if (kept && PyList_CheckExact(value_list.ptr()) &&
        rows.size() == static_cast<std::size_t>(PyList_GET_SIZE(value_list.ptr()))) {
        DayDataPtr data = with_returns(std::move(rows), value_list);
        keep_data(value_list, std::move(data), epoch);
    }
}

void keep_ratios(py::handle value_list, py::handle ratio_dict, std::uint64_t version,
                 std::vector<double> ratios, std::uint64_t epoch) {
    if (!kept || !kept->data || kept->list.ptr() != value_list.ptr() || kept->epoch != epoch ||
        ratios.size() + 1 != kept->data->rows.size())
        return;
    kept->dict = py::reinterpret_borrow<py::object>(ratio_dict);
    kept->version = version;
    kept->ratios = std::make_shared<const std::vector<double>>(std::move(ratios));
    kept->not_number = false;
}

const Refs &held_rows(const DayData &data, Refs &again) {
    if (data.rows.has_days())
        return data.rows.held;
    // Read without running code, so only another thread (while the GIL was let go) or code run
    // since can have changed the list. Its rows are taken only while they still hold the values
    // read: the days taken then go with the values the measures already hold.
    PyObject *list = data.source.ptr();
    const std::size_t n = data.rows.size();
    if (!PyList_CheckExact(list) || static_cast<std::size_t>(PyList_GET_SIZE(list)) != n)
        raise(PyExc_RuntimeError, "value_list changed size while it was measured");
    Refs rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 2)
            raise(PyExc_RuntimeError, "value_list changed while it was measured");
        // Bits compared: a NaN read is still the same NaN.
        PyObject *value = PyTuple_GET_ITEM(row, 1);
        const double then = data.rows.values[i];
        double now = 0;
        if (PyFloat_CheckExact(value))
            now = PyFloat_AS_DOUBLE(value);
        if (!PyFloat_CheckExact(value) || std::memcmp(&now, &then, sizeof now) != 0)
            raise(PyExc_RuntimeError, "value_list changed while it was measured");
        rows.push(row);
    }
    again = std::move(rows);
    return again;
}

std::shared_ptr<const std::vector<double>> day_ratios(py::handle self, const DayDataPtr &days,
                                                      bool *not_number) {
    py::object table = field(self, CVT_STR("market_ratio_dict"));
    const bool keep = kept && kept->data == days && PyDict_CheckExact(table.ptr());
    // A run on exactly the days of a load's benchmark takes the ratios the load kept.
    if (keep && kept->matched && kept->matched_list.ptr() == kept->list.ptr() &&
        kept->matched_epoch == foreign && kept->matched->dict.ptr() == table.ptr() &&
        kept->matched->version == version_of(table.ptr()) &&
        days->rows.size() == kept->matched->ratios.size() + 1) {
        if (not_number)
            *not_number = false;
        return std::shared_ptr<const std::vector<double>>(kept->matched, &kept->matched->ratios);
    }
    // A dict's version changes with every change of its content.
    const std::uint64_t version = keep ? version_of(table.ptr()) : 0;
    if (keep && kept->ratios && kept->dict.ptr() == table.ptr() && kept->version == version &&
        (not_number || !kept->not_number)) {
        if (not_number)
            *not_number = kept->not_number;
        return kept->ratios;
    }
    bool bad = false;
    Refs again;
    const Refs &rows = held_rows(*days, again);
    const std::uint64_t epoch = foreign;
    auto ratios = std::make_shared<std::vector<double>>(
        ratios_by_day(self, rows, not_number ? &bad : nullptr));
    if (not_number)
        *not_number = bad;
    // Ratios read while code of the caller ran (a ratio's conversion, a day's lookup) are
    // not kept.
    if (keep && epoch == foreign) {
        kept->dict = table;
        kept->version = version;
        kept->ratios = ratios;
        kept->not_number = bad;
    }
    return ratios;
}

namespace {
// What the loads of each living calculator kept, dropped with the calculator.
struct Loaded {
    py::object ref; // weak reference whose callback drops the entry
    std::vector<AlignedPtr> codes;
};
std::unordered_map<PyObject *, Loaded> &loaded() {
    static auto *table = new std::unordered_map<PyObject *, Loaded>();
    return *table;
}
} // namespace

void forget_aligned(py::handle self) {
    auto it = loaded().find(self.ptr());
    if (it != loaded().end())
        it->second.codes.clear();
}

void keep_aligned(py::handle self, py::handle ratio_dict, py::handle dates,
                  std::vector<double> ratios) {
    if (!PyDict_CheckExact(ratio_dict.ptr()) || !PyList_CheckExact(dates.ptr()))
        return;
    const Py_ssize_t n = PyList_GET_SIZE(dates.ptr());
    if (n == 0 || ratios.size() + 1 != static_cast<std::size_t>(n))
        return;
    // Strictly ascending texts: a run found on these very day objects needs no order check.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *day = PyList_GET_ITEM(dates.ptr(), i);
        if (!PyUnicode_CheckExact(day) ||
            (i && text_order(PyList_GET_ITEM(dates.ptr(), i - 1), day) >= 0))
            return;
    }
    auto a = std::make_shared<Aligned>();
    a->dict = py::reinterpret_borrow<py::object>(ratio_dict);
    a->version = version_of(ratio_dict.ptr());
    a->days = steal(PyList_AsTuple(dates.ptr()));
    a->ratios = std::move(ratios);
    auto &table = loaded();
    auto it = table.find(self.ptr());
    if (it == table.end()) {
        PyObject *key = self.ptr();
        py::cpp_function drop([key](py::handle) { loaded().erase(key); });
        PyObject *ref = PyWeakref_NewRef(self.ptr(), drop.ptr());
        if (!ref) {
            // A calculator that takes no weak reference measures on the fields alone.
            PyErr_Clear();
            return;
        }
        it = table.emplace(key, Loaded{steal(ref), {}}).first;
    }
    it->second.codes.push_back(std::move(a));
}

AlignedPtr aligned_for(py::handle self, py::handle ratio_dict) {
    auto it = loaded().find(self.ptr());
    if (it == loaded().end() || !PyDict_CheckExact(ratio_dict.ptr()))
        return nullptr;
    for (const AlignedPtr &a : it->second.codes)
        if (a->dict.ptr() == ratio_dict.ptr() && a->version == version_of(ratio_dict.ptr()))
            return a;
    return nullptr;
}

bool same_day_objects(const Aligned &a, py::handle dates) {
    if (!PyList_CheckExact(dates.ptr()) ||
        PyList_GET_SIZE(dates.ptr()) != PyTuple_GET_SIZE(a.days.ptr()))
        return false;
    PyObject **now = reinterpret_cast<PyListObject *>(dates.ptr())->ob_item;
    PyObject **then = reinterpret_cast<PyTupleObject *>(a.days.ptr())->ob_item;
    return std::equal(now, now + PyList_GET_SIZE(dates.ptr()), then);
}

void note_matched(py::handle value_list, const AlignedPtr &a, std::uint64_t epoch) {
    if (!kept)
        return;
    kept->matched_list = py::reinterpret_borrow<py::object>(value_list);
    kept->matched_epoch = epoch;
    kept->matched = a;
}

DeferredSeries::DeferredSeries(py::handle memo, bool enabled) {
    if (enabled && PyDict_CheckExact(memo.ptr())) {
        outer_ = deferred;
        deferred = new Deferred();
        deferred->memo = memo.ptr();
        pushed_ = true;
    }
}

DeferredSeries::~DeferredSeries() {
    if (pushed_) {
        delete deferred;
        deferred = static_cast<Deferred *>(outer_);
    }
}

std::shared_ptr<const std::vector<double>> deferred_returns(py::handle self,
                                                             py::handle value_list,
                                                             py::handle memo) {
    Deferred *d = deferred;
    if (!d || d->memo != memo.ptr())
        return nullptr;
    if (d->returns)
        return d->returns; // a memo answers the same series whatever the list
    if (has(memo, CVT_STR("RatioList")) || !own(self, CVT_STR("getShouyiList")) ||
        !pairs_list(value_list))
        return nullptr;
    DayDataPtr days = day_data(value_list);
    if (days->zero_at >= 0)
        return nullptr;
    d->returns = std::shared_ptr<const std::vector<double>>(days, &days->returns);
    d->position = PyDict_GET_SIZE(memo.ptr());
    return d->returns;
}

void settle(py::handle memo) {
    Deferred *d = deferred;
    if (!d || d->memo != memo.ptr() || !d->returns)
        return;
    std::shared_ptr<const std::vector<double>> returns = std::move(d->returns);
    py::object series = host_list(returns->data(), returns->size());
    // Entries that came after it are put back behind it, so the memo's order is the order
    // in which the values would have entered it.
    py::list items = steal(PyDict_Items(memo.ptr()));
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    const Py_ssize_t at = d->position < n ? d->position : n;
    for (Py_ssize_t i = at; i < n; ++i)
        if (PyDict_DelItem(memo.ptr(), PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0)) < 0)
            throw py::error_already_set();
    put(memo, CVT_STR("RatioList"), series);
    for (Py_ssize_t i = at; i < n; ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        if (PyDict_SetItem(memo.ptr(), PyTuple_GET_ITEM(kv, 0), PyTuple_GET_ITEM(kv, 1)) < 0)
            throw py::error_already_set();
    }
}

std::vector<double> daily_returns(const std::vector<double> &values) {
    const std::size_t n = values.size();
    std::vector<double> out(n ? n - 1 : 0);
    std::ptrdiff_t zero = -1;
    crunch(n, [&] { zero = cvc::perf::returns(values.data(), n, out.data()); });
    if (zero >= 0)
        zero_division();
    return out;
}

py::object format(const char *text, py::handle value) {
    Foreign f(own_code(value));
    return steal(PyUnicode_Format(py::str(text).ptr(), py::make_tuple(value).ptr()));
}

py::object annualise(py::handle base, py::handle days) {
    Foreign f(own_code(base) || own_code(days));
    py::object exponent = steal(PyNumber_TrueDivide(py::float_(250.0).ptr(), days.ptr()));
    py::object power = steal(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
    // A total loss beyond everything has no real annual rate.
    if (PyComplex_Check(power.ptr()))
        return host(std::numeric_limits<double>::quiet_NaN());
    return steal(PyNumber_Subtract(power.ptr(), py::int_(1).ptr()));
}

} // namespace pm
