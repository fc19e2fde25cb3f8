// veltrane.generate
#include "interop.hpp"

namespace veltrane {

void make_generate(py::module_ /*m*/) {}

} // namespace veltrane
