// veltrane._version: the package's version as text and as a tuple of numbers.
#include "interop.hpp"

namespace veltrane {

// Fills the module with the package version: the same text under `__version__` and `version`, the
// same number tuple under `__version_tuple__` and `version_tuple`, and those four names listed in
// `__all__`. The annotations type the text names as `str` and the tuple names as `VERSION_TUPLE`,
// which is bound to the builtin `object`, with `TYPE_CHECKING` set false.
void make_version(py::module_ m) {
    const py::str text("0.1.3");
    const py::tuple numbers = py::make_tuple(0, 1, 3);
    const py::object version_tuple_type = interop::builtin("object");

    py::list exported;
    for (const char* name : {"__version__", "__version_tuple__", "version", "version_tuple"}) {
        exported.append(name);
    }
    m.attr("__all__") = exported;
    m.attr("TYPE_CHECKING") = false;
    m.attr("VERSION_TUPLE") = version_tuple_type;

    py::dict annotations;
    annotations["version"] = interop::builtin("str");
    annotations["__version__"] = interop::builtin("str");
    annotations["__version_tuple__"] = version_tuple_type;
    annotations["version_tuple"] = version_tuple_type;
    m.attr("__annotations__") = annotations;

    m.attr("__version__") = text;
    m.attr("version") = text;
    m.attr("__version_tuple__") = numbers;
    m.attr("version_tuple") = numbers;
}

} // namespace veltrane
