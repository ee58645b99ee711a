// Symbol normalisation, record and array helpers, literal SQL text and calendar intervals.
#include "normalize.hpp"

namespace normalize {} // namespace normalize

CORVANE_MODULE(m) {
    using namespace normalize;
    // The libraries are bound as module attributes, where normalize::global finds them on each
    // call.
    cvt::bind_globals(m);

    // pandas, numpy, itertools and sqlalchemy must all import here, or loading the module fails.
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("datetime")) = py::module_::import("datetime");
    m.attr(CVT_STR("itertools")) = py::module_::import("itertools");
    m.attr(CVT_STR("namedtuple")) = py::module_::import("collections").attr(CVT_STR("namedtuple"));
    m.attr(CVT_STR("compiler")) = py::module_::import("sqlalchemy.sql.compiler");
    m.attr(CVT_STR("mysql_dialetct")) = py::module_::import("sqlalchemy.dialects.mysql");

    def_normalize_symbol(m);
    def_pd_to_namedtuple(m);
    def_dict_to_nametuple(m);
    def_pad_nd2(m);
    def_nd2_fromiter(m);
    def_dt_replace_compile(m);
    def_get_symbol_type_rough(m);
    def_intervals(m);
}
