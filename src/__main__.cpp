// veltrane.__main__: the command's entry point. The imports come first and
// the dotenv file is loaded only after them, so what the modules read while
// loading (the fixed model file) comes from the process environment alone,
// while `main` (the catalogue client, the Snowflake settings) sees the dotenv
// file's variables too.
#include "interop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

// The protocol channel. The MCP stdio transport speaks JSON-RPC over the
// process's standard streams, and a client reads every line of standard
// output as a message; yet libraries print there (litellm prints a help
// banner to standard output whenever a completion fails), Python code
// through `sys.stdout` and C code through file descriptor 1. So while the
// server runs the protocol alone owns the real standard output: the
// transport is given its own streams (a duplicate of the real standard
// output, and the pipe that the input relay feeds, below), while
// descriptor 1 points at standard error and `sys.stdout` writes to it;
// descriptor 0 reads nothing. What any library prints then lands in the
// log, beside the server's own lines. The command diverts descriptor 1 as
// soon as this module loads, before its imports (a library may print, or
// start a helper process, while it loads), and keeps it so until the
// process ends; `main` called from a larger program gives the program its
// standard streams back when it returns, once what was printed meanwhile
// is flushed into the log.
//
// How a run is served and stopped, in this order, whichever way the stop
// comes (the end of its input, SIGTERM, SIGINT) and whether or not calls
// are running. Times are on the stop's clock (`interop::RunStop`, one per
// run), which starts when the input ends: an MCP client sends SIGTERM 2 s
// after it closed the input and SIGKILL 2 s after that, so the whole stop
// is meant to end within 2 s.
//
// 0. `main` serves the run on a thread of its own, in a copy of its context
//    that carries the run context and the run's stop, and waits until the
//    run has ended or has been released by a forced stop (3): the MCP
//    library's `run` does not return while a tool call's worker thread
//    runs, and nothing can stop such a thread from outside.
// 1. The input ends. A stop signal ends it too: left to the MCP library,
//    SIGTERM ends the process at once, without any clean-up, and SIGINT
//    leaves it waiting, since its stdio transport reads the input in a
//    worker thread that no cancellation interrupts. So the transport reads
//    a pipe that a relay thread feeds from the real standard input; a stop
//    signal wakes the relay, which closes the pipe. In the command the
//    handlers stay for the rest of the process: a further signal only
//    hastens the stop (step 2), and SIGKILL is the one way to end the
//    process without its clean-up.
// 2. The relay, without the GIL, decides whether the library can end the
//    run by itself. With no call running the library leaves the lifespan
//    within milliseconds; with calls running it would wait for their worker
//    threads while they go on spending on answers that no one will read (a
//    client that closed its input reads no more results). So the stop is
//    forced at once when a call is running, when a second stop signal
//    comes, or when the run has not begun to leave its lifespan by the end
//    of the grace, `stop_grace`, which only covers a call that comes in as
//    the input ends. Forcing abandons the run's calls at once, before the
//    relay waits for the GIL that the builds hold in turns, then ends the
//    run through the lifespan's own exit (3); the abandoned calls get no
//    result.
// 3. The lifespan's exit ends the run (`end_run` in `cortex_analyst_mcp`):
//    a. the running calls are abandoned (if the stop has not done so
//       yet): none starts another outside request, and each build ends at
//       its next step with the abandoned-call error, which ends its trace;
//    b. their builds are waited for until `abandoned_builds_ended_by`
//       (1.5 s): with outside services that answer, that is one step;
//    c. the traces are flushed to the tracking store until
//       `traces_flushed_by` (3 s), and a build still writing its own trace
//       is waited for until then too; MLflow's export queue looks for work
//       once a second, so this takes up to 1 s more than the export, and
//       builds that all end at once leave it tens of milliseconds of work
//       each. The bound is past the client's SIGTERM, which by then only
//       hastens the stop (1): a trace lost costs more than a stop that
//       ends later but before the SIGKILL;
//    d. the run's directory is closed to model files and removed;
//    e. the Snowflake session is logged out, last: a slow logout delays
//       only itself. A run that has begun to leave its lifespan by itself
//       runs the same exit and is never cut short.
// 4. `main` returns once the run has ended or been released. A forced
//    stop leaves the run's thread behind, to end as its abandoned calls do
//    (each at its next step, once its outside request has answered); a
//    later `main` in the same process waits for it, since the library's
//    lifespan is still held until then, but no longer than
//    `previous_run_ended_by`, and a stop signal ends the wait. Should the
//    program end first, the threads left behind park at the interpreter's
//    shutdown instead of unwinding through our frames (`interop::call`).
// 5. The command then ends the process (`interop::end_process`) once the
//    exit handlers have run, until `process_ended_by` (3.5 s), and buffered
//    output is flushed, with exit status 0, without the interpreter's
//    teardown of the ~700,000 objects the libraries load, which alone takes
//    about 2 s. `main` never ends the process itself: a larger program
//    that calls it gets control back, with its signal handlers and standard
//    streams.
constexpr std::chrono::milliseconds stop_grace{500};

