// veltrane._context
#include "interop.hpp"

namespace veltrane {

void make_context(py::module_ /*m*/) {}

} // namespace veltrane
