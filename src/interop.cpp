#include "interop.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

namespace veltrane::interop {

py::object import_from(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object builtin(const char* name) {
    static py::gil_safe_call_once_and_store<py::object> builtins;
    return cached(builtins, [] { return py::object(py::module_::import("builtins")); }).attr(name);
}

namespace {

const py::object& typing() {
    static py::gil_safe_call_once_and_store<py::object> storage;
    return cached(storage, [] { return py::object(py::module_::import("typing")); });
}

} // namespace

py::object list_of(const py::object& item) {
    return builtin("list")[item];
}

py::object optional_of(const py::object& type) {
    return typing().attr("Optional")[type];
}

py::object literal_of(std::initializer_list<const char*> texts) {
    py::tuple choices(texts.size());
    std::size_t i = 0;
    for (const char* text : texts) {
        choices[i++] = py::str(text);
    }
    return typing().attr("Literal")[choices];
}

py::object any_type() {
    return typing().attr("Any");
}

py::object declare_model(py::module_ module, const char* name,
                         const std::vector<ModelField>& fields,
                         std::optional<py::dict> model_config, py::object base) {
    if (base.is_none()) {
        static py::gil_safe_call_once_and_store<py::object> base_model;
        base = cached(base_model, [] { return import_from("pydantic", "BaseModel"); });
    }
    py::dict annotations;
    py::dict namespace_;
    namespace_["__module__"] = module.attr("__name__");
    namespace_["__qualname__"] = name;
    for (const auto& field : fields) {
        annotations[field.name.c_str()] = field.annotation;
        if (field.default_value) {
            namespace_[field.name.c_str()] = *field.default_value;
        }
    }
    namespace_["__annotations__"] = annotations;
    if (model_config) {
        namespace_["model_config"] = *model_config;
    }
    py::tuple bases = py::isinstance<py::tuple>(base) ? py::tuple(base) : py::make_tuple(base);
    py::object metaclass = py::type::of(bases[0]);
    py::object cls = metaclass(name, bases, namespace_);
    module.attr(name) = cls;
    return cls;
}

py::object declare_record(py::module_ module, const char* name,
                          const std::vector<std::pair<std::string, py::object>>& fields,
                          bool frozen) {
    static py::gil_safe_call_once_and_store<py::object> make_dataclass;
    const auto& make =
        cached(make_dataclass, [] { return import_from("dataclasses", "make_dataclass"); });
    py::list spec;
    for (const auto& [field, type] : fields) {
        spec.append(py::make_tuple(field, type));
    }
    // `make_dataclass` takes a `module` keyword only from 3.12 on; setting
    // `__module__` afterwards does the same on every supported version.
    py::object cls = make(name, spec, py::arg("frozen") = frozen);
    cls.attr("__module__") = module.attr("__name__");
    module.attr(name) = cls;
    return cls;
}

// ---- methods ----

namespace {

constexpr std::size_t max_parameters = 8;

struct BoundMethod {
    std::string name;
    std::string doc;
    std::vector<py::str> names;
    std::vector<std::optional<py::object>> defaults;
    MethodBody body;
    PyMethodDef def{};
};

// Matches the arguments of one call to the method's parameters, as Python
// does for a function, then runs the body; errors leave as Python errors.
PyObject* call_bound_method(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
    auto* method = static_cast<BoundMethod*>(PyCapsule_GetPointer(capsule, nullptr));
    if (method == nullptr) {
        return nullptr;
    }
    const char* name = method->name.c_str();
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const std::size_t count = method->names.size();
    if (given < 1) {
        PyErr_Format(PyExc_TypeError, "%s() needs the instance as its first argument", name);
        return nullptr;
    }
    if (static_cast<std::size_t>(given - 1) > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                     name, count + 1, given);
        return nullptr;
    }
    std::array<PyObject*, max_parameters> values{};
    for (Py_ssize_t i = 1; i < given; ++i) {
        values[static_cast<std::size_t>(i - 1)] = args[i];
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        std::size_t at = count;
        for (std::size_t p = 0; p < count && at == count; ++p) {
            if (keyword == method->names[p].ptr()) {
                at = p;
            }
        }
        for (std::size_t p = 0; p < count && at == count; ++p) {
            const int equal = PyObject_RichCompareBool(keyword, method->names[p].ptr(), Py_EQ);
            if (equal < 0) {
                return nullptr;
            }
            if (equal == 1) {
                at = p;
            }
        }
        if (at == count) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", name,
                         keyword);
            return nullptr;
        }
        if (values[at] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument %R", name,
                         keyword);
            return nullptr;
        }
        values[at] = args[given + k];
    }
    std::array<py::handle, max_parameters> arguments{};
    for (std::size_t p = 0; p < count; ++p) {
        if (values[p] == nullptr) {
            if (!method->defaults[p]) {
                PyErr_Format(PyExc_TypeError, "%s() missing required argument %R", name,
                             method->names[p].ptr());
                return nullptr;
            }
            values[p] = method->defaults[p]->ptr();
        }
        arguments[p] = values[p];
    }
    try {
        return method->body(args[0], arguments.data()).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

} // namespace

