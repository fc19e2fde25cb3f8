// veltrane.__main__: the command's entry point. The imports come first and
// the dotenv file is loaded only after them, so what the modules read while
// loading (the fixed model file) comes from the process environment alone,
// while `main` (the catalogue client, the Snowflake settings) sees the dotenv
// file's variables too.
#include "interop.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

// How the server stops, in this order, whichever way the stop comes (the
// end of its input, SIGTERM, SIGINT) and whether or not a call is running:
//
// 1. The input ends. A stop signal ends it too: left to the MCP library,
//    SIGTERM ends the process at once, without any clean-up, and SIGINT
//    leaves it waiting, since its stdio transport reads the input in a
//    worker thread that no cancellation interrupts. So while the server
//    runs it reads a pipe that a relay thread feeds from the real standard
//    input; a stop signal wakes the relay, which closes the pipe. A second
//    signal acts as it would without this (the previous handlers are back
//    by then). The stop's clock starts here (interop: an MCP client sends
//    SIGTERM 2 s after it closed the input, SIGKILL 2 s after that).
// 2. The run ends through the lifespan's exit (`cortex_analyst_mcp`): the
//    traces of finished builds are flushed to the tracking store, the
//    run's directory is closed to model files and removed, and only then is
//    the Snowflake session logged out. The library leaves the lifespan only
//    once every running tool call's worker thread has returned, and nothing
//    can abandon that thread: a call waiting on a slow outside service
//    would hold the stop for as long as the service takes. So a run that has
//    not begun to leave its lifespan a short grace after its input ended is
//    ended through that same exit by the relay, and its calls are abandoned
//    without a result. A run that has begun to leave is never cut short.
// 3. The process ends (`interop::end_process`) once the exit handlers have
//    run (MLflow's exports what builds that ended during the stop queued)
//    and buffered output is flushed, with exit status 0, without the
//    interpreter's teardown of the ~700,000 objects the libraries load,
//    which alone takes about 2 s: a client would kill the process in it.
//    The command ends this way after a normal stop as well as a forced one;
//    `main` called from a larger program returns to it instead.
constexpr double stop_grace_seconds = 1.0;

class StopSignalsEndInput {
public:
    StopSignalsEndInput() {
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
            return; // signal handlers can only be set from the main thread
        }
        os_ = py::module_::import("os");
        signal_ = py::module_::import("signal");
        try {
            original_stdin_ = os_.attr("dup")(0).cast<int>();
        } catch (const py::error_already_set&) {
            return; // no standard input to relay; the transport fails on its own
        }
        py::tuple wake = os_.attr("pipe")();
        wake_read_ = wake[0].cast<int>();
        wake_write_ = wake[1].cast<int>();
        py::tuple input = os_.attr("pipe")();
        const int input_read = input[0].cast<int>();
        const int input_write = input[1].cast<int>();
        os_.attr("dup2")(input_read, 0);
        os_.attr("close")(input_read);

        py::object relay_body =
            py::cpp_function([os = os_, source = original_stdin_, wake_fd = wake_read_,
                              sink = input_write, ended = run_ended_]() {
                relay(os, source, wake_fd, sink);
                interop::mark_stop_begun();
                if (!run_ends_within_grace(os, wake_fd, *ended) && interop::force_run_release()) {
                    interop::end_process();
                }
            });
        relay_ = threading.attr("Thread")(py::arg("target") = relay_body,
                                          py::arg("name") = "veltrane stdin relay",
                                          py::arg("daemon") = true);
        relay_.attr("start")();

        py::object stop = py::cpp_function(
            [this](const py::object& /*signum*/, const py::object& /*frame*/) { request_stop(); });
        for (const char* name : {"SIGTERM", "SIGINT"}) {
            py::object signum = signal_.attr(name);
            previous_handlers_.emplace_back(signum, signal_.attr("getsignal")(signum));
            signal_.attr("signal")(signum, stop);
        }
    }

    StopSignalsEndInput(const StopSignalsEndInput&) = delete;
    StopSignalsEndInput& operator=(const StopSignalsEndInput&) = delete;

    ~StopSignalsEndInput() {
        if (relay_.is_none()) {
            return;
        }
        try {
            run_ended_->store(true);
            restore_handlers();
            request_stop();
            // Standard input is the process's own again; a relay blocked on a
            // full pipe that nobody reads any more now fails and ends.
            os_.attr("dup2")(original_stdin_, 0);
            relay_.attr("join")(5.0);
            if (!relay_.attr("is_alive")().cast<bool>()) {
                for (int fd : {original_stdin_, wake_read_, wake_write_}) {
                    os_.attr("close")(fd);
                }
            }
        } catch (const py::error_already_set&) {
            // Nothing to undo beyond this point; the run's own outcome counts.
        }
    }