// A file descriptor of ours, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A duplicate of `fd` above the standard descriptors, not inherited by
// child processes; none when `fd` is not open.
Descriptor duplicate(int fd) {
    return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

Descriptor open_null(int flags) {
    return Descriptor(::open("/dev/null", flags | O_CLOEXEC));
}

struct Pipe {
    Descriptor read;
    Descriptor write;
};

Pipe make_pipe(int flags = 0) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | flags) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    return {Descriptor(ends[0]), Descriptor(ends[1])};
}

bool write_all(int fd, const char* data, std::size_t size) {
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

// What the relay, the stop signals' handler and `main` share of one run;
// the handler outlives the run when the process ends after it.
struct StopSignals {
    Pipe wake;
    std::atomic<int> received{0};
    std::atomic<bool> run_ended{false};

    void wake_relay() const {
        // Already woken and full, or closed: the relay is ending anyway.
        if (::write(wake.write.get(), "x", 1) < 0) {
            return;
        }
    }
};

// What the protocol's streams hold past `main`: a forced stop leaves the
// run's thread behind, whose transport may still write a last message. Its
// output then goes to the null device; the descriptors are closed once both
// the run and `main` are done with them.
struct WireDescriptors {
    Descriptor output;
    Descriptor input;
};

// Where what others print goes instead of the real standard output: standard
// error, or the null device when standard error is closed or takes no
// writes (prints must not fail there, nor land in a file that happens to
// hold descriptor 2).
Descriptor log_output() {
    const int flags = ::fcntl(2, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
        return duplicate(2);
    }
    return open_null(O_WRONLY);
}

// Descriptor 1 pointed at the log, the real standard output kept aside.
class DivertedOutput {
public:
    DivertedOutput() : real_(duplicate(1)) {
        if (const Descriptor log = log_output()) {
            ::dup2(log.get(), 1);
        }
    }
    DivertedOutput(const DivertedOutput&) = delete;
    DivertedOutput& operator=(const DivertedOutput&) = delete;

    // The real standard output; none when the process had none.
    int real() const { return real_.get(); }

    // What Python's stdout objects and C stdio still hold was printed while
    // descriptor 1 was the log's: it goes there, not to the program's output.
    void give_back(const py::object& taken_stdout) {
        py::module_ sys = py::module_::import("sys");
        interop::flush(sys.attr("stdout"));
        interop::flush(taken_stdout);
        interop::flush(sys.attr("__stdout__"));
        std::fflush(stdout);
        if (real_) {
            ::dup2(real_.get(), 1);
        }
    }

private:
    Descriptor real_;
};

// The command's diversion, made before its imports (a library may print, or
// start a helper process, while loading) and kept until the process ends.
std::optional<DivertedOutput>& command_output() {
    static auto* output = new std::optional<DivertedOutput>();
    return *output;
}

// Set-up steps done in order, each with its undo: a step that fails, or
// the end of the owner, undoes those done, last first.
class Undo {
public:
    Undo() = default;
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() {
        while (!steps_.empty()) {
            const auto step = std::move(steps_.back());
            steps_.pop_back();
            try {
                step();
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable("giving back what the server run took");
            }
        }
    }

    void add(std::function<void()> undo) { steps_.push_back(std::move(undo)); }

private:
    std::vector<std::function<void()>> steps_;
};

// Serves one run's protocol over the real standard streams, and keeps every
// other writer off the real standard output (see the head of this file).
class ProtocolChannel {
public:
    // `run_over` is set once a forced stop has released the run.
    ProtocolChannel(bool for_the_process, std::shared_ptr<StopSignals> signals,
                    std::shared_ptr<interop::RunStop> stop, py::object run_over)
        : for_the_process_(for_the_process), signals_(std::move(signals)), stop_(std::move(stop)),
          run_over_(std::move(run_over)) {
        py::module_ sys = py::module_::import("sys");
        if (!for_the_process_) {
            // What the program wrote before the run is its own output.
            interop::flush(sys.attr("stdout"));
        }
        DivertedOutput& output = diverted_output();
        real_input_ = duplicate(0);
        wire_->output = duplicate(output.real());
        if (!real_input_ || !wire_->output) {
            // No standard streams to serve: the transport fails on its own.
            real_input_.reset();
            wire_->output.reset();
            return;
        }
        Pipe input = make_pipe();
        wire_->input = std::move(input.read);
        // A transport left behind writes to the null device from now on.
        give_back_at_the_end([wire = wire_] {
            if (const Descriptor null = open_null(O_WRONLY)) {
                ::dup2(null.get(), wire->output.get());
            }
        });
        give_transport_its_streams();
        read_no_standard_input();
        replace_sys_stdout(sys);
        start_relay(std::move(input.write));
    }

    ProtocolChannel(const ProtocolChannel&) = delete;
    ProtocolChannel& operator=(const ProtocolChannel&) = delete;

    // What the run's thread keeps of the channel while it serves.
    std::shared_ptr<WireDescriptors> wire() const { return wire_; }

private:
    // What a program gets back when the run ends, or a failed set-up; the
    // command keeps it until the process ends.
    void give_back_at_the_end(std::function<void()> undo) {
        if (!for_the_process_) {
            undo_.add(std::move(undo));
        }
    }

    // The command's, diverted since the load; a program's, diverted for the
    // run and given back at its end.
    DivertedOutput& diverted_output() {
        auto& command = command_output();
        if (for_the_process_) {
            if (!command) {
                command.emplace();
            }
            return *command;
        }
        run_output_.emplace();
        give_back_at_the_end([this] { run_output_->give_back(previous_stdout_); });
        return *run_output_;
    }

    // Descriptor 0 reads the null device; the relay reads the real input.
    void read_no_standard_input() {
        if (const Descriptor null = open_null(O_RDONLY)) {
            ::dup2(null.get(), 0);
        }
        give_back_at_the_end([this] { ::dup2(real_input_.get(), 0); });
    }

    // `sys.stdout` writes, line by line, to descriptor 1, that is to the log.
    void replace_sys_stdout(const py::module_& sys) {
        previous_stdout_ = sys.attr("stdout");
        // In the command, what libraries printed while loading may still be
        // in the old stream's buffer: it goes to the log too.
        interop::flush(previous_stdout_);
        py::object stderr_stream = sys.attr("stderr");
        sys.attr("stdout") = py::module_::import("io").attr("open")(
            1, "w", py::arg("buffering") = 1,
            py::arg("encoding") = stream_attribute(stderr_stream, "encoding", "utf-8"),
            py::arg("errors") = stream_attribute(stderr_stream, "errors", "backslashreplace"),
            py::arg("closefd") = false);
        give_back_at_the_end([this] {
            py::module_ sys = py::module_::import("sys");
            interop::flush(sys.attr("stdout"));
            sys.attr("stdout") = previous_stdout_;
        });
    }

    // FastMCP's stdio transport would take the process's `sys.stdin` and
    // `sys.stdout` as the protocol's streams; the MCP library's transport
    // takes explicit ones, which FastMCP does not pass through, so for the
    // run the transport that FastMCP starts is that one with the wire's
    // streams. It then claims no standard descriptor: a run's thread left
    // behind cannot move the program's descriptors when it ends.
    void give_transport_its_streams() {
        py::object io_open = py::module_::import("io").attr("open");
        py::object wrap_file = interop::import_from("anyio", "wrap_file");
        // As the MCP library reads and writes them itself: UTF-8, and input
        // that is not UTF-8 reaches the JSON parser, which rejects it.
        py::object input =
            wrap_file(io_open(wire_->input.get(), "r", py::arg("encoding") = "utf-8",
                              py::arg("errors") = "replace", py::arg("closefd") = false));
        py::object output = wrap_file(io_open(
            wire_->output.get(), "w", py::arg("encoding") = "utf-8", py::arg("closefd") = false));
        py::object transport_module = py::module_::import("fastmcp.server.mixins.transport");
        py::object previous = transport_module.attr("stdio_server");
        transport_module.attr("stdio_server") = interop::import_from("functools", "partial")(
            interop::import_from("mcp.server.stdio", "stdio_server"), py::arg("stdin") = input,
            py::arg("stdout") = output);
        undo_.add(
            [transport_module, previous] { transport_module.attr("stdio_server") = previous; });
    }

    void start_relay(Descriptor sink) {
        py::object relay_body = py::cpp_function(
            [source = real_input_.get(), sink = std::make_shared<Descriptor>(std::move(sink)),
             signals = signals_, stop = stop_, run_over = run_over_]() {
                bool forced = false;
                {
                    // Nothing here needs Python: the stop is not held up by
                    // the running calls' threads, which hold the GIL in turns.
                    py::gil_scoped_release unlocked;
                    relay(source, signals->wake.read.get(), sink->get());
                    sink->reset();
                    // The signal that ended the input, if one did, is counted by now.
                    const int at_stop = signals->received.load();
                    stop->mark_begun();
                    forced = !run_ends_within_grace(*signals, *stop, at_stop);
                    if (forced) {
                        stop->abandon_calls();
                    }
                }
                // Nothing to force when the library has begun to leave the
                // lifespan by itself: `main` then waits for the run to end.
                if (forced && stop->force_release()) {
                    run_over.attr("set")();
                }
            });
        py::object relay = interop::start_daemon_thread(relay_body, "veltrane stdin relay");
        undo_.add([this, relay] { end_relay(relay); });
    }

    // The run has ended or been released by now. A relay blocked on a full
    // pipe that the transport no longer reads fails once the pipe has no
    // reader left, and ends.
    void end_relay(const py::object& relay) {
        signals_->wake_relay();
        if (const Descriptor null = open_null(O_RDONLY)) {
            ::dup2(null.get(), wire_->input.get());
        }
        relay.attr("join")();
    }

    // Copies the real standard input into the transport's pipe until the
    // input ends or a stop signal wakes the relay.
    static void relay(int source, int wake, int sink) {
        std::array<pollfd, 2> watched{{{source, POLLIN, 0}, {wake, POLLIN, 0}}};
        std::array<char, 1 << 16> buffer{};
        while (true) {
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (watched[1].revents != 0) {
                return;
            }
            const ssize_t got = ::read(source, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // The input ended or failed, or the server stopped reading it:
            // end it either way.
            if (got <= 0 || !write_all(sink, buffer.data(), static_cast<std::size_t>(got))) {
                return;
            }
        }
    }

    // Waits up to the grace for the run to end (the wake pipe is written
    // when it does); returns whether it did. A call running (the library
    // would wait for it), or a stop signal beyond the `at_stop` that ended
    // the input, ends the wait at once.
    static bool run_ends_within_grace(const StopSignals& signals, interop::RunStop& stop,
                                      int at_stop) {
        const auto deadline = std::chrono::steady_clock::now() + stop_grace;
        while (!signals.run_ended.load()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || signals.received.load() > at_stop || stop.has_calls()) {
                return false;
            }
            // A call may come in just as the input ends: looked for again
            // every few milliseconds.
            pollfd wake{signals.wake.read.get(), POLLIN, 0};
            const auto timeout = std::min(left, std::chrono::milliseconds(20));
            if (::poll(&wake, 1, static_cast<int>(timeout.count())) > 0) {
                // A stop signal's byte, or the run's end: both are looked at
                // above. The pipe lives as long as the run's signals.
                std::array<char, 64> bytes{};
                if (::read(signals.wake.read.get(), bytes.data(), bytes.size()) < 0) {
                    continue;
                }
            }
        }
        return true;
    }

    static py::object stream_attribute(const py::object& stream, const char* name,
                                       const char* fallback) {
        py::object value = stream.is_none() ? py::none() : py::getattr(stream, name, py::none());
        return value.is_none() ? py::str(fallback) : value;
    }

    bool for_the_process_;
    std::shared_ptr<StopSignals> signals_;
    std::shared_ptr<interop::RunStop> stop_;
    py::object run_over_;
    Descriptor real_input_;
    std::shared_ptr<WireDescriptors> wire_ = std::make_shared<WireDescriptors>();
    std::optional<DivertedOutput> run_output_;
    py::object previous_stdout_ = py::none();
    // Last, so that it runs while everything above still stands.
    Undo undo_;
};

// SIGTERM and SIGINT end the input (see the head of this file). Handlers
// can only be set from the main thread; a run served from another thread
// stops on the end of its input alone. A program gets back the disposition
// it had, also one set from C, which Python's own record does not show.
class StopSignalHandlers {
public:
    StopSignalHandlers(bool for_the_process, const std::shared_ptr<StopSignals>& signals)
        : for_the_process_(for_the_process) {
        py::object threading = py::module_::import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) {
            return;
        }
        signal_ = py::module_::import("signal");
        py::object stop =
            py::cpp_function([signals](const py::object& /*signum*/, const py::object& /*frame*/) {
                ++signals->received;
                signals->wake_relay();
            });
        for (const char* name : {"SIGTERM", "SIGINT"}) {
            Previous previous{signal_.attr(name), py::none(), {}};
            previous.handler = signal_.attr("getsignal")(previous.signum);
            ::sigaction(previous.signum.cast<int>(), nullptr, &previous.action);
            previous_.push_back(std::move(previous));
            signal_.attr("signal")(previous_.back().signum, stop);
        }
    }

    StopSignalHandlers(const StopSignalHandlers&) = delete;
    StopSignalHandlers& operator=(const StopSignalHandlers&) = delete;

    // The command's handlers stay until the process ends.
    ~StopSignalHandlers() {
        if (for_the_process_) {
            return;
        }
        for (auto& previous : previous_) {
            try {
                // A handler that Python did not set reads as None, which it
                // cannot set again: its record then says the default.
                signal_.attr("signal")(previous.signum, previous.handler.is_none()
                                                            ? signal_.attr("SIG_DFL")
                                                            : previous.handler);
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable("giving the program its signal handler back");
            }
            ::sigaction(previous.signum.cast<int>(), &previous.action, nullptr);
        }
    }

private:
    struct Previous {
        py::object signum;
        py::object handler;
        struct sigaction action;
    };

    bool for_the_process_;
    py::object signal_;
    std::vector<Previous> previous_;
};

