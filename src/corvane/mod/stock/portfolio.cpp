// The strategy's money over its accounts in fund units, its persisted state, and the merged
// view of all accounts' positions.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvt/imports.hpp"
#include "cvt/instance.hpp"
#include "cvt/model_state.hpp"

namespace py = pybind11;

namespace {

using cvt::global;
using cvt::steal;

using cvt::get_attr;
using cvt::current_env;
using cvt::set_attr;

// A thin wrapper over the host's number protocol, so the arithmetic below keeps whatever Python
// semantics the operands' types define. For example, true division of two ints gives a float, and
// Decimal values stay Decimal.
py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// Every accounts reader goes through this attribute. Portfolio and MixedPositions both set it in
// their __init__ to the mapping they were given.
py::object accounts_of(py::handle self) { return get_attr(self, CVT_STR("_accounts")); }

// The mapping's values() is called on each use, so each caller sees the accounts as they are at
// that moment.
py::object account_values(py::handle self) {
    return get_attr(accounts_of(self), CVT_STR("values"))();
}

// The host's sum of one attribute over the accounts, in their order, from the integer 0.
py::object sum_of(py::handle self, py::handle name) {
    // Example: two accounts whose attribute is 100 and 50 give 0 + 100 + 50 = 150. With no
    // accounts, the int 0 comes back.
    py::object total = py::int_(0);
    for (py::handle account : account_values(self))
        total = add(total, get_attr(account, name));
    return total;
}

// Reads, for example, DEFAULT_ACCOUNT_TYPE.STOCK and returns its `name`, which is the key the
// account properties below pass to accounts.get.
py::object account_key(const char *member) {
    return get_attr(get_attr(global(CVT_STR("DEFAULT_ACCOUNT_TYPE")), py::str(member)),
                   CVT_STR("name"));
}

// ---- the merged positions view ----

py::object positions_of(py::handle account) { return get_attr(account, CVT_STR("positions")); }

// Every account's position keys go into one list, so an id held by two accounts appears twice. The
// list is then sorted in place. Ids that cannot be ordered against each other make the sort raise,
// and the error propagates.
py::list sorted_ids(py::handle self) {
    py::list ids;
    for (py::handle account : account_values(self))
        for (py::handle key : get_attr(positions_of(account), CVT_STR("keys"))())
            ids.append(key);
    if (PyList_Sort(ids.ptr()) < 0)
        throw py::error_already_set();
    return ids;
}

// The accounts' positions merged by `merge_dicts`, one entry per id.
py::object merged_positions(py::handle self) {
    // Builds one items() view per account, in account order. The views are passed to merge_dicts
    // as positional arguments, with an empty keyword dict.
    py::list views;
    for (py::handle account : account_values(self))
        views.append(get_attr(positions_of(account), CVT_STR("items"))());
    return cvt::call(global(CVT_STR("merge_dicts")), py::tuple(views), py::dict());
}

// Lazily walks the merged mapping in id order; `pick` turns (id, mapping) into the item.
py::object merged_walk(py::object self, std::function<py::object(py::object, py::handle)> pick) {
    // This holder is shared by both callbacks. The first fills it when the walk starts, and the
    // second reads ids from that same merged mapping, so one merge serves the whole walk instead
    // of one merge per id.
    auto merged = std::make_shared<py::object>();
    return cvt::lazy_iterator(
        [self, merged]() {
            *merged = merged_positions(self);
            // The merged keys are copied into a list before sorting, because a keys view cannot be
            // sorted in place.
            py::list ids = steal(PySequence_List(get_attr(*merged, CVT_STR("keys"))().ptr()));
            if (PyList_Sort(ids.ptr()) < 0)
                throw py::error_already_set();
            return py::object(ids);
        },
        [merged, pick](py::object id) { return pick(id, *merged); });
}

// MixedPositions subclasses dict but keeps its own dict part empty. Every subscript therefore
// misses and reaches __missing__, which asks the owning account.
void define_mixed_positions(py::module_ &m) {
    cvt::ClassBuilder cls(m, "MixedPositions",
                          py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))));
    cls.def(
        "__init__",
        [](py::object self, py::object accounts) {
            // Runs dict's own initializer with no arguments, leaving the dict part empty. If it
            // fails, the error is raised before _accounts is set.
            if (PyDict_Type.tp_init(self.ptr(), py::tuple().ptr(), nullptr) < 0)
                throw py::error_already_set();
            set_attr(self, CVT_STR("_accounts"), accounts);
        },
        py::arg("self"), py::arg("accounts"));
    cls.def(
        "__missing__",
        [](py::object self, py::object key) -> py::object {
            // The environment decides which account type an id belongs to. The accounts are
            // scanned for a key equal to that type, and the id is then read from that account's
            // positions. An id whose type matches no account gives None instead of raising
            // KeyError.
            py::object account_type = get_attr(current_env(), CVT_STR("get_account_type"))(key);
            py::object accounts = accounts_of(self);
            for (py::handle name : accounts)
                if (cvt::compare(name, account_type, Py_EQ))
                    return py::object(positions_of(py::object(accounts[name]))[key]);
            return py::none();
        },
        py::arg("self"), py::arg("key"));
    cls.def(
        "__contains__",
        [](py::object self, py::object item) { return cvt::contains(sorted_ids(self), item); },
        py::arg("self"), py::arg("item"));
    cls.def(
        "__repr__", [](py::object self) { return py::repr(sorted_ids(self)); }, py::arg("self"));
    // Sums the accounts' position counts; for example, 3 stock and 2 future positions give 5. This
    // equals the length of keys(), which keeps an id once per account that holds it.
    cls.def(
        "__len__",
        [](py::object self) {
            py::object total = py::int_(0);
            for (py::handle account : account_values(self))
                total = add(total, py::int_(py::len(positions_of(account))));
            return total;
        },
        py::arg("self"));
    cls.def(
        "__iter__",
        [](py::object self) {
            // The id list is made when the iteration starts, and each id is yielded unchanged, in
            // sorted order.
            return cvt::lazy_iterator([self]() { return py::object(sorted_ids(self)); },
                                      [](py::object id) { return id; });
        },
        py::arg("self"));
    cls.def(
        "items",
        [](py::object self) {
            // Each item is the pair (id, merged[id]), taken from the single merged mapping the
            // walk built.
            return merged_walk(self, [](py::object id, py::handle merged) {
                return py::object(py::make_tuple(id, py::object(merged[id])));
            });
        },
        py::arg("self"));
    cls.def("keys", [](py::object self) { return sorted_ids(self); }, py::arg("self"));
    // A held id is found by get and values as by subscript and items.
    cls.def(
        "get",
        [](py::object self, py::object key, py::object default_) -> py::object {
            // The default comes back only when no account lists the key. Otherwise the subscript
            // goes through __missing__ exactly as self[key] does, and can still give None when the
            // id's account type has no account.
            if (!cvt::contains(sorted_ids(self), key))
                return default_;
            return steal(PyObject_GetItem(self.ptr(), key.ptr()));
        },
        py::arg("self"), py::arg("key"), py::arg("default") = py::none());
    cls.def(
        "values",
        [](py::object self) {
            // Works like items but yields only merged[id] for each sorted id.
            return merged_walk(
                self, [](py::object id, py::handle merged) { return py::object(merged[id]); });
        },
        py::arg("self"));
    cls.finish();
}

