#include "cvt/cvt.hpp"

namespace cvt {

// Copies name, docstring and other metadata through functools.update_wrapper.
void update_wrapper(py::handle wrapper, py::handle wrapped) {
    lookup(CVT_STR("functools"), CVT_STR("update_wrapper"))(wrapper, wrapped);
}

} // namespace cvt