struct Entry {
    py::object client_type;
    py::object context_type;
    py::object with_context;
    py::object config_type;
    py::object mcp;
    std::shared_ptr<interop::ModuleLog> log;
};

// The thread of the last run served, which a forced stop leaves behind
// until its abandoned calls have ended. Never destroyed: it holds a Python
// reference.
py::object& last_run_thread() {
    static auto* thread = new py::object(py::none());
    return *thread;
}

// The library's lifespan is held by a run until its thread ends: a new run
// started before would be handed the old run's released resources. Waits
// for it until `previous_run_ended_by`, a stop signal ending the wait;
// returns whether it ended.
constexpr std::chrono::seconds previous_run_ended_by{10};

bool previous_run_ended(const Entry& entry, const StopSignals& signals) {
    py::object& previous = last_run_thread();
    if (previous.is_none()) {
        return true;
    }
    const auto deadline = std::chrono::steady_clock::now() + previous_run_ended_by;
    if (previous.attr("is_alive")().cast<bool>()) {
        entry.log->info("Waiting for the abandoned calls of the previous server run to end");
    }
    // Python's own wait: the stop signals' handler runs meanwhile.
    while (previous.attr("is_alive")().cast<bool>()) {
        if (signals.received.load() > 0) {
            entry.log->info("Stopped while waiting for the previous server run to end");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            interop::raise(
                PyExc_RuntimeError,
                py::str("The server cannot run again yet: the previous server run ({!r}) still "
                        "waits for the outside requests of its abandoned calls, {} s after this "
                        "run asked for it; retry once they have ended")
                    .format(previous.attr("name"), previous_run_ended_by.count()));
        }
        previous.attr("join")(0.1);
    }
    previous = py::none();
    return true;
}