// ---- the state ----

// A stored state is jsonpickle's JSON. It is parsed by json and decoded here by what a state
// may hold, never by the constructor it names: JSON values, lists, dicts, tuples, sets and
// frozensets, members of the engine's enumerations (looked up by name, never made or given
// attributes), dates, times, time spans and zones, Timestamps, Decimals, and numpy scalars of
// numeric and boolean dtypes read from exactly their item size. So a state cannot run code,
// change shared objects or make the decoder allocate more than the text it reads.

[[noreturn]] void refuse(py::handle why) {
    // Every refusal is a ValueError whose message begins "portfolio state refused:". A rejected
    // state is thus told apart by type from other failures, which propagate as they are.
    cvt::raise(PyExc_ValueError, py::str("portfolio state refused: {}").format(why));
}

[[noreturn]] void refuse_name(py::handle name) {
    // The name is shown by repr, quotes included. For example, a "py/repr" tag gives "it names
    // 'py/repr', which a state may not hold".
    refuse(py::str("it names {}, which a state may not hold").format(py::repr(name)));
}

[[noreturn]] void refuse_entry(const char *kind, py::handle node) {
    // The repr is cut to its first 200 characters plus "...", so a huge malformed entry cannot
    // make a huge message. A 500-character repr shows as 203 characters.
    py::str text = py::repr(node);
    if (py::len(text) > 200)
        text = py::str(text[py::slice(0, 200, 1)]) + py::str("...");
    refuse(py::str("a malformed {} entry {}").format(kind, text));
}

// The kind selects which check reduced(), scalar() or date_object() applies once a name has
// matched an entry of the tables below.
enum class Kind { Member, Timedelta, Timezone, Decimal, Frozenset, Dtype, Scalar, Timestamp,
                  UtcZone, NamedZone, ZoneInfo, Date, DateTime, Time };

// One table entry. `name` is compared with the text in the state, and `module` and `attr` say what
// to import on a match. For the pytz entries, these differ from the written name.
struct Known {
    const char *name; // as jsonpickle writes it
    const char *module;
    const char *attr;
    Kind kind;
};

// What the "py/type" of a reduction may name.
constexpr Known known_types[] = {
    {"zmquant.const.SIDE", "zmquant.const", "SIDE", Kind::Member},
    {"zmquant.const.POSITION_EFFECT", "zmquant.const", "POSITION_EFFECT", Kind::Member},
    {"zmquant.const.ORDER_STATUS", "zmquant.const", "ORDER_STATUS", Kind::Member},
    {"zmquant.const.ORDER_TYPE", "zmquant.const", "ORDER_TYPE", Kind::Member},
    {"zmquant.const.DEFAULT_ACCOUNT_TYPE", "zmquant.const", "DEFAULT_ACCOUNT_TYPE", Kind::Member},
    {"corvane.mod.stock.utils.const.POSITION_EFFECT", "corvane.mod.stock.utils.const",
     "POSITION_EFFECT", Kind::Member},
    {"datetime.timedelta", "datetime", "timedelta", Kind::Timedelta},
    {"datetime.timezone", "datetime", "timezone", Kind::Timezone},
    {"decimal.Decimal", "decimal", "Decimal", Kind::Decimal},
    {"builtins.frozenset", "builtins", "frozenset", Kind::Frozenset},
    {"numpy.dtype", "numpy", "dtype", Kind::Dtype},
};

// What the "py/function" of a reduction may name.
constexpr Known known_functions[] = {
    {"numpy.core.multiarray.scalar", "numpy.core.multiarray", "scalar", Kind::Scalar},
    {"pandas._libs.tslibs.timestamps._unpickle_timestamp", "pandas._libs.tslibs.timestamps",
     "_unpickle_timestamp", Kind::Timestamp},
    {"pytz._UTC", "pytz", "utc", Kind::UtcZone},
    {"pytz._p", "pytz", "timezone", Kind::NamedZone},
    {"zoneinfo.ZoneInfo._unpickle", "zoneinfo", "ZoneInfo", Kind::ZoneInfo},
};

// What "py/object" may name: the date and time classes, in the form of jsonpickle's handler.
constexpr Known known_objects[] = {
    {"datetime.date", "datetime", "date", Kind::Date},
    {"datetime.datetime", "datetime", "datetime", Kind::DateTime},
    {"datetime.time", "datetime", "time", Kind::Time},
};

// `text` is a str equal to `ascii`. Compared by code points: a str may hold lone surrogates,
// which no conversion to UTF-8 accepts.
bool is_ascii_text(py::handle text, const char *ascii) {
    // A value that is not a str gives false rather than an error, so a number or dict where a name
    // belongs matches nothing.
    return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), ascii) == 0;
}

// Scans the table in order and returns the first match. A name that is not a str gives nullptr,
// which callers turn into refuse_name.
template <std::size_t N> const Known *find_known(const Known (&table)[N], py::handle name) {
    if (!PyUnicode_Check(name.ptr()))
        return nullptr;
    for (const Known &k : table)
        if (is_ascii_text(name, k.name))
            return &k;
    return nullptr;
}

py::object known_object(const Known &k) {
    // The import happens at each use, not at module load, so a named module is imported only when
    // a state actually names it.
    return cvt::import_from(py::str(k.module), py::str(k.attr));
}

// Numeric and boolean dtype codes as numpy pickles them.
constexpr const char *scalar_codes[] = {"b1", "i1", "i2", "i4", "i8",  "u1",  "u2", "u4",
                                        "u8", "f2", "f4", "f8", "f16", "c8", "c16", "c32"};

// These checks accept exact types only. A bool is not an exact int and a str subclass is not text,
// so only values json.loads itself makes pass.
bool is_exact_int(py::handle v) { return PyLong_CheckExact(v.ptr()); }
bool is_text(py::handle v) { return PyUnicode_CheckExact(v.ptr()); }

