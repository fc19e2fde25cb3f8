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

// A stop signal (SIGTERM, SIGINT) ends the server the way the end of its
// input does, so that the lifespan removes the run's temporary directory and
// releases the Snowflake connection before the process ends. Left to the
// MCP library, SIGTERM ends the process at once, without that clean-up, and
// SIGINT leaves it waiting: its stdio transport reads the input in a worker
// thread that no cancellation interrupts, so the run can only end once that
// read returns. So while the server runs it reads a pipe that a relay thread
// feeds from the real standard input; a stop signal wakes the relay, which
// closes the pipe, and the transport sees the end of its input. A second
// signal acts as it would without this (the previous handlers are back by
// then).
//
// Once the input has ended, the run gets a short grace to end on its own.
// The library leaves the lifespan only after every running tool call's worker
// thread has returned, and nothing can abandon that thread: a call waiting on
// a slow outside service (Cortex Analyst, the language model) would hold the
// stop for as long as that service takes. An MCP client does not wait that
// long: it sends SIGTERM 2 s after closing the input and SIGKILL 2 s after
// that, which would leave the temporary directory and the Snowflake session
// behind. So a run that outlives the grace is released here through the
// lifespan's own exit, and the process ends without the abandoned call's
// result.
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
                end_if_run_outlives_grace(os, wake_fd, *ended);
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
    // when it does); a run still going then is released and the process ends.
    static void end_if_run_outlives_grace(const py::object& os, int wake,
                                          const std::atomic<bool>& ended) {
        py::object select = py::module_::import("select").attr("select");
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(stop_grace_seconds);
        try {
            while (!ended.load()) {
                const std::chrono::duration<double> left =
                    deadline - std::chrono::steady_clock::now();
                if (left.count() <= 0) {
                    interop::end_process_now();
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

    m.def("main", [entry]() { run_main(entry); }, "Run the MCP server until it is stopped.");

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        run_main(entry);
    }
}

} // namespace veltrane
