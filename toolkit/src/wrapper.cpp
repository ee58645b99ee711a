#include "cvt/cvt.hpp"

namespace cvt {

void update_wrapper(py::handle wrapper, py::handle wrapped) {
    lookup("functools", "update_wrapper")(wrapper, wrapped);
}

} // namespace cvt