// The dict's keys are exactly `keys`.
bool has_keys(py::handle node, std::initializer_list<const char *> keys) {
    // The node must be an exact dict whose size equals the key count and which holds each key;
    // together these mean no other keys. For example, {"py/tuple": [...], "x": 1} fails for
    // {"py/tuple"} because its size is 2.
    if (!PyDict_CheckExact(node.ptr()) || PyDict_GET_SIZE(node.ptr()) != (Py_ssize_t)keys.size())
        return false;
    for (const char *key : keys)
        if (!PyDict_GetItemString(node.ptr(), key))
            return false;
    return true;
}

// isinstance(v, module.name)
bool is_a(py::handle v, const char *module, const char *name) {
    py::object type = cvt::import_from(py::str(module), py::str(name));
    // Only a result of 1 counts as an instance.
    return PyObject_IsInstance(v.ptr(), type.ptr()) == 1;
}

py::handle item_of(py::handle dict, const char *key) {
    // Returns a borrowed handle, null when the key is absent. Callers either test it or have
    // already checked the key with has_keys.
    return py::handle(PyDict_GetItemString(dict.ptr(), key));
}

// Base64 as jsonpickle writes it (standard alphabet, padded), of exactly `size` bytes.
py::bytes payload(py::handle text, Py_ssize_t size, const char *kind, py::handle node) {
    if (!is_text(text))
        refuse_entry(kind, node);
    py::object decoded;
    try {
        // strict_mode makes a2b_base64 reject characters outside the alphabet and bad padding with
        // binascii.Error, a ValueError subclass, which becomes a refusal here. Any other error
        // propagates.
        decoded = cvt::import_from(CVT_STR("binascii"), CVT_STR("a2b_base64"))(
            text, py::arg("strict_mode") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError))
            throw;
        refuse_entry(kind, node);
    }
    // The decoded length must be exactly `size`. For example, a date needs 4 bytes, and a 5-byte
    // payload refuses.
    if (PyBytes_GET_SIZE(decoded.ptr()) != size)
        refuse_entry(kind, node);
    return decoded;
}

// Decodes one state. Object references ("py/id") count as jsonpickle counts them: one slot per
// list, dict and object, in document order; a slot is empty while its object is being read.
class StateDecoder {
  public:
    py::object decode(py::handle node, int depth = 0) {
        // Depth grows by one per nested list, dict or tagged entry. A state nested more than 1000
        // levels refuses before the recursion goes any deeper.
        if (depth > 1000)
            refuse(py::str("a structure nested too deep"));
        if (PyList_CheckExact(node.ptr())) {
            py::list out;
            // The slot is taken before the items are read, so a list gets a lower reference number
            // than anything inside it. Because the list object already fills the slot, a reference
            // to it from within resolves to that same list.
            slots_.push_back(out);
            for (py::handle item : node)
                out.append(decode(item, depth + 1));
            return std::move(out);
        }
        if (PyDict_CheckExact(node.ptr()))
            return decode_dict(node, depth);
        // Only JSON's own scalar types pass through unchanged. PyBool_Check is tested separately
        // because a bool is not an exact int. Anything else refuses.
        if (PyUnicode_CheckExact(node.ptr()) || PyLong_CheckExact(node.ptr()) ||
            PyFloat_CheckExact(node.ptr()) || PyBool_Check(node.ptr()) || node.is_none())
            return py::reinterpret_borrow<py::object>(node);
        refuse_entry("value", node);
    }

  private:
    // Index i holds the i-th list, dict or tagged object read. A tagged object's slot stays an
    // empty object until that object is built, so a reference to it meanwhile refuses.
    std::vector<py::object> slots_;
    // How many sets and frozensets enclose what is being read: their items are hashed and
    // compared when the set is made.
    int in_set_ = 0;

    // Counts one more enclosing set while it lives, when `on`.
    struct InSet {
        int &count;
        const bool on;
        // `on` adds 0 or 1, so a scope that is not a set leaves the count as it was. The
        // destructor undoes exactly that on every exit, including refusals thrown from inside.
        InSet(int &c, bool o) : count(c), on(o) { count += on; }
        ~InSet() { count -= on; }
    };

    std::size_t open_slot() {
        // Reserves the reference number before the object's parts are read, in the order
        // jsonpickle numbers them. The slot is left empty so that a reference back to the object
        // from inside refuses.
        slots_.emplace_back();
        return slots_.size() - 1;
    }

    py::object decode_dict(py::handle node, int depth) {
        // jsonpickle reads the first of its tags that the dict holds, in this order.
        static constexpr const char *tags[] = {
            "py/tuple",  "py/set",    "py/b64",    "py/b85",      "py/id",     "py/iterator",
            "py/object", "py/type",   "py/reduce", "py/function", "py/mod",    "py/repr"};
        // Only the first tag present is acted on, since every branch below either returns or
        // throws. A dict with none of the tags falls through to the plain-dict case.
        for (const char *tag : tags) {
            py::handle value = item_of(node, tag);
            if (!value)
                continue;
            const std::string t = tag;
            if (t == "py/tuple" || t == "py/set") {
                // `tag + 3` skips "py/", so the message says "tuple" or "set".
                if (!has_keys(node, {tag}) || !PyList_CheckExact(value.ptr()))
                    refuse_entry(tag + 3, node);
                py::list items;
                {
                    // A set adds one to the count while its items are read. A tuple adds nothing
                    // but keeps any count left by an enclosing set.
                    InSet hashed(in_set_, t == "py/set");
                    for (py::handle item : value)
                        items.append(decode(item, depth + 1));
                }
                // Tuples and sets take no reference slot, so they do not shift the numbering of
                // what follows.
                if (t == "py/tuple")
                    return py::tuple(items);
                return make_set(items, PySet_New, node);
            }
            if (t == "py/id") {
                if (!has_keys(node, {tag}) || !is_exact_int(value))
                    refuse_entry("reference", node);
                // An int too large for long long yields -1 with an overflow error set. The index <
                // 0 test catches it, and PyErr_Clear discards that error before the refusal.
                const long long index = PyLong_AsLongLong(value.ptr());
                if (index < 0 || (std::size_t)index >= slots_.size() || !slots_[index]) {
                    PyErr_Clear();
                    refuse(py::str("a reference to no value read before: {}").format(value));
                }
                // Frozensets shared inside sets let a short state make two equal sets whose
                // comparison walks every path through them: exponential time. jsonpickle
                // writes such a reference only for a frozenset met before inside a set or
                // frozenset, which no account state holds.
                if (in_set_ && PyFrozenSet_Check(slots_[index].ptr()))
                    refuse(py::str("a set holding a frozenset by reference: {}").format(value));
                // The very object stored in the slot is returned, so two references share one
                // value as they did when the state was written.
                return slots_[index];
            }
            if (t == "py/object")
                return date_object(node, value, depth);
            if (t == "py/reduce")
                return reduction(node, value, depth);
            // A bare type or function is never a value of the state; only reductions and date
            // objects may call what they name.
            if (t == "py/type" || t == "py/function")
                refuse_name(value);
            // Every other tag present (b64, b85, iterator, mod, repr) is refused by the tag's own
            // name.
            refuse_name(py::str(tag));
        }
        py::dict out;
        // A dict takes its slot before its values are read, just as a list does.
        slots_.push_back(out);
        for (auto item : py::reinterpret_borrow<py::dict>(node)) {
            py::handle key = item.first;
            // jsonpickle leaves such keys as text; what they hold must still be sound.
            if (PyUnicode_Check(key.ptr()) &&
                PyUnicode_Tailmatch(key.ptr(), CVT_STR("json://").ptr(), 0, 7, -1) == 1)
                StateDecoder().decode(key_value(key), depth + 1);
            out[key] = decode(item.second, depth + 1);
        }
        return std::move(out);
    }