// How the run's thread ended, once `StopSignals::run_ended` is set.
struct RunOutcome {
    std::optional<py::error_already_set> error;
};

// Waits until `run_over` is set. Python's own wait lets the stop signals'
// handler run on this thread meanwhile; a signal that reaches another
// thread is handled at the next timeout. An error raised there (a handler
// of the program's own) stops the run like a stop signal, and passes on
// once the run is over.
void wait_for_run(const py::object& run_over, StopSignals& signals) {
    std::optional<py::error_already_set> interrupted;
    while (true) {
        try {
            if (run_over.attr("wait")(0.1).cast<bool>()) {
                break;
            }
        } catch (py::error_already_set& error) {
            if (!interrupted) {
                interrupted = std::move(error);
                ++signals.received;
                signals.wake_relay();
            }
        }
    }
    if (interrupted) {
        throw *interrupted;
    }
}

// Serves the run on a thread of its own (see step 0 at the head of this
// file) and waits until it has ended or a forced stop has released it; the
// run's error, if it ended with one, passes on.
void serve(const Entry& entry, const std::shared_ptr<interop::RunStop>& stop,
           const std::shared_ptr<StopSignals>& signals, const py::object& run_over,
           std::shared_ptr<WireDescriptors> wire) {
    auto outcome = std::make_shared<RunOutcome>();
    py::object run_in_context = interop::context_of_run(stop).attr("run");
    const interop::KeywordCall run_call{"show_banner"};
    py::object body = py::cpp_function([run_in_context, run_call, mcp = entry.mcp, run_over,
                                        outcome, signals, wire = std::move(wire)]() {
        // A forced stop may leave this thread behind in a program that
        // goes on, and ends, after `main`.
        const interop::LeftBehindAtExit left_behind;
        try {
            run_call(run_in_context, {mcp.attr("run"), py::bool_(false)});
        } catch (py::error_already_set& error) {
            outcome->error = std::move(error);
        }
        signals->run_ended.store(true);
        signals->wake_relay();
        run_over.attr("set")();
    });
    last_run_thread() = interop::start_daemon_thread(body, "veltrane server run");
    wait_for_run(run_over, *signals);
    if (signals->run_ended.load() && outcome->error) {
        throw *outcome->error;
    }
}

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