void add_method(py::object cls, const char* name, std::vector<Parameter> parameters,
                MethodBody body) {
    if (parameters.size() > max_parameters) {
        throw std::length_error("too many parameters for one method");
    }
    auto method = std::make_unique<BoundMethod>();
    method->name = name;
    method->doc = method->name + "(self";
    for (const auto& parameter : parameters) {
        method->names.push_back(interned(parameter.name));
        method->defaults.push_back(parameter.default_value);
        method->doc += std::string(", ") + parameter.name;
        if (parameter.default_value) {
            method->doc += "=" + py::repr(*parameter.default_value).cast<std::string>();
        }
    }
    method->doc += ")\n--\n\n";
    method->body = std::move(body);
    method->def.ml_name = method->name.c_str();
    method->def.ml_meth =
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_bound_method));
    method->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    method->def.ml_doc = method->doc.c_str();
    // The capsule owns the method's table; the function holds the capsule.
    py::capsule owner(method.get(), [](void* held) { delete static_cast<BoundMethod*>(held); });
    PyMethodDef* def = &method.release()->def;
    py::object module_name = py::getattr(cls, "__module__", py::none());
    auto function =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, owner.ptr(), module_name.ptr()));
    if (!function) {
        throw py::error_already_set();
    }
    // A function of our own binds to an instance like a Python function does.
    auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!bound) {
        throw py::error_already_set();
    }
    py::setattr(cls, name, bound);
}

// ---- context managers ----

namespace {

// One use of a resource scope: `enter` runs once, and `exit` runs once for
// each successful `enter`, whatever ends the scope.
class Scope {
public:
    Scope(EnterFn enter, ExitFn exit)
        : enter_(std::move(enter)),
          exit_([exit = std::move(exit)](const py::object&, const py::object&, const py::object&) {
              exit();
          }) {}
    Scope(EnterFn enter, ErrorAwareExitFn exit)
        : enter_(std::move(enter)), exit_(std::move(exit)) {}

    py::object enter() {
        if (entered_) {
            throw py::value_error("this scope has been entered already");
        }
        py::object value = enter_();
        entered_ = true;
        return value;
    }

    void exit(const py::args& error) {
        if (!entered_) {
            return;
        }
        entered_ = false;
        const auto at = [&](std::size_t i) -> py::object {
            return i < error.size() ? py::object(error[i]) : py::object(py::none());
        };
        exit_(at(0), at(1), at(2));
    }

private:
    EnterFn enter_;
    ErrorAwareExitFn exit_;
    bool entered_ = false;
};

class SyncScope : public Scope {
    using Scope::Scope;
};
class AsyncScope : public Scope {
    using Scope::Scope;
};

// An awaitable that is already complete: the enter and exit steps are
// ordinary calls, the event loop only needs something to await.
py::object completed(py::object value) {
    static py::gil_safe_call_once_and_store<py::object> get_running_loop;
    const auto& loop_of =
        cached(get_running_loop, [] { return import_from("asyncio", "get_running_loop"); });
    py::object future = loop_of().attr("create_future")();
    future.attr("set_result")(std::move(value));
    return future;
}

} // namespace

