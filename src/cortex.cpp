// veltrane.cortex
#include "interop.hpp"

namespace veltrane {

void make_cortex(py::module_ /*m*/) {}

} // namespace veltrane