    // The JSON after "json://" in a key.
    static py::object key_value(py::handle key) {
        py::object text = steal(PyUnicode_Substring(key.ptr(), 7, PyUnicode_GET_LENGTH(key.ptr())));
        PyObject *value =
            PyObject_CallOneArg(cvt::lookup(CVT_STR("json"), CVT_STR("loads")).ptr(), text.ptr());
        if (value)
            return steal(value);
        // Not JSON, a number past the host's digit limit, or nested past its recursion limit.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_RecursionError))
            throw py::error_already_set();
        PyErr_Clear();
        // Cut to 200 characters plus "...", as refuse_entry does.
        py::str shown = py::repr(key);
        if (py::len(shown) > 200)
            shown = py::str(shown[py::slice(0, 200, 1)]) + py::str("...");
        refuse(py::str("a key {} that is not JSON").format(shown));
    }

    // A set or frozenset of the items; items that cannot be hashed or compared refuse it.
    static py::object make_set(py::handle items, PyObject *(*make)(PyObject *), py::handle node) {
        // `make` is PySet_New or PyFrozenSet_New. Building the set hashes and compares items, so
        // an unhashable item, such as a list, raises TypeError and becomes a refusal. Any other
        // error type propagates unchanged.
        PyObject *set = make(items.ptr());
        if (set)
            return steal(set);
        for (PyObject *refused : {PyExc_TypeError, PyExc_ValueError, PyExc_ArithmeticError})
            if (PyErr_ExceptionMatches(refused)) {
                PyErr_Clear();
                refuse_entry("set", node);
            }
        throw py::error_already_set();
    }

    // {"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.date"}, [b64, tz?]]}
    py::object date_object(py::handle node, py::handle name, int depth) {
        // The name must be one of the three date classes; this is checked before any slot is
        // opened.
        const Known *known = find_known(known_objects, name);
        if (!known)
            refuse_name(name);
        // The slot is taken before the parts are read, so a tzinfo decoded below gets the next
        // number. A refusal throws out of the whole decode, so the empty slot is never read.
        const std::size_t slot = open_slot();
        py::handle reduce = item_of(node, "__reduce__");
        if (!has_keys(node, {"py/object", "__reduce__"}) || !PyList_CheckExact(reduce.ptr()) ||
            PyList_GET_SIZE(reduce.ptr()) != 2)
            refuse_entry("date", node);
        py::handle type = PyList_GET_ITEM(reduce.ptr(), 0);
        py::handle args = PyList_GET_ITEM(reduce.ptr(), 1);
        // The inner py/type must equal the py/object name, so the reduction cannot call a
        // different class than the one named.
        if (!has_keys(type, {"py/type"}) || !cvt::compare(item_of(type, "py/type"), name, Py_EQ) ||
            !PyList_CheckExact(args.ptr()))
            refuse_entry("date", node);
        const Py_ssize_t nargs = PyList_GET_SIZE(args.ptr());
        // The payload sizes by kind are 4 bytes for a date, 10 for a datetime and 6 for a time.
        const Py_ssize_t size =
            known->kind == Kind::Date ? 4 : known->kind == Kind::DateTime ? 10 : 6;
        // A date takes only its payload, while a datetime or time may add one tzinfo. For example,
        // a date with [payload, zone] has nargs 2 > 1 and refuses.
        if (nargs < 1 || nargs > (known->kind == Kind::Date ? 1 : 2))
            refuse_entry("date", node);
        py::tuple params(nargs);
        params[0] = payload(PyList_GET_ITEM(args.ptr(), 0), size, "date", node);
        if (nargs == 2) {
            // The zone is decoded like any value, typically from a pytz or zoneinfo reduction, and
            // must come out a tzinfo instance.
            py::object zone = decode(PyList_GET_ITEM(args.ptr(), 1), depth + 1);
            if (!is_a(zone, "datetime", "tzinfo"))
                refuse_entry("date", node);
            params[1] = zone;
        }
        // The pickled form checks little; replace() checks every field.
        py::object made = construct(known_object(*known), params, "date", node);
        // replace() with no arguments builds a copy through the checked constructor. Out-of-range
        // fields raise ValueError there, which construct turns into a refusal.
        py::object value = construct(get_attr(made, CVT_STR("replace")), py::tuple(), "date", node);
        slots_[slot] = value;
        return value;
    }

    // {"py/reduce": [{"py/type" or "py/function": name}, {"py/tuple": args}, state?]}
    py::object reduction(py::handle node, py::handle parts, int depth) {
        // A reduction has two or three parts, the third being state; reduced() accepts the third
        // only for a numpy dtype.
        if (!has_keys(node, {"py/reduce"}) || !PyList_CheckExact(parts.ptr()) ||
            PyList_GET_SIZE(parts.ptr()) < 2 || PyList_GET_SIZE(parts.ptr()) > 3)
            refuse_entry("reduce", node);
        py::handle callee = PyList_GET_ITEM(parts.ptr(), 0);
        const Known *known = nullptr;
        // The callee must be a dict holding exactly one key, py/type or py/function, and each is
        // looked up in its own table. A function name written under py/type therefore matches
        // nothing.
        if (has_keys(callee, {"py/type"}))
            known = find_known(known_types, item_of(callee, "py/type"));
        else if (has_keys(callee, {"py/function"}))
            known = find_known(known_functions, item_of(callee, "py/function"));
        else
            refuse_entry("reduce", node);
        if (!known)
            refuse_name(item_of(callee, has_keys(callee, {"py/type"}) ? "py/type" : "py/function"));
        const std::size_t slot = open_slot();
        // A numpy scalar has its own argument shape, so it skips the generic path.
        py::object value = known->kind == Kind::Scalar ? scalar(*known, node, parts, depth)
                                                       : reduced(*known, node, parts, depth);
        slots_[slot] = value;
        return value;
    }