void register_scope_types(py::module_ m) {
    // pybind11's registry refers to a bound type only weakly: the package
    // drops the names from its namespace, so the types are kept alive here,
    // or the first scope made after loading would find its type gone.
    static py::gil_safe_call_once_and_store<py::object> sync_type;
    static py::gil_safe_call_once_and_store<py::object> async_type;
    sync_type.call_once_and_store_result([&] {
        return py::object(py::class_<SyncScope>(m, "_Scope")
                              .def("__enter__", &SyncScope::enter)
                              .def("__exit__", [](SyncScope& self, const py::args& error) {
                                  self.exit(error);
                                  return false;
                              }));
    });
    async_type.call_once_and_store_result([&] {
        return py::object(
            py::class_<AsyncScope>(m, "_AsyncScope")
                .def("__aenter__", [](AsyncScope& self) { return completed(self.enter()); })
                .def("__aexit__", [](AsyncScope& self, const py::args& error) {
                    self.exit(error);
                    return completed(py::bool_(false));
                }));
    });
}

py::object make_context_manager(EnterFn enter, ExitFn exit) {
    return py::cast(SyncScope(std::move(enter), std::move(exit)));
}

py::object make_async_context_manager(EnterFn enter, ExitFn exit) {
    return py::cast(AsyncScope(std::move(enter), std::move(exit)));
}

py::object make_async_context_manager(EnterFn enter, ErrorAwareExitFn exit) {
    return py::cast(AsyncScope(std::move(enter), std::move(exit)));
}

// ---- names and calls ----

