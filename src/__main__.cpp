// veltrane.__main__
#include "interop.hpp"

namespace veltrane {

void make_main(py::module_ /*m*/) {}

} // namespace veltrane