    // numpy's scalar(dtype, bytes), the bytes exactly the dtype's item size.
    py::object scalar(const Known &known, py::handle node, py::handle parts, int depth) {
        py::handle args = PyList_GET_ITEM(parts.ptr(), 1);
        // A scalar reduction carries no state part, and its arguments must be a written tuple.
        if (PyList_GET_SIZE(parts.ptr()) != 2 || !has_keys(args, {"py/tuple"}))
            refuse_entry("numpy scalar", node);
        py::handle items = item_of(args, "py/tuple");
        // The tuple must be (dtype, {"py/b64": text}), with the payload written in place.
        if (!PyList_CheckExact(items.ptr()) || PyList_GET_SIZE(items.ptr()) != 2 ||
            !has_keys(PyList_GET_ITEM(items.ptr(), 1), {"py/b64"}))
            refuse_entry("numpy scalar", node);
        // The dtype is decoded first, keeping slot order, and must come out a numpy.dtype,
        // normally from the Dtype reduction below.
        py::object dtype = decode(PyList_GET_ITEM(items.ptr(), 0), depth + 1);
        py::object dtype_type = cvt::import_from(CVT_STR("numpy"), CVT_STR("dtype"));
        if (!PyObject_IsInstance(dtype.ptr(), dtype_type.ptr()))
            refuse_entry("numpy scalar", node);
        // The item size fixes the payload length. For example, "<f8" has itemsize 8, so the base64
        // must decode to exactly 8 bytes.
        const Py_ssize_t size = cvt::get_attr(dtype, CVT_STR("itemsize")).cast<Py_ssize_t>();
        py::bytes data =
            payload(item_of(PyList_GET_ITEM(items.ptr(), 1), "py/b64"), size, "numpy scalar", node);
        return known_object(known)(dtype, data);
    }

    py::object reduced(const Known &known, py::handle node, py::handle parts, int depth) {
        py::handle args_node = PyList_GET_ITEM(parts.ptr(), 1);
        if (!has_keys(args_node, {"py/tuple"}))
            refuse_entry("reduce", node);
        const bool with_state = PyList_GET_SIZE(parts.ptr()) == 3;
        // Only a dtype entry carries a third part, and a dtype entry must carry one.
        if (with_state != (known.kind == Kind::Dtype))
            refuse_entry("reduce", node);
        py::tuple args;
        {
            // A frozenset's items count as hashed while its arguments are decoded, so a reference
            // to a frozenset inside it refuses.
            InSet hashed(in_set_, known.kind == Kind::Frozenset);
            args = decode(args_node, depth + 1);
        }
        // The state is decoded after the arguments, in document order, keeping slot numbers in
        // step with jsonpickle's.
        py::object state = with_state ? decode(PyList_GET_ITEM(parts.ptr(), 2), depth + 1)
                                      : py::object(py::none());
        const Py_ssize_t n = py::len(args);
        auto arg = [&](Py_ssize_t i) { return py::handle(PyTuple_GET_ITEM(args.ptr(), i)); };
        py::object found = known_object(known);
        bool sound = false;
        switch (known.kind) {
        case Kind::Member: {
            // By name among the members: an enumeration is never called.
            if (n != 1 || !is_text(arg(0)))
                break;
            // A name missing from __members__ refuses, with the enumeration and name in the
            // message.
            py::object member = cvt::or_missing(
                PyObject_GetItem(cvt::get_attr(found, CVT_STR("__members__")).ptr(), arg(0).ptr()),
                PyExc_KeyError);
            if (!member)
                refuse(py::str("{}.{} has no member {}")
                           .format(py::str(known.module), py::str(known.attr), py::repr(arg(0))));
            return member;
        }
        case Kind::Timedelta:
            // A timedelta takes three exact ints, read as days, seconds and microseconds. A value
            // the constructor rejects as out of range refuses through construct.
            sound = n == 3 && is_exact_int(arg(0)) && is_exact_int(arg(1)) && is_exact_int(arg(2));
            break;
        case Kind::Timezone:
            // This is timezone(offset) or timezone(offset, name), where the offset must already be
            // a decoded timedelta.
            sound = (n == 1 || (n == 2 && is_text(arg(1)))) &&
                    is_a(arg(0), "datetime", "timedelta");
            break;
        case Kind::Decimal:
            // Decimal is built from text only. Invalid text raises InvalidOperation, an
            // ArithmeticError, which construct refuses.
            sound = n == 1 && is_text(arg(0));
            break;
        case Kind::Frozenset: {
            // Its list written in place: a reference to a list read before would let a short
            // state build many large sets.
            py::handle written = item_of(args_node, "py/tuple");
            // Both the decoded argument and the first written element must be lists. The second
            // test rejects a py/id standing where the list belongs.
            if (n != 1 || !PyList_CheckExact(arg(0).ptr()) ||
                !PyList_CheckExact(PyList_GET_ITEM(written.ptr(), 0)))
                break;
            return make_set(arg(0), PyFrozenSet_New, node);
        }
        case Kind::Dtype:
            return dtype_of(found, args, state, node);
        case Kind::Timestamp: {
            // Resolutions of seconds to nanoseconds, as pandas keeps them.
            const long reso = n == 4 && is_exact_int(arg(3)) ? PyLong_AsLong(arg(3).ptr()) : 0;
            // On overflow, PyLong_AsLong sets an error and returns -1. The error is cleared here,
            // and -1 falls outside 7..10, so the entry refuses.
            PyErr_Clear();
            // The arguments are (value, None, tzinfo or None, resolution). For example, a
            // resolution of 10 passes and 11 refuses.
            sound = n == 4 && is_exact_int(arg(0)) && arg(1).is_none() &&
                    (arg(2).is_none() || is_a(arg(2), "datetime", "tzinfo")) && reso >= 7 &&
                    reso <= 10;
            break;
        }
        case Kind::UtcZone:
            if (n != 0)
                break;
            // pytz's utc object is returned itself, with nothing called.
            return found;
        case Kind::NamedZone:
            return named_zone(found, args, node);
        case Kind::ZoneInfo:
            // The zone by its key; whether it came from the cache does not matter.
            if (n != 2 || !is_text(arg(0)) || !is_exact_int(arg(1)))
                break;
            // Only the key is passed, so the zone comes from ZoneInfo(key). An unknown key raises
            // ZoneInfoNotFoundError, a KeyError, which becomes a refusal.
            return construct(found, py::make_tuple(arg(0)), "time zone", node);
        default:
            break;
        }
        if (!sound)
            refuse_entry("reduce", node);
        // Reached for timedelta, timezone, Decimal and Timestamp once their arguments passed the
        // checks above.
        return construct(found, args, "reduce", node);
    }