py::str interned(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (name == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(name);
}

KeywordCall::KeywordCall(std::initializer_list<const char*> keywords) : names_(keywords.size()) {
    std::size_t i = 0;
    for (const char* keyword : keywords) {
        names_[i++] = interned(keyword);
    }
}

// ---- threads left behind at the interpreter's shutdown ----

namespace {

struct LeftBehind {
    std::mutex mutex;
    std::condition_variable changed;
    // Threads of ours outside the calls below, in code that a stop may leave
    // behind.
    int exposed = 0;
    // Set under the GIL by the program's exit.
    std::atomic<bool> shutting_down{false};
};

LeftBehind& left_behind() {
    static auto* state = new LeftBehind;
    return *state;
}

// This thread's scopes of `LeftBehindAtExit`, and its calls into Python
// under way within them.
thread_local int left_behind_depth = 0;
thread_local int calls_depth = 0;

// Nothing on this thread touches Python again; the process ends around it.
[[noreturn]] void park_for_good() {
    while (true) {
        ::pause();
    }
}

void change_exposed(int by) {
    auto& state = left_behind();
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.exposed += by;
    }
    state.changed.notify_all();
}

// A call from our code into Python, where the interpreter's shutdown parks
// a thread left behind (see `call` in the header). `raw`
// is the bare C call: this frame, and the caller's up to the arguments it
// holds, have nothing to undo.
template <class Raw> PyObject* call_into_python(Raw&& raw) {
    const bool left_behind_thread = left_behind_depth > 0;
    const bool sheltering = left_behind_thread && calls_depth == 0;
    if (left_behind_thread) {
        ++calls_depth;
    }
    if (sheltering) {
        change_exposed(-1);
    }
    PyObject* result = nullptr;
    try {
        result = raw();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
    if (left_behind_thread) {
        --calls_depth;
    }
    if (sheltering) {
        // The GIL orders this look with the exit's: a thread either comes
        // back before the exit began, and is waited for, or parks here.
        if (left_behind().shutting_down.load()) {
            PyEval_SaveThread();
            park_for_good();
        }
        change_exposed(+1);
    }
    return result;
}

} // namespace

LeftBehindAtExit::LeftBehindAtExit() {
    if (left_behind_depth++ == 0) {
        change_exposed(+1);
    }
}

LeftBehindAtExit::~LeftBehindAtExit() {
    if (--left_behind_depth == 0) {
        change_exposed(-1);
    }
}

void shelter_left_behind_threads_at_exit() {
    static bool registered = false;
    if (std::exchange(registered, true)) {
        return;
    }
    import_from("atexit", "register")(py::cpp_function([] {
        auto& state = left_behind();
        state.shutting_down.store(true);
        // The threads need the GIL to reach a call or their end; the lock is
        // let go before the GIL is taken back.
        const py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait_for(lock, threads_sheltered_by, [&] { return state.exposed == 0; });
    }));
}

namespace {

// Up to this many arguments travel on the stack; more are never passed here.
constexpr std::size_t max_arguments = 15;

py::object vectorcall(py::handle callable, std::initializer_list<py::handle> values,
                      py::handle keyword_names) {
    const std::size_t keywords =
        keyword_names ? static_cast<std::size_t>(PyTuple_GET_SIZE(keyword_names.ptr())) : 0;
    if (values.size() > max_arguments || keywords > values.size()) {
        throw std::length_error("too many arguments for one call");
    }
    // Slot 0 stays free, so that a callee may put `self` there (the offset flag).
    std::array<PyObject*, max_arguments + 1> arguments{};
    std::size_t i = 1;
    for (const py::handle value : values) {
        arguments[i++] = value.ptr();
    }
    PyObject* result = call_into_python([&] {
        return PyObject_Vectorcall(callable.ptr(), arguments.data() + 1,
                                   (values.size() - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   keywords ? keyword_names.ptr() : nullptr);
    });
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

} // namespace

py::object KeywordCall::operator()(py::handle callable,
                                   std::initializer_list<py::handle> values) const {
    return vectorcall(callable, values, names_);
}

py::object call(py::handle callable, std::initializer_list<py::handle> values) {
    return vectorcall(callable, values, py::handle());
}

py::object call(py::handle callable, const py::tuple& arguments, const py::dict& keywords) {
    PyObject* result = call_into_python(
        [&] { return PyObject_Call(callable.ptr(), arguments.ptr(), keywords.ptr()); });
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

py::object call_method(py::handle owner, const py::str& name,
                       std::initializer_list<py::handle> values) {
    if (values.size() >= max_arguments) {
        throw std::length_error("too many arguments for one call");
    }
    std::array<PyObject*, max_arguments + 1> arguments{};
    arguments[0] = owner.ptr();
    std::size_t i = 1;
    for (const py::handle value : values) {
        arguments[i++] = value.ptr();
    }
    PyObject* result = call_into_python([&] {
        return PyObject_VectorcallMethod(name.ptr(), arguments.data(),
                                         (values.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr);
    });
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// ---- logging ----

const py::object& logger() {
    static py::gil_safe_call_once_and_store<py::object> storage;
    return cached(storage, [] { return import_from("loguru", "logger"); });
}

namespace {

// The frames that loguru reads: their globals are the emitting module's.
constexpr const char* relay_source = "lambda log, message: log(message)";
constexpr const char* relay_with_value_source = "lambda log, message, value: log(message, value)";

// "void veltrane::{anonymous}::end_run(const Refs&, ...)" and
// "veltrane::{anonymous}::app_lifespan(const Refs&)::<lambda()>" give
// "end_run" and "app_lifespan".
std::string bare_function_name(std::string_view signature) {
    signature = signature.substr(0, signature.find('('));
    if (const auto scope = signature.rfind("::"); scope != std::string_view::npos) {
        signature.remove_prefix(scope + 2);
    }
    if (const auto space = signature.rfind(' '); space != std::string_view::npos) {
        signature.remove_prefix(space + 1);
    }
    return std::string(signature);
}

} // namespace

struct ModuleLog::Relays {
    py::object globals;
    py::object code;
    py::object code_with_value;
    // By the place that logs: its function's signature (one text per
    // function), its line, and whether a value is passed on.
    std::map<std::tuple<const char*, std::uint_least32_t, bool>, py::object> made;
};

ModuleLog::ModuleLog(const py::module_& module)
    : relays_(std::make_shared<Relays>()), debug_(logger().attr("debug")),
      info_(logger().attr("info")), warning_(logger().attr("warning")),
      error_(logger().attr("error")) {
    relays_->globals = module.attr("__dict__");
    const auto code = [&](const char* source) -> py::object {
        return builtin("eval")(builtin("compile")(source, module.attr("__file__"), "eval"),
                               relays_->globals)
            .attr("__code__");
    };
    relays_->code = code(relay_source);
    relays_->code_with_value = code(relay_with_value_source);
}

const py::object& ModuleLog::relay(const std::source_location& where, bool with_value) const {
    const auto key = std::make_tuple(where.function_name(), where.line(), with_value);
    auto found = relays_->made.find(key);
    if (found == relays_->made.end()) {
        const py::object& code = with_value ? relays_->code_with_value : relays_->code;
        py::object placed =
            code.attr("replace")(py::arg("co_name") = bare_function_name(where.function_name()),
                                 py::arg("co_firstlineno") = where.line());
        found = relays_->made
                    .emplace(key, import_from("types", "FunctionType")(placed, relays_->globals))
                    .first;
    }
    return found->second;
}

// ---- the server's stop ----

py::object start_daemon_thread(const py::object& target, const char* name) {
    py::object thread = import_from("threading", "Thread")(
        py::arg("target") = target, py::arg("name") = name, py::arg("daemon") = true);
    thread.attr("start")();
    return thread;
}

bool call_until(const py::object& callable, const char* name,
                std::chrono::steady_clock::time_point deadline) {
    py::object thread = start_daemon_thread(callable, name);
    const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    thread.attr("join")(std::max(left.count(), 0.0));
    return !thread.attr("is_alive")().cast<bool>();
}

// ---- calls a stop abandons ----

namespace {

// The run of the call that the calling thread runs, if any.
thread_local RunCalls* current_run = nullptr;

} // namespace

int RunCalls::abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_.store(true);
    return builds_;
}

bool RunCalls::wait_for_builds(std::chrono::steady_clock::time_point deadline) {
    py::gil_scoped_release unlocked; // the builds need the GIL to reach their next step
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_until(lock, deadline, [this] { return builds_ == 0; });
}

CallOfRun::CallOfRun(std::shared_ptr<RunCalls> run) : run_(std::move(run)), outer_(current_run) {
    current_run = run_.get();
    if (run_) {
        ++run_->calls_;
        left_behind_.emplace();
    }
}

CallOfRun::~CallOfRun() {
    if (run_) {
        --run_->calls_;
    }
    current_run = outer_;
}

BuildUnderWay::BuildUnderWay() : run_(current_run) {
    if (run_ != nullptr) {
        std::lock_guard<std::mutex> lock(run_->mutex_);
        ++run_->builds_;
    }
}

BuildUnderWay::~BuildUnderWay() {
    if (run_ == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(run_->mutex_);
        --run_->builds_;
    }
    run_->ended_.notify_all();
}

bool call_abandoned() {
    return current_run != nullptr && current_run->abandoned();
}

py::str call_abandoned_message() {
    return py::str("The server is stopping: this call was abandoned");
}

void raise_call_abandoned(py::handle kind) {
    raise(kind, call_abandoned_message());
}

void before_outside_request() {
    if (call_abandoned()) {
        raise_call_abandoned();
    }
}

// ---- the stop of one run ----

void RunStop::mark_begun() {
    std::chrono::steady_clock::rep none = 0;
    began_.compare_exchange_strong(none,
                                   std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::time_point RunStop::deadline(std::chrono::milliseconds after) const {
    const auto began = began_.load();
    const auto start =
        began == 0
            ? std::chrono::steady_clock::now()
            : std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(began));
    return start + after;
}

// Marks the release finished, also when it failed, and wakes whoever waits.
class RunStop::Running {
public:
    explicit Running(RunStop& stop) : stop_(stop) {}
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        {
            std::lock_guard<std::mutex> lock(stop_.mutex_);
            stop_.running_ = false;
        }
        stop_.finished_.notify_all();
    }

private:
    RunStop& stop_;
};

// Takes the held release for this thread to run; the caller holds the mutex.
std::optional<ErrorAwareExitFn> RunStop::take_release() {
    std::optional<ErrorAwareExitFn> release;
    if (held_) {
        release.swap(held_);
        calls_.reset();
        running_ = true;
        runner_ = std::this_thread::get_id();
    }
    return release;
}

RunStop::Opening::Opening(std::shared_ptr<RunStop> stop) : stop_(std::move(stop)) {
    if (stop_) {
        std::lock_guard<std::mutex> lock(stop_->mutex_);
        ++stop_->opening_;
    }
}

RunStop::Opening::~Opening() {
    if (!stop_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stop_->mutex_);
        --stop_->opening_;
    }
    stop_->finished_.notify_all();
}

void RunStop::hold_release(ErrorAwareExitFn release, std::shared_ptr<RunCalls> calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = std::move(release);
    calls_ = std::move(calls);
}

std::shared_ptr<RunCalls> RunStop::held_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ ? calls_ : nullptr;
}

void RunStop::abandon_calls() {
    if (const auto calls = held_calls()) {
        calls->abandon();
    }
}

bool RunStop::has_calls() {
    const auto calls = held_calls();
    return calls && calls->calls_running();
}

void RunStop::release(const py::object& type, const py::object& value,
                      const py::object& traceback) {
    std::optional<ErrorAwareExitFn> release;
    bool wait = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        release = take_release();
        // The thread that runs the release may come back here (a signal
        // handler on it): it must not wait for itself.
        wait = !release && running_ && runner_ != std::this_thread::get_id();
    }
    if (release) {
        Running running(*this);
        (*release)(type, value, traceback);
        return;
    }
    if (wait) {
        // The runner needs the GIL to finish; the mutex is let go before the
        // GIL is taken back.
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return !running_; });
    }
}

