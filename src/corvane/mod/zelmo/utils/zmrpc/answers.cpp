// Decoding of web-service answers. The service speaks pickle; answers are unpickled with an
// allow-list so that a hostile or impersonated service cannot make the client run code.
#include "zmrpc.hpp"

#include "cvc/decode_checks.hpp"
#include "cvt/bytes.hpp"
#include "cvt/call.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zmrpc {
namespace {

// module -> names. What the service's answers hold: builtin values and containers, dates,
// numpy arrays and scalars, pandas frames, series, indexes and their scalar types.
const char *const kAllowed[][2] = {
    {"builtins", "bool"},
    {"builtins", "bytearray"},
    {"builtins", "bytes"},
    {"builtins", "complex"},
    {"builtins", "dict"},
    {"builtins", "float"},
    {"builtins", "frozenset"},
    {"builtins", "int"},
    {"builtins", "list"},
    {"builtins", "range"},
    {"builtins", "set"},
    {"builtins", "slice"},
    {"builtins", "str"},
    {"builtins", "tuple"},
    {"_codecs", "encode"},
    {"collections", "OrderedDict"},
    {"datetime", "date"},
    {"datetime", "datetime"},
    {"datetime", "time"},
    {"datetime", "timedelta"},
    {"datetime", "timezone"},
    {"decimal", "Decimal"},
    {"pytz", "_UTC"},
    {"pytz", "_p"},
    {"numpy", "dtype"},
    {"numpy", "ndarray"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas._libs.interval", "Interval"},
    {"pandas._libs.missing", "NA"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
    {"pandas._libs.tslibs.offsets", "BusinessDay"},
    {"pandas._libs.tslibs.offsets", "Day"},
    {"pandas._libs.tslibs.offsets", "Hour"},
    {"pandas._libs.tslibs.offsets", "Micro"},
    {"pandas._libs.tslibs.offsets", "Milli"},
    {"pandas._libs.tslibs.offsets", "Minute"},
    {"pandas._libs.tslibs.offsets", "MonthBegin"},
    {"pandas._libs.tslibs.offsets", "MonthEnd"},
    {"pandas._libs.tslibs.offsets", "Nano"},
    {"pandas._libs.tslibs.offsets", "QuarterBegin"},
    {"pandas._libs.tslibs.offsets", "QuarterEnd"},
    {"pandas._libs.tslibs.offsets", "Second"},
    {"pandas._libs.tslibs.offsets", "Week"},
    {"pandas._libs.tslibs.offsets", "YearBegin"},
    {"pandas._libs.tslibs.offsets", "YearEnd"},
    {"pandas._libs.tslibs.period", "Period"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas.core.arrays.boolean", "BooleanArray"},
    {"pandas.core.arrays.boolean", "BooleanDtype"},
    {"pandas.core.arrays.categorical", "Categorical"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.core.arrays.floating", "Float32Dtype"},
    {"pandas.core.arrays.floating", "Float64Dtype"},
    {"pandas.core.arrays.floating", "FloatingArray"},
    {"pandas.core.arrays.integer", "Int8Dtype"},
    {"pandas.core.arrays.integer", "Int16Dtype"},
    {"pandas.core.arrays.integer", "Int32Dtype"},
    {"pandas.core.arrays.integer", "Int64Dtype"},
    {"pandas.core.arrays.integer", "IntegerArray"},
    {"pandas.core.arrays.interval", "IntervalArray"},
    {"pandas.core.arrays.period", "PeriodArray"},
    {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas.core.arrays.timedeltas", "TimedeltaArray"},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype"},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
    {"pandas.core.dtypes.dtypes", "IntervalDtype"},
    {"pandas.core.dtypes.dtypes", "PeriodDtype"},
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.category", "CategoricalIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.interval", "IntervalIndex"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.indexes.period", "PeriodIndex"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.timedeltas", "TimedeltaIndex"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas.core.series", "Series"},
};

py::frozenset allowed_names() {
    py::set names;
    for (const auto &entry : kAllowed)
        names.add(py::make_tuple(entry[0], entry[1]));
    return py::frozenset(names);
}

// Pickles of protocol 2 and lower name Python 2 modules (`__builtin__.set`); judge them by
// the name the unpickler will import.
py::tuple imported_name(py::object module, py::object name) {
    py::object compat = cvt::steal(PyImport_Import(CVT_STR("_compat_pickle").ptr()));
    py::dict names = cvt::get_attr(compat, CVT_STR("NAME_MAPPING"));
    py::tuple key = py::make_tuple(module, name);
    if (names.contains(key))
        return names[key];
    py::dict modules = cvt::get_attr(compat, CVT_STR("IMPORT_MAPPING"));
    if (modules.contains(module))
        return py::make_tuple(modules[module], name);
    return key;
}

py::object found_object(py::object self, py::tuple key, py::object module, py::object name);

py::object find_class(py::object self, py::object module, py::object name) {
    py::frozenset allowed = cvt::get_attr(self, CVT_STR("_allowed"));
    py::tuple key = imported_name(module, name);
    if (!allowed.contains(key))
        cvt::raise(cvt::lookup(CVT_STR("pickle"), CVT_STR("UnpicklingError")),
                   py::str("global '{}.{}' is forbidden in an answer").format(module, name));
    return found_object(self, key, module, name);
}

[[noreturn]] void refuse(const py::str &message) {
    cvt::raise(cvt::lookup(CVT_STR("pickle"), CVT_STR("UnpicklingError")), message);
}

const char *changing_opcode(std::uint8_t opcode) {
    switch (opcode) {
    case 'b':
        return "BUILD";
    case 's':
        return "SETITEM";
    case 'u':
        return "SETITEMS";
    case 'a':
        return "APPEND";
    case 'e':
        return "APPENDS";
    default:
        return "ADDITEMS";
    }
}

// Before the unpickler runs: an answer may change only objects it made itself, and may not
// name memo slots that make the unpickler reserve more than the answer could hold. A stream
// that cannot be followed is refused with the unpickler's own words.
void check_answer_pickle(const cvt::ByteView &view, std::uint64_t limit) {
    const std::uint64_t max_memo = std::min<std::uint64_t>(view.size(), limit / 16);
    const cvc::PickleScan scan = cvc::scan_pickle(view.data(), view.size(), max_memo);
    const unsigned op = scan.opcode;
    switch (scan.fault) {
    case cvc::PickleFault::none:
        return;
    case cvc::PickleFault::ran_out:
        cvt::raise(PyExc_EOFError, "Ran out of input");
    case cvc::PickleFault::truncated:
        refuse(py::str("pickle data was truncated"));
    case cvc::PickleFault::bad_opcode: {
        char key[8];
        if (op >= 0x20 && op <= 0x7e && op != '\'' && op != '\\')
            std::snprintf(key, sizeof key, "%c", op);
        else
            std::snprintf(key, sizeof key, "\\x%02x", op);
        refuse(py::str("invalid load key, '{}'.").format(key));
    }
    case cvc::PickleFault::bad_protocol:
        cvt::raise(PyExc_ValueError,
                   py::str("unsupported pickle protocol: {}").format(view.data()[scan.offset + 1]));
    case cvc::PickleFault::underflow:
        refuse(py::str("unpickling stack underflow"));
    case cvc::PickleFault::no_mark:
        refuse(py::str("could not find MARK"));
    case cvc::PickleFault::memo_index:
        refuse(py::str("memo index {} at byte {} is beyond the slots filled so far")
                   .format(scan.value, scan.offset));
    case cvc::PickleFault::bad_array_state:
        refuse(py::str("the array state at byte {} is not seen to hold what its shape names")
                   .format(scan.offset));
    case cvc::PickleFault::crosses_frame:
        refuse(py::str("the opcode at byte {} runs past the end of its frame").format(scan.offset));
    case cvc::PickleFault::changes_global:
        refuse(py::str("an answer may change only objects it made: {} at byte {} changes an "
                       "object found by name")
                   .format(changing_opcode(scan.opcode), scan.offset));
    }
    refuse(py::str("pickle data was truncated"));
}

// --- size arguments -----------------------------------------------------------------------
// Allowed callables whose arguments say how much memory they take, or how long a lazy
// sequence is that any other callable may then fill in: each is handed out behind a check.

[[noreturn]] void refuse_size(py::handle what, py::handle size, std::uint64_t limit) {
    refuse(py::str("{} of {} bytes exceeds the answer size limit of {} bytes")
               .format(what, size, limit));
}

// A negative size is no smaller: numpy reports an item size past 2^31 as negative.
void check_size(py::handle what, py::object size, std::uint64_t limit) {
    if (size > py::int_(limit) || size < py::int_(0))
        refuse_size(what, size, limit);
}

// An integer argument as a Python int, or None when it is no integer (a numpy array of more
// than one value has __index__ and refuses it).
py::object as_index(py::handle value) {
    if (!PyIndex_Check(value.ptr()))
        return py::none();
    PyObject *index = PyNumber_Index(value.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return cvt::steal(index);
}

// The product of a numpy shape (an integer or a short sequence of them) and the dtype's item
// size; 0 for what numpy itself refuses as a shape.
py::object array_bytes(py::handle shape, py::handle dtype) {
    constexpr Py_ssize_t kMaxDims = 64; // numpy takes at most 32
    py::object count = as_index(shape);
    if (count.is_none()) {
        if (!PySequence_Check(shape.ptr()))
            return py::int_(0);
        const Py_ssize_t dims = PySequence_Size(shape.ptr());
        if (dims < 0)
            throw py::error_already_set();
        if (dims > kMaxDims)
            return py::int_(0);
        count = py::int_(1);
        for (Py_ssize_t i = 0; i < dims; ++i) {
            py::object dim = as_index(cvt::steal(PySequence_GetItem(shape.ptr(), i)));
            if (dim.is_none())
                return py::int_(0);
            count = count * dim;
        }
    }
    py::object numpy = cvt::steal(PyImport_Import(CVT_STR("numpy").ptr()));
    py::object type =
        cvt::invoke_method(numpy, CVT_STR("dtype"),
                           dtype.is_none() ? py::object(cvt::get_attr(numpy, CVT_STR("float64")))
                                           : py::reinterpret_borrow<py::object>(dtype));
    return count * cvt::get_attr(type, CVT_STR("itemsize"));
}

// The length of a lazy sequence, in 8-byte slots; beyond 64 bits counts as beyond any limit.
py::object slots_of(py::handle sequence) {
    const Py_ssize_t n = PyObject_Size(sequence.ptr());
    if (n < 0) {
        PyErr_Clear();
        return py::int_(PY_SSIZE_T_MAX) * py::int_(8);
    }
    return py::int_(n) * py::int_(8);
}

enum class Guard { byte_count, lazy_sequence, dtype, array, reconstruct, new_index };

py::object call_guarded(Guard guard, py::handle what, py::object real, py::object unguarded,
                        py::args args) {
    const std::uint64_t limit = answer_limit();
    const std::size_t n = args.size();
    auto arg = [&](std::size_t i) -> py::object {
        return i < n ? py::reinterpret_borrow<py::object>(args[i]) : py::none();
    };
    switch (guard) {
    case Guard::byte_count: { // bytes(n), bytearray(n): n zero bytes
        // an integer wins over a buffer, as these types take their argument
        py::object count = n >= 1 ? as_index(args[0]) : py::none();
        if (!count.is_none())
            check_size(what, count, limit);
        return real(*args);
    }
    case Guard::dtype: { // every element, and a scalar made of it, takes its item size
        py::object made = real(*args);
        check_size(what, cvt::get_attr(made, CVT_STR("itemsize")), limit);
        return made;
    }
    case Guard::array: // ndarray(shape, dtype=float, ...)
        check_size(what, array_bytes(arg(0), arg(1)), limit);
        return real(*args);
    case Guard::reconstruct: { // _reconstruct(subtype, shape, dtype)
        py::list passed(args);
        if (n >= 1)
            passed[0] = cvt::invoke_method(unguarded, CVT_STR("get"), arg(0), arg(0));
        if (n >= 3)
            check_size(what, array_bytes(arg(1), arg(2)), limit);
        return real(*passed);
    }
    case Guard::new_index: { // _new_Index(cls, d): a RangeIndex is lazy
        py::list passed(args);
        if (n >= 1)
            passed[0] = cvt::invoke_method(unguarded, CVT_STR("get"), arg(0), arg(0));
        py::object made = real(*passed);
        if (py::isinstance(made, cvt::lookup(CVT_STR("pandas"), CVT_STR("RangeIndex"))))
            check_size(what, slots_of(made), limit);
        return made;
    }
    case Guard::lazy_sequence: { // range(...), RangeIndex(...)
        py::object made = real(*args);
        check_size(what, slots_of(made), limit);
        return made;
    }
    }
    return real(*args);
}

struct Guarded {
    const char *module, *name;
    Guard guard;
};

const Guarded kGuarded[] = {
    {"builtins", "bytearray", Guard::byte_count},
    {"builtins", "bytes", Guard::byte_count},
    {"builtins", "range", Guard::lazy_sequence},
    {"numpy", "dtype", Guard::dtype},
    {"numpy", "ndarray", Guard::array},
    {"numpy.core.multiarray", "_reconstruct", Guard::reconstruct},
    {"numpy._core.multiarray", "_reconstruct", Guard::reconstruct},
    {"pandas.core.indexes.base", "_new_Index", Guard::new_index},
    {"pandas.core.indexes.range", "RangeIndex", Guard::lazy_sequence},
};

// (module, name) -> guard, and guard -> the real object it stands for. A guard is no type, so
// NEWOBJ cannot go around it; the callables that take a class get the real one back.
void add_guards(cvt::ClassBuilder &cls) {
    py::dict guards, unguarded;
    for (const auto &entry : kGuarded) {
        py::object real;
        try {
            real = py::module_::import(entry.module).attr(entry.name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError))
                throw;
            continue; // a numpy without this module path
        }
        py::str what = py::str("{}.{}").format(entry.module, entry.name);
        const Guard kind = entry.guard;
        py::object guard = cvt::function(entry.name, [kind, what, real, unguarded](py::args args) {
            return call_guarded(kind, what, real, unguarded, std::move(args));
        });
        guards[py::make_tuple(entry.module, entry.name)] = guard;
        unguarded[guard] = real;
    }
    cls.attr("_guards", guards);
}

py::object found_object(py::object self, py::tuple key, py::object module, py::object name) {
    py::dict guards = cvt::get_attr(self, CVT_STR("_guards"));
    if (guards.contains(key))
        return guards[key];
    return cvt::invoke_method(cvt::lookup(CVT_STR("pickle"), CVT_STR("Unpickler")),
                              CVT_STR("find_class"), self, module, name);
}

} // namespace

std::uint64_t answer_limit() {
    return cvt::size_setting(module_value(CVT_STR("MAX_ANSWER_SIZE")), "MAX_ANSWER_SIZE",
                             PY_SSIZE_T_MAX - 1);
}

namespace {

[[noreturn]] void answer_too_large(std::uint64_t limit) {
    throw py::value_error("answer exceeds " + std::to_string(limit) + " bytes when decoded");
}

} // namespace

py::object inflate_answer(py::handle data) {
    const std::uint64_t limit = answer_limit();
    py::object zlib = cvt::steal(PyImport_Import(CVT_STR("zlib").ptr()));
    py::object inflater = cvt::invoke_method(zlib, CVT_STR("decompressobj"));
    py::object decompress = cvt::get_attr(inflater, CVT_STR("decompress"));
    // Steps large enough that ordinary data inflates in one or two; each step copies what is
    // left of the input.
    const std::uint64_t input = PyObject_CheckBuffer(data.ptr()) ? cvt::ByteView(data).size() : 0;
    const std::uint64_t step = std::max<std::uint64_t>(std::uint64_t(1) << 20, 8 * input);
    py::list pieces;
    std::uint64_t total = 0;
    py::object rest = py::reinterpret_borrow<py::object>(data);
    bool ended = false;
    for (;;) {
        const std::uint64_t room = std::min(step, limit - total + 1);
        py::bytes piece = decompress(rest, room);
        const std::size_t size = py::len(piece);
        total += size;
        if (total > limit)
            answer_too_large(limit);
        pieces.append(piece);
        ended = cvt::get_attr(inflater, CVT_STR("eof")).cast<bool>();
        if (ended)
            break;
        rest = cvt::get_attr(inflater, CVT_STR("unconsumed_tail"));
        // all input consumed and no more output pending: the stream is cut short
        if (py::len(rest) == 0 && size < room)
            break;
    }
    if (!ended)
        return cvt::invoke_method(zlib, CVT_STR("decompress"),
                                  data); // reports the cut stream in its own words
    if (pieces.size() == 1)
        return pieces[0];
    return py::bytes("").attr(CVT_STR("join"))(pieces);
}

namespace {

// The limits msgpack is given: never looser than its own, which follow the input's length.
cvc::MsgpackBounds msgpack_bounds(std::uint64_t n, std::uint64_t limit) {
    return {std::min(n, limit), std::min(n, limit), std::min(n, limit), std::min(n, limit / 8),
            std::min(n / 2, limit / 24)};
}

cvc::MsgpackSize msgpack_verdict(const cvt::ByteView &view, std::uint64_t limit,
                                 const cvc::MsgpackBounds &bounds) {
    std::uint64_t size;
    return cvc::msgpack_decoded_size(view.data(), view.size(), limit, bounds, &size);
}

} // namespace

bool check_msgpack_size(py::handle packed) {
    const std::uint64_t limit = answer_limit();
    cvt::ByteView view(packed);
    const cvc::MsgpackSize verdict =
        msgpack_verdict(view, limit, msgpack_bounds(view.size(), limit));
    if (verdict == cvc::MsgpackSize::over)
        answer_too_large(limit);
    return verdict == cvc::MsgpackSize::fits;
}

py::object unpack_answer(py::handle packed, bool readable) {
    // The library leaks what it built when it gives up halfway; what it would refuse is
    // refused here.
    if (!readable)
        cvt::raise(PyExc_ValueError, "not a MessagePack document");
    const std::uint64_t limit = answer_limit();
    const cvc::MsgpackBounds bounds = msgpack_bounds(py::len(packed), limit);
    return cvt::lookup(CVT_STR("msgpack"), CVT_STR("unpackb"))(
        packed, py::arg("raw") = false, py::arg("strict_map_key") = false,
        py::arg("max_str_len") = bounds.str, py::arg("max_bin_len") = bounds.bin,
        py::arg("max_ext_len") = bounds.ext, py::arg("max_array_len") = bounds.array,
        py::arg("max_map_len") = bounds.map);
}

py::object load_answer_pickle(py::handle data) {
    if (PyObject_CheckBuffer(data.ptr()))
        check_answer_pickle(cvt::ByteView(data), answer_limit());
    py::object stream = cvt::lookup(CVT_STR("io"), CVT_STR("BytesIO"))(data);
    return module_value(CVT_STR("_AnswerUnpickler"))(stream).attr(CVT_STR("load"))();
}

void init_answer_unpickler(py::module_ &m) {
    cvt::ClassBuilder cls(m, "_AnswerUnpickler",
                          py::make_tuple(cvt::lookup(CVT_STR("pickle"), CVT_STR("Unpickler"))));
    cls.doc("Unpickler of web-service answers; admits only the types answers carry.");
    cls.attr("_allowed", allowed_names());
    add_guards(cls);
    cls.def("find_class", &find_class, py::arg("self"), py::arg("module"), py::arg("name"));
    cls.finish();
}

} // namespace zmrpc
