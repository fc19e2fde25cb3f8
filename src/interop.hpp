// What the package's modules share of the Python side: imports looked up once,
// pydantic and plain record declarations, context managers built from C++
// enter/exit functions, and the process-wide logger.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane {

namespace py = pybind11;

// The body of one module of the package: fills the module object that the
// import system created for it.
using ModuleBody = void (*)(py::module_);

void make_semantic_model(py::module_ m);
void make_generate(py::module_ m);
void make_cortex(py::module_ m);
void make_cortex_analyst_mcp(py::module_ m);
void make_context(py::module_ m);
void make_main(py::module_ m);
void make_version(py::module_ m);

namespace interop {

// `from module import name`, resolved on every call. Use `cached` for what
// may be looked up once per process.
py::object import_from(const char* module, const char* name);

// An object looked up once per process and kept for its lifetime. The
// storage must be a function-local static of the caller:
//   static py::gil_safe_call_once_and_store<py::object> s;
//   return cached(s, [] { return import_from("yaml", "safe_load"); });
template <class F>
const py::object& cached(py::gil_safe_call_once_and_store<py::object>& storage, F&& make) {
    return storage.call_once_and_store_result(std::forward<F>(make)).get_stored();
}

// ---- type expressions for annotations ----
py::object builtin(const char* name);                      // str, bool, int, list ...
py::object list_of(const py::object& item);                // list[item]
py::object optional_of(const py::object& type);            // Optional[type]
py::object literal_of(std::initializer_list<const char*>); // Literal["a", "b"]
py::object any_type();                                     // typing.Any

// ---- pydantic models ----
struct ModelField {
    std::string name;
    py::object annotation;
    // Absent: the field is required. Present: the class attribute that
    // pydantic reads as the default (a value or a `Field(...)` call).
    std::optional<py::object> default_value = std::nullopt;
};

// Declares `class name(BaseModel)` in `module` the way a class statement
// would: pydantic builds exactly the same validator and serializer as for a
// hand-written class, so no layer of ours runs at validation or dump time.
// `base` is one class or a tuple of classes (several bases, in order).
py::object declare_model(py::module_ module, const char* name,
                         const std::vector<ModelField>& fields,
                         std::optional<py::dict> model_config = std::nullopt,
                         py::object base = py::none());

// A plain record (a dataclass) with named fields in order and no defaults.
py::object declare_record(py::module_ module, const char* name,
                          const std::vector<std::pair<std::string, py::object>>& fields,
                          bool frozen = false);

// Binds a C++ callable as a method of `cls` (the instance is the first argument).
template <class F, class... Extra>
void add_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, method);
}

// Binds a C++ callable as a class-level method of `cls` (the class is the first argument).
template <class F, class... Extra>
void add_classmethod(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function function(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, builtin("classmethod")(function));
}

// ---- context managers ----
// `enter` acquires the resource and returns the value bound by `as`;
// `exit` releases it. `exit` always runs when `enter` succeeded, also when
// the scope ends by an exception, which then passes on unchanged.
using EnterFn = std::function<py::object()>;
using ExitFn = std::function<void()>;
// An exit that needs to know how the scope ended: the exception's type, value
// and traceback, or three `None` on a normal end (as `__exit__` receives them).
using ErrorAwareExitFn = std::function<void(const py::object& type, const py::object& value,
                                            const py::object& traceback)>;

py::object make_context_manager(EnterFn enter, ExitFn exit);
py::object make_async_context_manager(EnterFn enter, ExitFn exit);
py::object make_async_context_manager(EnterFn enter, ErrorAwareExitFn exit);

// Registers the classes behind the two context-manager makers; called once
// when the package is loaded.
void register_scope_types(py::module_ m);

// ---- logging: the process-wide loguru logger ----
const py::object& logger();

template <class... Args> void log(const char* level, const char* message, Args&&... args) {
    logger().attr(level)(message, std::forward<Args>(args)...);
}
template <class... Args> void log_debug(const char* message, Args&&... args) {
    log("debug", message, std::forward<Args>(args)...);
}
template <class... Args> void log_info(const char* message, Args&&... args) {
    log("info", message, std::forward<Args>(args)...);
}
template <class... Args> void log_warning(const char* message, Args&&... args) {
    log("warning", message, std::forward<Args>(args)...);
}
template <class... Args> void log_error(const char* message, Args&&... args) {
    log("error", message, std::forward<Args>(args)...);
}

// ---- errors with the kinds and messages the callers expect ----
[[noreturn]] void raise_assertion(const std::string& message = {});

} // namespace interop
} // namespace veltrane