bool RunStop::force_release() {
    std::optional<ErrorAwareExitFn> release;
    {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return opening_ == 0; });
        release = take_release();
    }
    if (!release) {
        return false;
    }
    Running running(*this);
    const py::object none = py::none();
    try {
        (*release)(none, none, none);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("releasing the server run at a forced stop");
    }
    return true;
}

std::chrono::steady_clock::time_point stop_deadline(const std::shared_ptr<RunStop>& stop,
                                                    std::chrono::milliseconds after) {
    return stop ? stop->deadline(after) : std::chrono::steady_clock::now() + after;
}

namespace {

// Where the run's context keeps its stop. A context variable, not a global:
// the lifespan runs in tasks that start from the run's context, and two
// runs in one process each find their own.
const py::object& run_stop_variable() {
    static py::gil_safe_call_once_and_store<py::object> storage;
    return cached(storage, [] {
        return import_from("contextvars", "ContextVar")("veltrane_run_stop",
                                                        py::arg("default") = py::none());
    });
}

} // namespace

std::shared_ptr<RunStop> current_run_stop() {
    py::object held = run_stop_variable().attr("get")();
    if (held.is_none()) {
        return nullptr;
    }
    return *static_cast<std::shared_ptr<RunStop>*>(
        py::reinterpret_borrow<py::capsule>(held).get_pointer());
}

