// What the package's modules share of the Python side: imports looked up once,
// pydantic and plain record declarations, context managers built from C++
// enter/exit functions, and the process-wide logger.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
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

// ---- methods ----
// One parameter of a method: its name and, when it has one, its default.
struct Parameter {
    const char* name;
    std::optional<py::object> default_value = std::nullopt;
};

// What a method runs: the instance, then one value per parameter (given by
// position or by name, or the parameter's default).
using MethodBody = std::function<py::object(py::handle self, const py::handle* arguments)>;

// Binds `body` as the method `name` of `cls`, with a signature that `inspect`
// reads. The call goes straight from Python's own call protocol to `body`:
// the generator's methods call each other thousands of times per build.
void add_method(py::object cls, const char* name, std::vector<Parameter> parameters,
                MethodBody body);

// Binds a C++ callable as a class-level method of `cls` (the class is the first argument).
template <class F, class... Extra>
void add_classmethod(py::object cls, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function function(std::forward<F>(f), py::name(name), extra...);
    py::setattr(cls, name, builtin("classmethod")(function));
}

// ---- names made once ----
// An interned Python text: attribute and keyword names are made once, when a
// module loads, so that no call builds and hashes them again.
py::str interned(const char* text);

// A call shape with keyword names made once: `call(f, {a, b, x, y})` with the
// shape {"x", "y"} calls f(a, b, x=x, y=y). The last values given are the
// keyword values, in the order of the names.
class KeywordCall {
public:
    KeywordCall(std::initializer_list<const char*> keywords);
    py::object operator()(py::handle callable, std::initializer_list<py::handle> values) const;

private:
    py::tuple names_;
};

// `callable(*values)`, without building an argument tuple.
py::object call(py::handle callable, std::initializer_list<py::handle> values);
// `callable(*arguments, **keywords)`, with the tuple and dict as they are.
py::object call(py::handle callable, const py::tuple& arguments, const py::dict& keywords);
// `owner.name(*values)`, without a bound method in between.
py::object call_method(py::handle owner, const py::str& name,
                       std::initializer_list<py::handle> values = {});
// `item in container`, through the container's own test.
bool contains(py::handle container, py::handle item);
//
// `call`, `call_method` and `KeywordCall` are where a daemon thread of ours
// that is still inside Python when the interpreter shuts down stops for good. CPython up to 3.13
// ends such a thread, once it wants the GIL back, by unwinding its stack;
// the destructors of our frames would then drop Python references without
// the GIL, while the main thread collects garbage. So a thread that the
// shutdown ends inside one of these calls parks there instead, where no
// frame of ours has anything to undo, as later interpreters park it
// themselves. Outside requests, and other calls that may wait long, go
// through them.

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

// A message of ours and the place in our sources that logs it.
template <class Text> struct Logged {
    Logged(Text text, std::source_location where = std::source_location::current())
        : text(std::move(text)), where(where) {}
    Text text;
    std::source_location where;
};

// The process-wide logger as one module of the package uses it. loguru takes a
// record's `name` (and with it `logger.disable("veltrane")` and filters by
// module) from the globals of the calling frame, and its `function` and
// `line` from that frame's code, and C++ has no frame: every record therefore
// passes through a one-line function whose globals are the module's own and
// whose code names the C++ function and line that logged it (one such
// function per place, made the first time it logs). Levels and messages are
// passed on as they are; a message is a fixed text of ours or a Python text
// that already holds its values.
class ModuleLog {
public:
    explicit ModuleLog(const py::module_& module);

    template <class... Args> void debug(Logged<const char*> message, const Args&... args) const {
        emit(debug_, message.where, py::str(message.text), args...);
    }
    template <class... Args> void info(Logged<const char*> message, const Args&... args) const {
        emit(info_, message.where, py::str(message.text), args...);
    }
    template <class... Args> void warning(Logged<const char*> message, const Args&... args) const {
        emit(warning_, message.where, py::str(message.text), args...);
    }
    void debug(const Logged<py::str>& message) const { emit(debug_, message.where, message.text); }
    void info(const Logged<py::str>& message) const { emit(info_, message.where, message.text); }
    void error(const Logged<py::str>& message) const { emit(error_, message.where, message.text); }

private:
    struct Relays;

    void emit(const py::object& level, const std::source_location& where,
              const py::str& message) const {
        call(relay(where, false), {level, message});
    }
    void emit(const py::object& level, const std::source_location& where, const py::str& message,
              const py::handle& value) const {
        call(relay(where, true), {level, message, value});
    }
    const py::object& relay(const std::source_location& where, bool with_value) const;