    // Calls what the state named, once its arguments are checked; values out of range and
    // unknown zones refuse the state.
    static py::object construct(py::handle callee, py::handle args, const char *kind,
                                py::handle node) {
        // The callee gets the checked tuple as positional arguments and no keywords.
        PyObject *made = PyObject_Call(callee.ptr(), args.ptr(), nullptr);
        if (made)
            return cvt::steal(made);
        // These error types mean a value out of range or an unknown zone, and each becomes a
        // refusal. Any other error propagates as is.
        for (PyObject *refused : {PyExc_ValueError, PyExc_TypeError, PyExc_KeyError,
                                  PyExc_ArithmeticError, PyExc_OSError})
            if (PyErr_ExceptionMatches(refused)) {
                PyErr_Clear();
                refuse_entry(kind, node);
            }
        throw py::error_already_set();
    }

    // numpy.dtype("f8", False, True) with the state (3, "<", None, None, None, -1, -1, 0).
    py::object dtype_of(py::handle dtype_type, py::tuple args, py::handle state, py::handle node) {
        // The arguments must be exactly (code text, False, True).
        if (py::len(args) != 3 || !is_text(args[0]) || args[1].ptr() != Py_False ||
            args[2].ptr() != Py_True)
            refuse_entry("numpy dtype", node);
        const char *code = nullptr;
        // At most one code can match, so the loop needs no break.
        for (const char *c : scalar_codes)
            if (is_ascii_text(args[0], c))
                code = c;
        if (!code)
            refuse(py::str("a numpy scalar of dtype {}").format(py::repr(args[0])));
        // One-byte types have no byte order; the others are little or big endian.
        const bool single = code[1] == '1' && !code[2];
        if (!PyTuple_CheckExact(state.ptr()) || py::len(state) != 8)
            refuse_entry("numpy dtype", node);
        py::handle order = PyTuple_GET_ITEM(state.ptr(), 1);
        // A single-byte code needs order "|". Every other code needs "<" or ">", and anything else
        // refuses.
        const char *o = single ? (is_ascii_text(order, "|") ? "|" : nullptr)
                               : is_ascii_text(order, "<") ? "<"
                               : is_ascii_text(order, ">") ? ">"
                                                           : nullptr;
        if (!o)
            refuse_entry("numpy dtype", node);
        // Only JSON's plain values are compared: others may raise when compared.
        for (py::handle v : state)
            if (!is_exact_int(v) && !is_text(v) && !v.is_none())
                refuse_entry("numpy dtype", node);
        // The expected tuple reuses the order already checked. The other seven fields must equal
        // the fixed values.
        py::tuple expected =
            py::make_tuple(3, order, py::none(), py::none(), py::none(), -1, -1, 0);
        if (!cvt::compare(state, expected, Py_EQ))
            refuse_entry("numpy dtype", node);
        // The dtype is rebuilt from order and code alone. For example, "<" and "f8" give
        // numpy.dtype("<f8").
        return dtype_type(py::str(std::string(o) + code));
    }

    // pytz's _p(zone) or _p(zone, offset, dst, name): the zone by name, then one of the
    // offsets it already knows (pytz would add an unknown one to its shared table).
    py::object named_zone(py::handle timezone, py::tuple args, py::handle node) {
        const Py_ssize_t n = py::len(args);
        if ((n != 1 && n != 4) || !is_text(args[0]))
            refuse_entry("time zone", node);
        // The zone is looked up by name. An unknown name raises pytz's UnknownTimeZoneError, a
        // KeyError, which construct refuses.
        py::object zone = construct(timezone, py::make_tuple(args[0]), "time zone", node);
        if (n == 1)
            return zone;
        if (!is_exact_int(args[1]) || !is_exact_int(args[2]) || !is_text(args[3]))
            refuse_entry("time zone", node);
        py::object span = cvt::import_from(CVT_STR("datetime"), CVT_STR("timedelta"));
        // timedelta(0, n) is n seconds, so 3600 gives one hour. Seconds out of range refuse.
        auto seconds = [&](py::handle n) {
            return construct(span, py::make_tuple(0, n), "time zone", node);
        };
        // The key is (utc offset, dst, name), the form used here to look up one of the zone's
        // existing entries.
        py::tuple key = py::make_tuple(seconds(args[1]), seconds(args[2]), args[3]);
        // A zone with no _tzinfos attribute, or a key missing from it, refuses instead of adding
        // an entry.
        py::object table = cvt::or_missing(PyObject_GetAttrString(zone.ptr(), "_tzinfos"),
                                           PyExc_AttributeError);
        py::object found =
            table ? cvt::or_missing(PyObject_GetItem(table.ptr(), key.ptr()), PyExc_KeyError)
                  : py::object();
        if (!found)
            refuse_entry("time zone", node);
        return found;
    }
};

// Writes the three portfolio fields and each account's own get_state, keyed as in the accounts
// mapping. The result is serialised by jsonpickle and returned as UTF-8 bytes, the layout
// set_state reads back.
py::bytes get_state(py::object self) {
    py::dict d;
    d[CVT_STR("start_date")] = get_attr(self, CVT_STR("_start_date"));
    d[CVT_STR("static_unit_net_value")] = get_attr(self, CVT_STR("_static_unit_net_value"));
    d[CVT_STR("units")] = get_attr(self, CVT_STR("_units"));
    py::dict accounts;
    // six.iteritems yields the mapping's (key, account) pairs.
    for (py::handle pair :
         get_attr(global(CVT_STR("six")), CVT_STR("iteritems"))(accounts_of(self))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        accounts[kv[0]] = get_attr(kv[1], CVT_STR("get_state"))();
    }
    d[CVT_STR("accounts")] = accounts;
    py::object text = get_attr(global(CVT_STR("jsonpickle")), CVT_STR("dumps"))(d);
    return get_attr(text, CVT_STR("encode"))(py::str("utf-8"));
}

