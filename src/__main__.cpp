// veltrane.__main__: the command's entry point. The imports come first and
// the dotenv file is loaded only after them, so what the modules read while
// loading (the fixed model file) comes from the process environment alone,
// while `main` (the catalogue client, the Snowflake settings) sees the dotenv
// file's variables too.
#include "interop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

// How the server stops, in this order, whichever way the stop comes (the
// end of its input, SIGTERM, SIGINT) and whether or not calls are running.
// Times are on the stop's clock, which starts when the input ends: an MCP
// client sends SIGTERM 2 s after it closed the input and SIGKILL 2 s after
// that, so the whole stop is meant to end within 2 s.
//
// 1. The input ends. A stop signal ends it too: left to the MCP library,
//    SIGTERM ends the process at once, without any clean-up, and SIGINT
//    leaves it waiting, since its stdio transport reads the input in a
//    worker thread that no cancellation interrupts. So while the server
//    runs it reads a pipe that a relay thread feeds from the real standard
//    input; a stop signal wakes the relay, which closes the pipe. The
//    handlers stay for the rest of the process: a further signal only
//    hastens the stop (step 2), and SIGKILL is the one way to end the
//    process without its clean-up.
// 2. The relay, without the GIL, decides whether the library can end the
//    run by itself. With no call running the library leaves the lifespan
//    within milliseconds; with calls running it would wait for their worker
//    threads, which nothing can stop from outside, while they go on
//    spending on answers that no one will read (a client that closed its
//    input reads no more results). So the stop is forced at once when a
//    call is running, when a second stop signal comes, or when the run has
//    not begun to leave its lifespan by the end of the grace,
//    `stop_grace`, which only covers a call that comes in as the input
//    ends. Forcing abandons the run's calls at once, before the relay waits
//    for the GIL that the builds hold in turns, then ends the run through
//    the lifespan's own exit (3); the abandoned calls get no result.
// 3. The lifespan's exit ends the run (`end_run` in `cortex_analyst_mcp`):
//    a. the running calls are abandoned (if the stop has not done so
//       yet): none starts another outside request, and each build ends at
//       its next step with the abandoned-call error, which ends its trace;
//    b. their builds are waited for until `abandoned_builds_ended_by`
//       (1.5 s): with outside services that answer, that is one step;
//    c. the traces are flushed to the tracking store until
//       `traces_flushed_by` (3 s); MLflow's export queue looks for work
//       once a second, so this takes up to 1 s more than the export, and
//       builds that all end at once leave it tens of milliseconds of work
//       each. The bound is past the client's SIGTERM, which by then only
//       hastens the stop (1): a trace lost costs more than a stop that
//       ends later but before the SIGKILL;
//    d. the run's directory is closed to model files and removed;
//    e. the Snowflake session is logged out, last: a slow logout delays
//       only itself. A run that has begun to leave its lifespan by itself
//       runs the same exit and is never cut short.
// 4. The process ends (`interop::end_process`) once the exit handlers have
//    run, until `process_ended_by` (3.5 s), and buffered output is flushed,
//    with exit status 0, without the interpreter's teardown of the ~700,000
//    objects the libraries load, which alone takes about 2 s. The command
//    ends this way after a normal stop as well as a forced one; `main`
//    called from a larger program returns to it instead, with the previous
//    signal handlers back.
constexpr std::chrono::milliseconds stop_grace{500};

// What the stop signals' handler, the relay and the scope share; the
// handler outlives the scope when the process ends after the run.
struct StopSignals {
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<int> received{0};
    std::atomic<bool> run_ended{false};
};

class StopSignalsEndInput {
public:
    // `for_the_process`: the handlers stay until the process ends, as the
    // command's do; otherwise the previous ones are back when the run ends.
    explicit StopSignalsEndInput(bool for_the_process) : for_the_process_(for_the_process) {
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
        py::tuple wake_pipe = os_.attr("pipe")();
        signals_->wake_read = wake_pipe[0].cast<int>();
        signals_->wake_write = wake_pipe[1].cast<int>();
        py::tuple input = os_.attr("pipe")();
        const int input_read = input[0].cast<int>();
        const int input_write = input[1].cast<int>();
        os_.attr("dup2")(input_read, 0);
        os_.attr("close")(input_read);

        py::object relay_body =
            py::cpp_function([source = original_stdin_, sink = input_write, signals = signals_]() {
                bool forced = false;
                {
                    // Nothing here needs Python: the stop is not held up by
                    // the running calls' threads, which hold the GIL in turns.
                    py::gil_scoped_release unlocked;
                    relay(source, signals->wake_read, sink);
                    // The signal that ended the input, if one did, is counted by now.
                    const int at_stop = signals->received.load();
                    interop::mark_stop_begun();
                    forced = !run_ends_within_grace(*signals, at_stop);
                    if (forced) {
                        interop::abandon_held_run_calls();
                    }
                }
                if (forced && interop::force_run_release()) {
                    interop::end_process();
                }
            });
        relay_ = threading.attr("Thread")(py::arg("target") = relay_body,
                                          py::arg("name") = "veltrane stdin relay",
                                          py::arg("daemon") = true);
        relay_.attr("start")();

        py::object stop = py::cpp_function(
            [signals = signals_](const py::object& /*signum*/, const py::object& /*frame*/) {
                ++signals->received;
                wake(*signals);
            });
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
            signals_->run_ended.store(true);
            if (!for_the_process_) {
                restore_handlers();
            }
            wake(*signals_);
            // Standard input is the process's own again; a relay blocked on a
            // full pipe that nobody reads any more now fails and ends.
            os_.attr("dup2")(original_stdin_, 0);
            relay_.attr("join")(5.0);
            // The kept handlers still write to the wake pipe.
            if (!for_the_process_ && !relay_.attr("is_alive")().cast<bool>()) {
                for (int fd : {original_stdin_, signals_->wake_read, signals_->wake_write}) {
                    os_.attr("close")(fd);
                }
            }
        } catch (const py::error_already_set&) {
            // Nothing to undo beyond this point; the run's own outcome counts.
        }
    }

