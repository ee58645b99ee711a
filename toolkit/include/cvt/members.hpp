// Enumeration members read through a module global (`ORDER_STATUS.FILLED`, `SIDE.BUY`). An
// enumeration's class attribute read runs its metaclass's attribute hook and costs as much as a
// small call; its members can be neither rebound nor deleted, so a member is kept while the
// global is the very same enumeration.
#pragma once
#include <pybind11/pybind11.h>

#include "cvt/call.hpp"
#include "cvt/engine.hpp"
#include "cvt/instance.hpp"
#include "cvt/names.hpp"

namespace cvt {
namespace py = pybind11;

class MemberCache {
  public:
    // `source.name`, kept only while `source` is a class whose metaclass guards its attributes
    // (as the enumerations' does); anything else (a namespace standing in for the enumeration,
    // say) is read afresh at every use.
    py::object get(py::handle source, py::handle name) {
        if (!PyType_Check(source.ptr()) ||
            Py_TYPE(source.ptr())->tp_setattro == PyType_Type.tp_setattro)
            return get_attr(source, name);
        return py::reinterpret_borrow<py::object>(
            cache_.get(source, [name](py::handle e) { return get_attr(e, name); }));
    }

  private:
    ByIdentity cache_;
};

} // namespace cvt

// `<global>.<member>` of the calling module's globals, e.g. CVT_MEMBER("SIDE", "BUY"): one
// cache per use site, made without calling into Python and kept for the process.
#define CVT_MEMBER(global_name, member_name)                                                       \
    ([]() -> ::pybind11::object {                                                                  \
        static auto *cvt_cache_ = new ::cvt::MemberCache;                                          \
        return cvt_cache_->get(::cvt::global(CVT_STR(global_name)), CVT_STR(member_name));         \
    }())