    std::shared_ptr<Relays> relays_;
    py::object debug_;
    py::object info_;
    py::object warning_;
    py::object error_;
};

// ---- the server's stop ----
// The order of a stop, and why, is told in `__main__`; these are its parts
// that more than one module uses.
//
// The stop's clock starts when the server's input ends or a stop signal
// comes. An MCP client sends SIGTERM 2 s after it closed the input and
// SIGKILL 2 s after that: the abandoned builds must have ended, their
// traces be in the store, and the process be gone before the kill.
constexpr std::chrono::milliseconds abandoned_builds_ended_by{1500};
constexpr std::chrono::milliseconds traces_flushed_by{3000};
constexpr std::chrono::milliseconds process_ended_by{3500};

// Starts `target` on a daemon thread named `name` (the process may end
// while it runs); returns the thread.
py::object start_daemon_thread(const py::object& target, const char* name);
// Calls `callable` on a daemon thread named `name` and waits for it until
// `deadline`; returns whether it finished. A call that outlives the deadline
// goes on in the background.
bool call_until(const py::object& callable, const char* name,
                std::chrono::steady_clock::time_point deadline);

// The calls of one server run, which a stop abandons: an abandoned call
// starts no new outside request (a language-model completion, a catalogue
// read, a Cortex Analyst request, a SQL statement), so that nothing is spent
// on an answer nobody can receive, and its build ends at its next step with
// the abandoned-call error, which ends the build's trace. A request already
// under way is let finish.
class RunCalls {
public:
    // Marks every call of the run, running or still to come, abandoned;
    // returns how many builds were under way.
    int abandon();
    bool abandoned() const { return abandoned_.load(); }
    // Whether a call of the run is running.
    bool calls_running() const { return calls_.load() > 0; }
    // Waits, without the GIL, until no build of the run is under way or
    // `deadline` has passed; returns whether none is.
    bool wait_for_builds(std::chrono::steady_clock::time_point deadline);

private:
    friend class CallOfRun;
    friend class BuildUnderWay;
    std::atomic<bool> abandoned_{false};
    std::atomic<int> calls_{0};
    std::mutex mutex_;
    std::condition_variable ended_;
    int builds_ = 0;
};

// Counts the calling thread, for the scope, as running code of ours that a
// stop may leave behind when `main` returns (a tool call, the server run).
// At the interpreter's shutdown such a thread must be inside one of the
// calls above, where the shutdown parks it, or done: a program that called
// `main` waits, until `threads_sheltered_by`, for those that are neither,
// and from then on a thread that comes back from one of those calls parks.
class LeftBehindAtExit {
public:
    LeftBehindAtExit();
    ~LeftBehindAtExit();
    LeftBehindAtExit(const LeftBehindAtExit&) = delete;
    LeftBehindAtExit& operator=(const LeftBehindAtExit&) = delete;
};
constexpr std::chrono::milliseconds threads_sheltered_by{2000};
// Makes the program's exit wait for the threads above (once per process);
// for a program that goes on after `main`, not for the command.
void shelter_left_behind_threads_at_exit();

// Makes the calling thread run a call of `run` for the scope (a tool call
// on its worker thread); a call of no run (`nullptr`) is never abandoned.
class CallOfRun {
public:
    explicit CallOfRun(std::shared_ptr<RunCalls> run);
    ~CallOfRun();
    CallOfRun(const CallOfRun&) = delete;
    CallOfRun& operator=(const CallOfRun&) = delete;

private:
    std::shared_ptr<RunCalls> run_;
    RunCalls* outer_;
    std::optional<LeftBehindAtExit> left_behind_;
};

// Counts a build of the calling thread's call as under way for the scope.
class BuildUnderWay {
public:
    BuildUnderWay();
    ~BuildUnderWay();
    BuildUnderWay(const BuildUnderWay&) = delete;
    BuildUnderWay& operator=(const BuildUnderWay&) = delete;

private:
    RunCalls* run_;
};

// Whether the calling thread's call has been abandoned.
bool call_abandoned();
// The abandoned-call error's message.
py::str call_abandoned_message();
// Raises the abandoned-call error: RuntimeError("The server is stopping:
// this call was abandoned"), or that message as another kind.
[[noreturn]] void raise_call_abandoned(py::handle kind = PyExc_RuntimeError);
// Called before each outside request: raises the abandoned-call error when
// the calling thread's call has been abandoned.
void before_outside_request();

