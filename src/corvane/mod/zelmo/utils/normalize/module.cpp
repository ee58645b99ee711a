// Symbol normalisation, record and array helpers, literal SQL text and calendar intervals.
#include "normalize.hpp"

namespace normalize {} // namespace normalize

// Each helper reads these names through global() when it runs rather than at import, so all of
// them must be set as attributes before any def_ call's function is first used.
CORVANE_MODULE(m) {
    using namespace normalize;
    cvt::bind_globals(m);

    cvt::set_attr(m, CVT_STR("pd"), py::module_::import("pandas"));
    cvt::set_attr(m, CVT_STR("np"), py::module_::import("numpy"));
    cvt::set_attr(m, CVT_STR("datetime"), py::module_::import("datetime"));
    cvt::set_attr(m, CVT_STR("itertools"), py::module_::import("itertools"));
    cvt::set_attr(m, CVT_STR("namedtuple"),
                  cvt::get_attr(py::module_::import("collections"), CVT_STR("namedtuple")));
    cvt::set_attr(m, CVT_STR("compiler"), py::module_::import("sqlalchemy.sql.compiler"));
    // sql.cpp looks this attribute up under this exact spelling, so it has to be renamed in both
    // places together.
    cvt::set_attr(m, CVT_STR("mysql_dialetct"), py::module_::import("sqlalchemy.dialects.mysql"));

    def_normalize_symbol(m);
    def_pd_to_namedtuple(m);
    def_dict_to_nametuple(m);
    def_pad_nd2(m);
    def_nd2_fromiter(m);
    def_dt_replace_compile(m);
    def_get_symbol_type_rough(m);
    def_intervals(m);
}
