// The package `veltrane`: one extension module that serves its seven
// submodules to the import system. The package itself defines nothing; a
// finder on `sys.meta_path` hands each submodule's body to the interpreter
// when that submodule is first imported.
#include "interop.hpp"

#include <array>
#include <string_view>

namespace veltrane {
namespace {

constexpr std::string_view package_name = "veltrane";

struct Submodule {
    std::string_view name;
    ModuleBody body;
};

constexpr std::array<Submodule, 7> submodules{{
    {"veltrane.__main__", &make_main},
    {"veltrane._context", &make_context},
    {"veltrane._version", &make_version},
    {"veltrane.cortex", &make_cortex},
    {"veltrane.cortex_analyst_mcp", &make_cortex_analyst_mcp},
    {"veltrane.generate", &make_generate},
    {"veltrane.semantic_model", &make_semantic_model},
}};

const Submodule* find_submodule(std::string_view fullname) {
    for (const auto& submodule : submodules) {
        if (submodule.name == fullname) {
            return &submodule;
        }
    }
    return nullptr;
}

// The finder sees every import of the process: a name that is no text, or
// one that UTF-8 cannot hold (a lone surrogate), is simply not one of ours.
const Submodule* find_submodule(py::handle fullname) {
    if (!PyUnicode_Check(fullname.ptr())) {
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(fullname.ptr(), &size);
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return find_submodule(std::string_view(text, static_cast<std::size_t>(size)));
}

// The modules' code lives in the package's library, so their `__file__` is
// that library's path, inside the package directory.
py::object package_file() {
    return py::module_::import("sys").attr("modules")[py::str(package_name)].attr("__file__");
}

// runpy (`python -m veltrane`, `runpy.run_module`) asks the loader for a
// code object and runs it in a namespace of its own making. This one line
// hands that namespace to the loader, which runs the module's body in it.
constexpr const char* run_in_namespace_source = "__loader__.run_in_namespace(globals())";

class SubmoduleImporter {
public:
    py::object find_spec(const py::object& fullname, const py::object& /*path*/,
                         const py::object& /*target*/) {
        if (find_submodule(fullname) == nullptr) {
            return py::none();
        }
        static py::gil_safe_call_once_and_store<py::object> module_spec;
        const auto& make_spec = interop::cached(
            module_spec, [] { return interop::import_from("importlib.machinery", "ModuleSpec"); });
        py::object spec = make_spec(fullname, py::cast(this, py::return_value_policy::reference),
                                    py::arg("origin") = package_file());
        spec.attr("has_location") = true;
        return spec;
    }

    py::object create_module(const py::object& /*spec*/) { return py::none(); }

    void exec_module(py::module_ module) {
        served(module.attr("__spec__").attr("name")).body(module);
    }

    py::object get_code(const py::object& fullname) {
        served(fullname);
        return interop::builtin("compile")(run_in_namespace_source, package_file(), "exec");
    }

    // Runs a module's body in the namespace runpy gives. The body fills a
    // module object: the namespace's own module when there is one (`python -m`
    // runs in `__main__`'s), else a fresh module under the namespace's name,
    // whose contents then become the namespace's.
    void run_in_namespace(const py::dict& namespace_) {
        py::object spec = namespace_.attr("get")("__spec__");
        if (spec.is_none()) {
            throw py::import_error("veltrane's modules run only with their spec");
        }
        const Submodule* submodule = &served(spec.attr("name"));
        py::object run_name = namespace_["__name__"];
        py::object existing = py::module_::import("sys").attr("modules").attr("get")(run_name);
        if (!existing.is_none() && py::getattr(existing, "__dict__", py::none()).is(namespace_)) {
            submodule->body(py::reinterpret_borrow<py::module_>(existing));
            return;
        }
        auto module = py::reinterpret_borrow<py::module_>(
            interop::builtin("__import__")("types").attr("ModuleType")(run_name));
        py::object module_namespace = module.attr("__dict__");
        module_namespace.attr("update")(namespace_);
        submodule->body(module);
        namespace_.attr("update")(module_namespace);
    }

    py::object get_source(const py::object& /*fullname*/) { return py::none(); }

    bool is_package(const py::object& /*fullname*/) { return false; }

private:
    static const Submodule& served(const py::object& fullname) {
        const Submodule* submodule = find_submodule(fullname);
        if (submodule == nullptr) {
            interop::raise(PyExc_ImportError,
                           py::str("veltrane has no module {!r}").format(fullname));
        }
        return *submodule;
    }
};

void install_importer(py::module_ package) {
    py::class_<SubmoduleImporter>(package, "_SubmoduleImporter")
        .def(py::init<>())
        .def("find_spec", &SubmoduleImporter::find_spec, py::arg("fullname"), py::arg("path"),
             py::arg("target") = py::none())
        .def("create_module", &SubmoduleImporter::create_module)
        .def("exec_module", &SubmoduleImporter::exec_module)
        .def("get_code", &SubmoduleImporter::get_code)
        .def("run_in_namespace", &SubmoduleImporter::run_in_namespace)
        .def("get_source", &SubmoduleImporter::get_source)
        .def("is_package", &SubmoduleImporter::is_package);
    py::object importer = package.attr("_SubmoduleImporter")();
    py::module_::import("sys").attr("meta_path").attr("insert")(0, importer);
}

} // namespace
} // namespace veltrane

PYBIND11_MODULE(veltrane, m) {
    using namespace veltrane;
    install_importer(m);
    interop::register_scope_types(m);
    // The package's namespace stays as empty as a package whose `__init__`
    // holds no statements: the helper types live on through their instances.
    for (const char* helper : {"_SubmoduleImporter", "_Scope", "_AsyncScope"}) {
        py::delattr(m, helper);
    }
}