// The state is checked whole before anything is assigned: a bad state changes nothing.
void set_state(py::object self, py::object state) {
    // The state must be UTF-8 bytes; bad bytes raise before anything is decoded.
    py::object text = get_attr(state, CVT_STR("decode"))(py::str("utf-8"));
    // json.loads parses the text and the decoder then checks the whole value; both finish before
    // the portfolio is touched.
    py::object value =
        StateDecoder().decode(cvt::lookup(CVT_STR("json"), CVT_STR("loads"))(text));
    // All three fields and the accounts' pairs are read before any assignment, so a missing key
    // raises while the portfolio is still unchanged.
    py::object start_date = value[py::str("start_date")];
    py::object static_unit_net_value = value[py::str("static_unit_net_value")];
    py::object units = value[py::str("units")];
    py::object pairs = get_attr(global(CVT_STR("six")),
                               CVT_STR("iteritems"))(py::object(value[py::str("accounts")]));
    set_attr(self, CVT_STR("_start_date"), start_date);
    set_attr(self, CVT_STR("_static_unit_net_value"), static_unit_net_value);
    set_attr(self, CVT_STR("_units"), units);
    for (py::handle pair : pairs) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        py::object key = kv[0];
        py::object accounts = accounts_of(self);
        // An account type present in the state but not on the portfolio is created from the
        // environment's models: an empty Positions for its position model, passed with 0 to its
        // account model. The stored state is then applied to it like any other.
        if (!cvt::contains(accounts, key)) {
            py::object position_model = get_attr(current_env(), CVT_STR("get_position_model"))(key);
            py::object positions = global(CVT_STR("Positions"))(position_model);
            py::object account_model = get_attr(current_env(), CVT_STR("get_account_model"))(key);
            accounts[key] = account_model(py::int_(0), positions);
        }
        // Each account applies its own part of the state.
        get_attr(py::object(accounts[key]), CVT_STR("set_state"))(kv[1]);
    }
}

// ---- the portfolio ----

