// Factor cleaning for research: outlier trimming and rescaling of the float columns of a
// frame, by a dash-separated list of step names. The per-column statistics run natively.
#include "cvt/call.hpp"
#include "cvt/cvt.hpp"
#include "cvt/engine.hpp"
#include "cvc/factor_clean.hpp"

#include <pybind11/numpy.h>

#include <string>

namespace py = pybind11;
namespace cf = cvc::factor;

namespace {

using cvt::global;

struct StepDef {
    const char *name; // in the cleaning text
    const char *function;
    cf::Step step;
    const char *doc;
};

constexpr StepDef kSteps[] = {
    {"median_extremum", "_median_extremum", cf::Step::median_extremum, "去极值:中位数法"},
    {"triple_deviation", "_triple_deviation", cf::Step::triple_deviation, "去极值：3倍标准差法"},
    {"four_point", "_four_point", cf::Step::four_point, "去极值：四分位法"},
    {"standardize", "_standardize", cf::Step::standardize, "因子无量纲化处理:标准化法"},
    {"range_standardize", "_range_standardize", cf::Step::range_standardize,
     "因子无量纲化处理：极差标准化法"},
    {"range_normalization", "_range_normalization", cf::Step::range_normalization,
     "因子无量纲化处理：极差正规化法"},
    {"percentage_score", "_percentage_score", cf::Step::percentage_score,
     "因子无量纲化处理：百分比打分法"},
};

py::object run_step(cf::Step step, py::object df) {
    py::object np = global(CVT_STR("np"));
    py::object float64 = np.attr(CVT_STR("float64"));
    // A float frame's values come out column after column already (no copy).
    py::array_t<double, py::array::f_style | py::array::forcecast> in =
        np.attr(CVT_STR("asfortranarray"))(df.attr(CVT_STR("to_numpy"))(
            py::arg("dtype") = float64, py::arg("na_value") = np.attr(CVT_STR("nan"))));
    const auto rows = static_cast<std::size_t>(in.shape(0));
    const auto cols = static_cast<std::size_t>(in.shape(1));
    py::array_t<double, py::array::f_style> out({in.shape(0), in.shape(1)});
    const double *src = in.data();
    double *dst = out.mutable_data();
    {
        cvt::ReleaseGil release;
        cf::apply(step, src, rows, cols, dst);
    }
    py::object result = global(CVT_STR("pd")).attr(CVT_STR("DataFrame"))(
        out, py::arg("index") = df.attr(CVT_STR("index")),
        py::arg("columns") = df.attr(CVT_STR("columns")));
    // Narrower float columns keep their own type, as pandas arithmetic keeps it.
    py::dict narrow;
    py::list dtypes = df.attr(CVT_STR("dtypes")).attr(CVT_STR("tolist"))();
    py::list names = df.attr(CVT_STR("columns")).attr(CVT_STR("tolist"))();
    bool any = false;
    py::object f64 = np.attr(CVT_STR("dtype"))(float64);
    for (std::size_t i = 0; i < dtypes.size(); ++i) {
        py::object dt = dtypes[i];
        if (!dt.equal(f64) && py::str(dt.attr(CVT_STR("kind"))).cast<std::string>() == "f") {
            narrow[names[i]] = dt;
            any = true;
        }
    }
    if (any)
        result = result.attr(CVT_STR("astype"))(narrow);
    return result;
}

py::object factor_clean(py::object df, py::object clean_ty) {
    if (!cvt::truthy(clean_ty))
        return df;
    py::list names = clean_ty.attr(CVT_STR("split"))("-");
    py::list floating;
    floating.append("floating");
    py::object floats = df.attr(CVT_STR("select_dtypes"))(py::arg("include") = floating);
    py::object other = df.attr(CVT_STR("select_dtypes"))(py::arg("exclude") = floating);
    for (auto name : names) {
        const std::string step = py::str(name);
        const StepDef *def = nullptr;
        for (const auto &s : kSteps)
            if (step == s.name)
                def = &s;
        // Only the step names select a function; any other text is an unknown step.
        if (!def)
            cvt::raise(PyExc_AttributeError,
                       py::str("module '{}' has no attribute '_{}'")
                           .format(global(CVT_STR("__name__")), name));
        floats = global(def->function)(floats);
    }
    // Side by side by position: repeated row labels must not multiply rows.
    floats.attr(CVT_STR("index")) = other.attr(CVT_STR("index"));
    return global(CVT_STR("pd"))
        .attr(CVT_STR("concat"))(py::make_tuple(other, floats), py::arg("axis") = 1);
}

} // namespace

CORVANE_MODULE(m) {
    cvt::bind_globals(m);
    m.attr(CVT_STR("np")) = py::module_::import("numpy");
    m.attr(CVT_STR("pd")) = py::module_::import("pandas");
    cvt::def(m, "factor_clean", &factor_clean, "df数据清理，clean_ty清洗方式", py::arg("df"),
          py::arg("clean_ty"));
    for (const auto &s : kSteps) {
        const cf::Step step = s.step;
        cvt::def(m,
            s.function, [step](py::object df) { return run_step(step, df); }, s.doc);
    }
}