// Serves the server until it stops; returns the time by which the process
// should be gone, should the caller end it.
std::chrono::steady_clock::time_point run_main(const Entry& entry, bool as_program) {
    ignore_pandas_connection_warning();
    auto signals = std::make_shared<StopSignals>();
    // Non-blocking: a signal handler must never wait on a full pipe.
    signals->wake = make_pipe(O_NONBLOCK);
    const StopSignalHandlers handlers(as_program, signals);
    if (!previous_run_ended(entry, *signals)) {
        return std::chrono::steady_clock::now() + interop::process_ended_by;
    }
    py::object client = entry.client_type.attr("from_env")();
    py::object config = entry.config_type.attr("from_env")();
    py::object context = entry.context_type(py::arg("client") = client, py::arg("config") = config);
    auto stop = std::make_shared<interop::RunStop>(as_program);
    if (!as_program) {
        interop::shelter_left_behind_threads_at_exit();
    }
    py::object scope = entry.with_context(context);
    scope.attr("__enter__")();
    try {
        py::object run_over = py::module_::import("threading").attr("Event")();
        const ProtocolChannel channel(as_program, signals, stop, run_over);
        serve(entry, stop, signals, run_over, channel.wire());
    } catch (const py::error_already_set& error) {
        scope.attr("__exit__")(error.type(), error.value(), interop::traceback_of(error));
        throw;
    } catch (...) {
        // An error of the system's (a pipe refused), which becomes Python's
        // only as it leaves `main`: the run context is unset all the same.
        const py::object none = py::none();
        scope.attr("__exit__")(none, none, none);
        throw;
    }
    const py::object none = py::none();
    scope.attr("__exit__")(none, none, none);
    return stop->deadline(interop::process_ended_by);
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

// Whether this load is the command's: `python -m veltrane`, or the console
// script, which imports this module from the program's main module.
bool loaded_by_the_command(const py::module_& m) {
    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        return true;
    }
    py::object program = py::module_::import("sys").attr("modules").attr("get")("__main__");
    py::object file = py::getattr(program, "__file__", py::none());
    return !file.is_none() &&
           py::object(interop::import_from("os.path", "basename")(file)).equal(py::str("veltrane"));
}

void make_main(py::module_ m) {
    if (loaded_by_the_command(m)) {
        command_output().emplace();
    }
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
    entry.log = std::make_shared<interop::ModuleLog>(m);

    load_dotenv();

    m.def(
        "main",
        [entry]() {
            const bool as_program = called_by_the_program();
            const auto process_ended_by = run_main(entry, as_program);
            if (as_program) {
                interop::end_process(process_ended_by);
            }
        },
        "Run the MCP server until it is stopped.");

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        interop::end_process(run_main(entry, true));
    }
}

} // namespace veltrane