private:
    static void relay(const py::object& os, int source, int wake, int sink) {
        py::object select = py::module_::import("select").attr("select");
        try {
            while (true) {
                py::tuple ready = select(py::make_tuple(source, wake), py::list(), py::list());
                if (py::list(ready[0]).contains(py::int_(wake))) {
                    break;
                }
                py::bytes data = os.attr("read")(source, 1 << 16);
                if (py::len(data) == 0) {
                    break;
                }
                py::object rest = py::module_::import("builtins").attr("memoryview")(data);
                while (py::len(rest) > 0) {
                    const auto written = os.attr("write")(sink, rest).cast<py::ssize_t>();
                    rest = rest[py::slice(written, py::len(rest), 1)];
                }
            }
        } catch (const py::error_already_set&) {
            // The input failed or the server stopped reading: end it either way.
        }
        os.attr("close")(sink);
    }

    // Waits up to the grace for the run to end (the wake pipe is written
    // when it does); returns whether it did.
    static bool run_ends_within_grace(const py::object& os, int wake,
                                      const std::atomic<bool>& ended) {
        py::object select = py::module_::import("select").attr("select");
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(stop_grace_seconds);
        try {
            while (!ended.load()) {
                const std::chrono::duration<double> left =
                    deadline - std::chrono::steady_clock::now();
                if (left.count() <= 0) {
                    return false;
                }
                py::tuple ready =
                    select(py::make_tuple(wake), py::list(), py::list(), left.count());
                if (py::len(ready[0]) > 0) {
                    os.attr("read")(wake, 64); // a stop signal's byte, or the run's end
                }
            }
        } catch (const py::error_already_set&) {
            // The wake pipe is closed only once the run has ended.
        }
        return true;
    }

    void request_stop() {
        restore_handlers();
        try {
            os_.attr("write")(wake_write_, py::bytes("x", 1));
        } catch (const py::error_already_set&) {
            // Already woken and full: the relay is ending anyway.
        }
    }

    void restore_handlers() {
        for (auto& [signum, handler] : previous_handlers_) {
            signal_.attr("signal")(signum, handler);
        }
        previous_handlers_.clear();
    }

    py::object os_;
    py::object signal_;
    py::object relay_ = py::none();
    std::shared_ptr<std::atomic<bool>> run_ended_ = std::make_shared<std::atomic<bool>>(false);
    int original_stdin_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::vector<std::pair<py::object, py::object>> previous_handlers_;
};

struct Entry {
    py::object client_type;
    py::object context_type;
    py::object with_context;
    py::object config_type;
    py::object mcp;
};

void run_main(const Entry& entry) {
    py::object client = entry.client_type.attr("from_env")();
    py::object config = entry.config_type.attr("from_env")();
    py::object context = entry.context_type(py::arg("client") = client, py::arg("config") = config);
    py::object scope = entry.with_context(context);
    scope.attr("__enter__")();
    try {
        StopSignalsEndInput stop_signals_end_input;
        entry.mcp.attr("run")(py::arg("show_banner") = false);
    } catch (const py::error_already_set& error) {
        scope.attr("__exit__")(error.type(), error.value(), error.trace());
        throw;
    }
    py::object none = py::none();
    scope.attr("__exit__")(none, none, none);
}

// The command calls `main` from the program's own main module (the console
// script, or this module run with `python -m`), after which only the
// interpreter's exit would follow; a larger program (a test, an application
// that embeds the server) calls it from a module of its own and gets
// control back.
bool called_by_the_program() {
    py::object caller_globals = py::module_::import("sys").attr("_getframe")(0).attr("f_globals");
    return caller_globals.attr("get")("__name__").equal(py::str("__main__"));
}

} // namespace

void make_main(py::module_ m) {
    Entry entry;
    entry.client_type = interop::import_from("quarvel.sdk.main_client", "QuarvelClient");
    m.attr("QuarvelClient") = entry.client_type;
    py::object load_dotenv = interop::import_from("dotenv", "load_dotenv");
    m.attr("load_dotenv") = load_dotenv;
    entry.context_type = interop::import_from("veltrane._context", "Context");
    entry.with_context = interop::import_from("veltrane._context", "with_context");
    m.attr("Context") = entry.context_type;
    m.attr("with_context") = entry.with_context;
    entry.config_type = interop::import_from("veltrane.cortex", "SnowflakeProvisioningConfig");
    m.attr("SnowflakeProvisioningConfig") = entry.config_type;
    entry.mcp = interop::import_from("veltrane.cortex_analyst_mcp", "mcp");
    m.attr("mcp") = entry.mcp;

    load_dotenv();

    m.def(
        "main",
        [entry]() {
            const bool as_program = called_by_the_program();
            run_main(entry);
            if (as_program) {
                interop::end_process();
            }
        },
        "Run the MCP server until it is stopped.");

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        run_main(entry);
        interop::end_process();
    }
}

} // namespace veltrane