// The stop of one server run that `main` serves: its clock, its calls and
// the lifespan's exit, held for as long as the run is open, so that a stop
// which the MCP library cannot finish still releases the run. The library
// leaves the lifespan only once every running tool call's worker thread has
// returned, and nothing can abandon such a thread. Whichever of the
// library's exit and a forced stop comes first runs the release; it runs
// once, and the other waits until it has finished. Each run has its own, so
// that a second run in one process stops as the first did.
class RunStop {
public:
    // `for_the_process`: the process ends with the run (the command), so
    // what serves the whole process may be shut down with it.
    explicit RunStop(bool for_the_process) : for_the_process_(for_the_process) {}
    RunStop(const RunStop&) = delete;
    RunStop& operator=(const RunStop&) = delete;

    bool for_the_process() const { return for_the_process_; }

    // Starts the stop's clock; the first mark counts. Callable without the GIL.
    void mark_begun();
    // `after` past the start of the stop, or past now when none began yet.
    std::chrono::steady_clock::time_point deadline(std::chrono::milliseconds after) const;

    // Holds the run's release; `calls` are the run's calls, which a forced
    // stop abandons first.
    void hold_release(ErrorAwareExitFn release, std::shared_ptr<RunCalls> calls);
    // The library's exit: runs the held release with how the scope ended
    // (three `None` on a normal end); its error passes on. Nothing is left
    // to run: returns at once, or once a release running on another thread
    // has finished.
    void release(const py::object& type, const py::object& value, const py::object& traceback);
    // A forced stop: waits for the run's opening to end, then runs the held
    // release (its error is reported, not raised) and returns true. Returns
    // false when there is nothing to force: no run is open, or the library
    // has begun to leave the lifespan, whose own exit is then left to finish.
    bool force_release();
    // The start of a forced stop, callable without the GIL: abandons the
    // run's calls, so that the builds running on other threads stop at
    // their next step while the stop waits for the GIL.
    void abandon_calls();
    // Whether the run has a call running; callable without the GIL.
    bool has_calls();

    // Marks the run as being opened, from the start of the lifespan's entry
    // until it returns or fails: a forced stop waits for the opening to end,
    // so that a connection logged in meanwhile is still logged out.
    class Opening {
    public:
        explicit Opening(std::shared_ptr<RunStop> stop);
        ~Opening();
        Opening(const Opening&) = delete;
        Opening& operator=(const Opening&) = delete;

    private:
        std::shared_ptr<RunStop> stop_;
    };

private:
    class Running;
    std::optional<ErrorAwareExitFn> take_release();
    std::shared_ptr<RunCalls> held_calls();

    const bool for_the_process_;
    std::atomic<std::chrono::steady_clock::rep> began_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<ErrorAwareExitFn> held_;
    std::shared_ptr<RunCalls> calls_;
    bool running_ = false;
    std::thread::id runner_;
    int opening_ = 0;
};

// `after` past the start of `stop`, or past now for a run that no `main`
// serves (one that the MCP library runs inside a larger program).
std::chrono::steady_clock::time_point stop_deadline(const std::shared_ptr<RunStop>& stop,
                                                    std::chrono::milliseconds after);
// The stop of the run that the calling code belongs to: the run `main`
// serves reaches its lifespan through the run's context; none elsewhere.
std::shared_ptr<RunStop> current_run_stop();
// A copy of the calling context in which `stop` is the current run's stop:
// the server run is served within it.
py::object context_of_run(const std::shared_ptr<RunStop>& stop);

// Flushes `stream` (a Python file object, or None); one that is closed has
// nothing left to flush.
void flush(const py::object& stream);

// Ends the process without the interpreter's teardown, once the exit
// handlers have run (until `exit_handlers_by`) and buffered output is
// flushed; exit status 0. Runs once: a second caller waits for the end.
[[noreturn]] void end_process(std::chrono::steady_clock::time_point exit_handlers_by);

// ---- errors with the kinds and messages the callers expect ----
// The traceback of `error` as `__exit__` receives it: None when it has none.
py::object traceback_of(const py::error_already_set& error);

[[noreturn]] void raise_assertion(const char* message = nullptr);
// Raises `kind` with a message that is Python text (kept whole: NUL
// characters, lone surrogates and all).
[[noreturn]] void raise(py::handle kind, const py::str& message);
// Raises an exception object made by the caller.
[[noreturn]] void raise(const py::object& error);

} // namespace interop
} // namespace veltrane
