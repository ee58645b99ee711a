// Decoding of web-service answers. The service speaks pickle; answers are unpickled with an
// allow-list so that a hostile or impersonated service cannot make the client run code.
#include "zmrpc.hpp"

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

// Built once at class creation as a frozenset of (module, name) tuples, so each lookup in
// find_class is one membership test.
py::frozenset allowed_names() {
    py::set names;
    for (const auto &entry : kAllowed)
        names.add(py::make_tuple(entry[0], entry[1]));
    return py::frozenset(names);
}

// Pickles of protocol 2 and lower name Python 2 modules (`__builtin__.set`); judge them by
// the name the unpickler will import.
py::tuple imported_name(py::object module, py::object name) {
    // The exact pair in NAME_MAPPING is tried first, then the module alone in IMPORT_MAPPING with
    // the name kept, and otherwise the pair is judged as written.
    py::object compat = py::module_::import("_compat_pickle");
    py::dict names = compat.attr(CVT_STR("NAME_MAPPING"));
    py::tuple key = py::make_tuple(module, name);
    // A NAME_MAPPING hit replaces module and name together.
    if (names.contains(key))
        return names[key];
    py::dict modules = compat.attr(CVT_STR("IMPORT_MAPPING"));
    if (modules.contains(module))
        return py::make_tuple(modules[module], name);
    return key;
}

// Overrides pickle.Unpickler.find_class, which the unpickler calls for every global the stream
// names, before anything is imported. A pair outside the list raises UnpicklingError with its
// dotted name; an allowed one is resolved by the base method with the arguments as received.
py::object find_class(py::object self, py::object module, py::object name) {
    // Read through the instance, so it finds the class attribute set by init_answer_unpickler.
    py::frozenset allowed = self.attr(CVT_STR("_allowed"));
    if (!allowed.contains(imported_name(module, name)))
        cvt::raise(py::module_::import("pickle").attr(CVT_STR("UnpicklingError")),
                   py::str("global '{}.{}' is forbidden in an answer").format(module, name));
    // The base method does its own old-protocol name mapping, so the object it returns is the one
    // whose mapped name was checked above.
    return py::module_::import("pickle")
        .attr(CVT_STR("Unpickler"))
        .attr(CVT_STR("find_class"))(self, module, name);
}

} // namespace

// Wraps the bytes in a BytesIO and unpickles them with a fresh _AnswerUnpickler; the first global
// not on the list aborts the load with UnpicklingError.
py::object load_answer_pickle(py::handle data) {
    py::object stream = py::module_::import("io").attr(CVT_STR("BytesIO"))(data);
    // The class is fetched by name from the module, so init_answer_unpickler must have run first.
    return module_value("_AnswerUnpickler")(stream).attr(CVT_STR("load"))();
}

// Defines _AnswerUnpickler as a subclass of pickle.Unpickler whose only change is find_class.
void init_answer_unpickler(py::module_ &m) {
    cvt::ClassBuilder cls(m, "_AnswerUnpickler",
                          py::make_tuple(py::module_::import("pickle").attr(CVT_STR("Unpickler"))));
    cls.doc("Unpickler of web-service answers; admits only the types answers carry.");
    // A class attribute, shared by every instance.
    cls.attr("_allowed", allowed_names());
    cls.def("find_class", &find_class, py::arg("self"), py::arg("module"), py::arg("name"));
    cls.finish();
}

} // namespace zmrpc
