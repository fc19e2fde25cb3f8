// veltrane.cortex_analyst_mcp
#include "interop.hpp"

namespace veltrane {

void make_cortex_analyst_mcp(py::module_ /*m*/) {}

} // namespace veltrane