private:
    // Copies the real standard input into the server's pipe until the input
    // ends or a stop signal wakes the relay, then closes the pipe.
    static void relay(int source, int wake, int sink) {
        std::array<pollfd, 2> watched{{{source, POLLIN, 0}, {wake, POLLIN, 0}}};
        std::array<char, 1 << 16> buffer{};
        while (true) {
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (watched[1].revents != 0) {
                break;
            }
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The input ended or failed, or the server stopped reading it:
            // end it either way.
            if (got <= 0 || !write_all(sink, buffer.data(), static_cast<std::size_t>(got))) {
                break;
            }
        }
        ::close(sink);
    }

    static bool write_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // Waits up to the grace for the run to end (the wake pipe is written
    // when it does); returns whether it did. A call running (the library
    // would wait for it), or a stop signal beyond the `at_stop` that ended
    // the input, ends the wait at once.
    static bool run_ends_within_grace(const StopSignals& signals, int at_stop) {
        const auto deadline = std::chrono::steady_clock::now() + stop_grace;
        while (!signals.run_ended.load()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || signals.received.load() > at_stop ||
                interop::held_run_has_calls()) {
                return false;
            }
            // A call may come in just as the input ends: looked for again
            // every few milliseconds.
            pollfd wake{signals.wake_read, POLLIN, 0};
            const auto timeout = std::min(left, std::chrono::milliseconds(20));
            if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) {
                std::array<char, 64> bytes{}; // a stop signal's byte, or the run's end
                if (::read(signals.wake_read, bytes.data(), bytes.size()) <= 0) {
                    return true; // the wake pipe is closed only once the run has ended
                }
            }
        }
        return true;
    }

    static void wake(const StopSignals& signals) {
        // Already woken and full, or closed: the relay is ending anyway.
        if (::write(signals.wake_write, "x", 1) < 0) {
            return;
        }
    }

    void restore_handlers() {
        for (auto& [signum, handler] : previous_handlers_) {
            signal_.attr("signal")(signum, handler);
        }
        previous_handlers_.clear();
    }

    bool for_the_process_;
    py::object os_;
    py::object signal_;
    py::object relay_ = py::none();
    std::shared_ptr<StopSignals> signals_ = std::make_shared<StopSignals>();
    int original_stdin_ = -1;
    std::vector<std::pair<py::object, py::object>> previous_handlers_;
};

struct Entry {
    py::object client_type;
    py::object context_type;
    py::object with_context;
    py::object config_type;
    py::object mcp;
};

// pandas warns on every `read_sql` over a plain DB-API connection, and the
// tool runs its SQL over the connector's own: the warning would fill the
// command's log on every call and tell its user nothing.
void ignore_pandas_connection_warning() {
    interop::import_from("warnings", "filterwarnings")(
        "ignore",
        py::arg("message") = "pandas only supports SQLAlchemy connectable \\(engine/connection\\) "
                             "or database string URI or sqlite3 DBAPI2 connection",
        py::arg("category") = interop::builtin("UserWarning"));
}

void run_main(const Entry& entry, bool as_program) {
    ignore_pandas_connection_warning();
    py::object client = entry.client_type.attr("from_env")();
    py::object config = entry.config_type.attr("from_env")();
    py::object context = entry.context_type(py::arg("client") = client, py::arg("config") = config);
    py::object scope = entry.with_context(context);
    scope.attr("__enter__")();
    try {
        StopSignalsEndInput stop_signals_end_input(as_program);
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
            run_main(entry, as_program);
            if (as_program) {
                interop::end_process();
            }
        },
        "Run the MCP server until it is stopped.");

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        run_main(entry, true);
        interop::end_process();
    }
}

} // namespace veltrane