py::object context_of_run(const std::shared_ptr<RunStop>& stop) {
    py::capsule held(new std::shared_ptr<RunStop>(stop),
                     [](void* pointer) { delete static_cast<std::shared_ptr<RunStop>*>(pointer); });
    py::object context = import_from("contextvars", "copy_context")();
    context.attr("run")(run_stop_variable().attr("set"), held);
    return context;
}

void flush(const py::object& stream) {
    if (!stream.is_none()) {
        try {
            stream.attr("flush")();
        } catch (const py::error_already_set&) {
            // A closed stream has nothing left to flush.
        }
    }
}

namespace {

void flush_output() {
    py::module_ sys = py::module_::import("sys");
    // The original streams too: a library may hold and write to them.
    for (const char* name : {"stdout", "__stdout__", "stderr", "__stderr__"}) {
        flush(py::getattr(sys, name, py::none()));
    }
    std::fflush(nullptr);
}

} // namespace

void end_process(std::chrono::steady_clock::time_point exit_handlers_by) {
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        // The first caller ends the process; nothing here may run on.
        py::gil_scoped_release unlocked;
        while (true) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    // The exit handlers are what a normal exit would run first: among them
    // MLflow's, which exports the traces still queued, the log sinks' and
    // the logging module's. A stalled tracking store must not hold the
    // process past the deadline.
    try {
        if (!call_until(import_from("atexit", "_run_exitfuncs"), "veltrane exit handlers",
                        exit_handlers_by)) {
            py::module_::import("sys").attr("stderr").attr("write")(
                "veltrane: the exit handlers did not finish in time; ending without them\n");
        }
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable("running the exit handlers at the server's stop");
    }
    flush_output();
    std::_Exit(0);
}

// ---- errors ----

py::object traceback_of(const py::error_already_set& error) {
    return error.trace() ? error.trace() : py::none();
}

void raise_assertion(const char* message) {
    if (message == nullptr) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    raise(PyExc_AssertionError, py::str(message));
}

void raise(py::handle kind, const py::str& message) {
    PyErr_SetObject(kind.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise(const py::object& error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

} // namespace veltrane::interop