py::object total_value(py::handle self) { return get_attr(self, CVT_STR("total_value")); }
py::object unit_net_value(py::handle self) {
    // For example, a total value of 1100 over 1000 units gives 1.1.
    return div(total_value(self), get_attr(self, CVT_STR("_units")));
}
py::object nan_object() {
    // The NaN is a Python float, the value that marks an undefined annual rate.
    return steal(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
}

py::object annualized_returns(py::handle self) {
    // Today's trading date, from which start_date is subtracted.
    py::object current_date =
        get_attr(get_attr(current_env(), CVT_STR("trading_dt")), CVT_STR("date"))();
    py::object u = get_attr(self, CVT_STR("unit_net_value"));
    py::object n = get_attr(global(CVT_STR("DAYS_CNT")), CVT_STR("DAYS_A_YEAR"));
    py::object elapsed = sub(current_date, get_attr(self, CVT_STR("start_date")));
    // The span counts today as a day: starting today gives 0 elapsed days and d = 1.0.
    py::object d = py::float_(add(get_attr(elapsed, CVT_STR("days")), py::int_(1)));
    // No elapsed day, or a unit value below 0, has no annual rate (a fractional power of a
    // negative number would be complex); a value of 0 has lost everything, -1.
    py::int_ zero(0);
    if (cvt::compare(d, zero, Py_LE) || cvt::compare(u, zero, Py_LT))
        return nan_object();
    // This is u ** (n / d) with n days per year. For example, u = 1.21 held for d = 2n gives 1.21
    // ** 0.5 = 1.1, a rate of 0.1; u = 0 gives 0 - 1 = -1.
    py::object power = steal(PyNumber_Power(u.ptr(), div(n, d).ptr(), Py_None));
    return sub(power, py::int_(1));
}

using Getter = py::object (*)(py::handle);

// One read-only property: its name and the function that computes it from the portfolio.
struct PropertyDef {
    const char *name;
    Getter getter;
};

// The getter reads another attribute, so an alias such as "returns" follows whatever
// "total_returns" computes.
#define CVT_SAME_AS(name, other)                                                                   \
    {name, [](py::handle self) { return get_attr(self, CVT_STR(other)); }}
// The getter sums the same-named attribute over all accounts with sum_of.
#define CVT_SUM_OF(name) {name, [](py::handle self) { return sum_of(self, CVT_STR(name)); }}
// The getter returns the account for that default type, or None when the portfolio has none.
#define CVT_ACCOUNT(name, member)                                                                  \
    {name, [](py::handle self) {                                                                   \
         return get_attr(accounts_of(self), CVT_STR("get"))(account_key(member), py::none());       \
     }}

// Each entry becomes a read-only property in define_portfolio. Several are aliases; for example,
// starting_value and starting_cash both read units.
const PropertyDef portfolio_properties[] = {
    CVT_SAME_AS("returns", "total_returns"),
    CVT_SAME_AS("starting_value", "units"),
    CVT_SAME_AS("portfolio_value", "total_value"),
    CVT_SAME_AS("available_cash", "cash"),
    {"accounts", [](py::handle self) { return accounts_of(self); }},
    {"datetime", [](py::handle) { return get_attr(current_env(), CVT_STR("calendar_dt")); }},
    CVT_ACCOUNT("stock_account", "STOCK"),
    CVT_ACCOUNT("future_account", "FUTURE"),
    CVT_ACCOUNT("option_account", "OPTION"),
    CVT_SAME_AS("start_date", "_start_date"),
    CVT_SAME_AS("units", "_units"),
    {"unit_net_value", &unit_net_value},
    CVT_SAME_AS("static_unit_net_value", "_static_unit_net_value"),
    {"daily_pnl",
     [](py::handle self) {
         // This is today's value minus the value at the last snapshot. For example, a total of
         // 1100 with a snapshot of 1.05 on 1000 units gives 1100 - 1050 = 50.
         py::object value = total_value(self);
         py::object snapshot = get_attr(self, CVT_STR("_static_unit_net_value"));
         return sub(value, mul(snapshot, get_attr(self, CVT_STR("units"))));
     }},
    {"daily_returns",
     [](py::handle self) -> py::object {
         // A zero snapshot gives 0 instead of dividing by zero. Otherwise the result is u /
         // snapshot - 1; for example, 1.1 / 1.0 - 1 = 0.1.
         if (cvt::compare(get_attr(self, CVT_STR("_static_unit_net_value")), py::int_(0), Py_EQ))
             return py::int_(0);
         py::object u = get_attr(self, CVT_STR("unit_net_value"));
         return sub(div(u, get_attr(self, CVT_STR("_static_unit_net_value"))), py::int_(1));
     }},
    {"total_returns",
     [](py::handle self) { return sub(get_attr(self, CVT_STR("unit_net_value")), py::int_(1)); }},
    {"annualized_returns", &annualized_returns},
    CVT_SUM_OF("total_value"),
    {"positions",
     [](py::handle self) {
         // The merged view is built on the first read, while _mixed_positions is still the None
         // set by __init__, and reused on later reads.
         if (get_attr(self, CVT_STR("_mixed_positions")).is_none())
             set_attr(self, CVT_STR("_mixed_positions"),
                      global(CVT_STR("MixedPositions"))(accounts_of(self)));
         return get_attr(self, CVT_STR("_mixed_positions"));
     }},
    CVT_SUM_OF("cash"),
    {"dividend_receivable",
     [](py::handle self) {
         py::object total = py::int_(0);
         for (py::handle account : account_values(self)) {
             // An account without this attribute adds 0, while any other error from reading it
             // propagates.
             py::object v = cvt::or_missing(
                 PyObject_GetAttr(account.ptr(), CVT_STR("dividend_receivable").ptr()),
                 PyExc_AttributeError);
             total = add(total, v ? v : py::object(py::int_(0)));
         }
         return total;
     }},
    CVT_SUM_OF("transaction_cost"),
    CVT_SUM_OF("market_value"),
    {"pnl",
     [](py::handle self) {
         // For example, a unit value of 1.1 on 1000 units gives 0.1 * 1000 = 100.
         py::object gain = sub(get_attr(self, CVT_STR("unit_net_value")), py::int_(1));
         return mul(gain, get_attr(self, CVT_STR("units")));
     }},
    CVT_SAME_AS("starting_cash", "units"),
    CVT_SUM_OF("frozen_cash"),
};

py::object portfolio_repr(py::object self) {
    // Each field is read through its current property, so the repr shows live values, and
    // positions shows the sorted ids.
    py::dict d;
    d[CVT_STR("available_cash")] = get_attr(self, CVT_STR("available_cash"));
    d[CVT_STR("frozen_cash")] = get_attr(self, CVT_STR("frozen_cash"));
    d[CVT_STR("returns")] = get_attr(self, CVT_STR("total_returns"));
    d[CVT_STR("market_value")] = get_attr(self, CVT_STR("market_value"));
    d[CVT_STR("portfolio_value")] = get_attr(self, CVT_STR("total_value"));
    d[CVT_STR("starting_value")] = get_attr(self, CVT_STR("starting_value"));
    d[CVT_STR("pnl")] = get_attr(self, CVT_STR("pnl"));
    d[CVT_STR("start_date")] = get_attr(self, CVT_STR("start_date"));
    d[CVT_STR("positions")] = get_attr(self, CVT_STR("positions"));
    d[CVT_STR("datetime")] = get_attr(self, CVT_STR("datetime"));
    return py::str("Portfolio({})").format(d);
}

void register_event(py::object self) {
    py::object bus = get_attr(current_env(), CVT_STR("event_bus"));
    // The listener is prepended, so it runs before listeners already on the bus for
    // PRE_BEFORE_TRADING, and later handlers see the fresh snapshot.
    get_attr(bus, CVT_STR("prepend_listener"))(
        get_attr(global(CVT_STR("EVENT")), CVT_STR("PRE_BEFORE_TRADING")),
        get_attr(self, CVT_STR("_pre_before_trading")));
}

void define_portfolio(py::module_ &m) {
    cvt::ClassBuilder cls(m, "Portfolio");
    cls.def(
        "__init__",
        [](py::object self, py::object start_date, py::object static_unit_net_value,
           py::object units, py::object accounts, py::object subscribe) {
            set_attr(self, CVT_STR("_start_date"), start_date);
            set_attr(self, CVT_STR("_static_unit_net_value"), static_unit_net_value);
            set_attr(self, CVT_STR("_units"), units);
            set_attr(self, CVT_STR("_accounts"), accounts);
            set_attr(self, CVT_STR("_mixed_positions"), py::none());
            // The keyword register_event arrives here as subscribe. It defaults to true, so a
            // Portfolio built without it subscribes at once, which needs a current environment
            // with an event bus.
            if (cvt::truthy(subscribe))
                get_attr(self, CVT_STR("register_event"))();
        },
        py::arg("self"), py::arg("start_date"), py::arg("static_unit_net_value"), py::arg("units"),
        py::arg("accounts"), py::arg("register_event") = true);
    cls.def(
        "copy",
        [](py::object self, py::object target) {
            // The attribute names come from self's own __dict__ and are listed first. Each name is
            // then read from target and written onto self.
            py::list names(get_attr(self, CVT_STR("__dict__")));
            for (py::handle name : names)
                set_attr(self, name, get_attr(target, name));
        },
        py::arg("self"), py::arg("target"));
    cls.def("register_event", &register_event, py::arg("self"));
    cls.def(
        "order",
        [](py::object self, py::object order_book_id, py::object quantity, py::object style,
           py::object target) {
            // The environment picks the account type for the id. The account of that type does the
            // ordering, and its result is returned.
            py::object account_type =
                get_attr(current_env(), CVT_STR("get_account_type"))(order_book_id);
            py::object account = get_attr(self, CVT_STR("accounts"))[account_type];
            return get_attr(account, CVT_STR("order"))(order_book_id, quantity, style, target);
        },
        py::arg("self"), py::arg("order_book_id"), py::arg("quantity"), py::arg("style"),
        py::arg("target") = false);
    cls.def("get_state", &get_state, py::arg("self"));
    cls.def("set_state", &set_state, py::arg("self"), py::arg("state"));
    cls.def(
        "_pre_before_trading",
        [](py::object self, py::object) {
            // Snapshots the current unit net value as the baseline that daily_pnl and
            // daily_returns compare against; the event itself is not used.
            set_attr(self, CVT_STR("_static_unit_net_value"),
                     get_attr(self, CVT_STR("unit_net_value")));
        },
        py::arg("self"), py::arg("event"));
    cls.def("__repr__", &portfolio_repr, py::arg("self"));
    // Every entry of the table becomes a read-only property, in table order.
    for (const PropertyDef &p : portfolio_properties)
        cls.def_property_readonly(p.name, p.getter);
    cls.finish();
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    // These module attributes are the names the code above reads through global(), such as six and
    // jsonpickle in the state methods.
    m.attr(CVT_STR("six")) = py::module_::import("six");
    m.attr(CVT_STR("jsonpickle")) = py::module_::import("jsonpickle");
    m.attr(CVT_STR("Environment")) = cvt::import_from("zmquant.environment", "Environment");
    m.attr(CVT_STR("DAYS_CNT")) = cvt::import_from("zmquant.const", "DAYS_CNT");
    m.attr(CVT_STR("DEFAULT_ACCOUNT_TYPE")) =
        cvt::import_from("zmquant.const", "DEFAULT_ACCOUNT_TYPE");
    m.attr(CVT_STR("merge_dicts")) = cvt::import_from("zmquant.utils", "merge_dicts");
    m.attr(CVT_STR("EVENT")) = cvt::import_from("zmquant.events", "EVENT");
    m.attr(CVT_STR("Positions")) = cvt::import_from("zmquant.model.base_position", "Positions");

    // The order here does not matter to the positions property, which looks MixedPositions up only
    // when it is read.
    define_portfolio(m);
    define_mixed_positions(m);
}
