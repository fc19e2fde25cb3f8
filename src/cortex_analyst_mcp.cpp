// veltrane.cortex_analyst_mcp: the MCP server "cortex_agent" and its one
// tool. The lifespan opens one Snowflake connection and one temporary
// directory per server run and hands them, with the run context, to every
// tool call; the tool turns a question and candidate tables into a semantic
// model, asks Cortex Analyst, and runs the SQL it answers with.
#include "interop.hpp"

#include <pybind11/eval.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace veltrane {
namespace {

const char* const tool_description =
    "The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL "
    "queries.\n"
    "\n"
    "However, it cannot find relevant datasets on its own - so you must first use the Quarvel "
    "tools to find relevant datasets, and then pass your findings in as candidate_urns.\n"
    "Questions that are about metadata and governance can be answered using Quarvel tools alone. "
    "Questions that require access to data should utilize both Quarvel and Cortex Analyst.\n"
    "\n"
    "The query should be a natural language question that you'd like to answer. The candidate "
    "urns should be a list of dataset urns that may be relevant for answering the query. At least "
    "one Quarvel Snowflake urn must be provided. The agent may use joins and other inference logic "
    "to find additional datasets relevant to the query/candidate urns.";

constexpr std::size_t max_candidate_urns = 4;

// FastMCP learns a tool's arguments, and which parameter receives the
// request context, from a Python function's signature; this is that
// function. It only forwards to the implementation below.
const char* const tool_signature_source =
    "def run_cortex_analyst(query: str, candidate_urns: list[str], ctx: MCPContext) -> "
    "dict[str, Any]:\n"
    "    return _run_cortex_analyst(query, candidate_urns, ctx)\n";

// What the module's functions use, looked up once when the module loads.
struct Refs {
    py::object json_loads;
    py::object path;
    py::object temporary_directory;
    py::object uuid4;
    py::object read_sql;
    py::object dataset_urn;
    py::object urn;
    py::object cortex;
    py::object get_context;
    py::object app_context;
    py::object flush_traces;
    py::object flush_traces_for_good;
    py::object tool_error;
    py::object debug_level;
    std::optional<interop::ModuleLog> log;
};

// Tool calls run side by side on the MCP library's worker threads and share
// the server run's one Snowflake connection. The connector does not promise
// that one connection may run statements from two threads at once (a
// connection carries one cursor state and one request sequence), so a SQL
// run over it holds this lock, and nothing else does: the Cortex Analyst
// call needs only the connection's host and session token, two plain
// attributes read once before its HTTP request, which goes out on a session
// of its own and not over the connection; so calls overlap in that wait, as
// they do in building their models. The GIL is released while waiting for
// the lock, so the holder (which needs Python) can go on.
std::mutex& connection_mutex() {
    static std::mutex mutex;
    return mutex;
}

class ConnectionGuard {
public:
    ConnectionGuard() {
        py::gil_scoped_release release;
        lock_ = std::unique_lock<std::mutex>(connection_mutex());
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// Leaves a scope (an object with `__exit__`) the way a `with` statement
// would, telling it how the scope ended.
void leave(const py::object& scope, const py::object& type, const py::object& value,
           const py::object& traceback) {
    scope.attr("__exit__")(type, value, traceback);
}

void leave(const py::object& scope, const py::error_already_set& error) {
    leave(scope, error.type(), error.value(), interop::traceback_of(error));
}

// The server run's resources: the temporary directory is left first, then
// the connection, which also learns of an error raised while removing the
// directory.
void leave_run(const py::object& connection, const py::object& directory, const py::object& type,
               const py::object& value, const py::object& traceback) {
    try {
        leave(directory, type, value, traceback);
    } catch (const py::error_already_set& error) {
        leave(connection, error);
        throw;
    }
    leave(connection, type, value, traceback);
}

// A server run's directory takes model files until the run ends. Tool calls
// run on worker threads that a forced stop abandons, so a call may reach its
// write while the directory is being removed: a write then either ends
// before the directory is closed (and is removed with it) or finds the
// directory closed and writes nothing. The GIL is let go while waiting for
// the lock, so that a write under way (which needs it) can end.
class RunDirectory {
public:
    template <class Write> void write(Write&& write_file) {
        std::shared_lock<std::shared_mutex> lock(mutex_, std::defer_lock);
        {
            py::gil_scoped_release unlocked;
            lock.lock();
        }
        if (!open_) {
            interop::raise_call_abandoned();
        }
        write_file();
    }

    // Waits for a write under way; none starts afterwards.
    void close() {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::shared_mutex> lock(mutex_);
        open_ = false;
    }

private:
    std::shared_mutex mutex_;
    bool open_ = true;
};

// What a stop must reach of one server run from outside the library's
// lifespan: its directory and its calls.
class ServerRun {
public:
    // Knows its run's `AppContext` without keeping it alive.
    ServerRun(const py::object& app_context, std::shared_ptr<interop::RunStop> stop)
        : stop(std::move(stop)), app_context_(interop::import_from("weakref", "ref")(app_context)) {
    }

    bool belongs_to(const py::object& app_context) const { return app_context_().is(app_context); }
    bool forgotten() const { return app_context_().is_none(); }

    RunDirectory files;
    const std::shared_ptr<interop::RunCalls> calls = std::make_shared<interop::RunCalls>();
    // The stop of the `main` that serves the run; none for a run that the
    // library serves by itself inside a larger program.
    const std::shared_ptr<interop::RunStop> stop;

private:
    py::object app_context_;
};

// The server runs whose `AppContext` still lives (one, when the server runs
// as the command), found by that record. Never destroyed: it holds Python
// references.
struct ServerRuns {
    std::mutex mutex;
    std::vector<std::shared_ptr<ServerRun>> runs;

    void add(std::shared_ptr<ServerRun> run) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(runs, [](const auto& known) { return known->forgotten(); });
        runs.push_back(std::move(run));
    }

    // The run of a record that one of our lifespans made; none for a record
    // made by hand (tests), whose calls are then ordered with no stop.
    std::shared_ptr<ServerRun> find(const py::object& app_context) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& run : runs) {
            if (run->belongs_to(app_context)) {
                return run;
            }
        }
        return nullptr;
    }
};

ServerRuns& server_runs() {
    static auto* runs = new ServerRuns;
    return *runs;
}

// Writes a call's model file into its run's directory.
void write_model_file(const std::shared_ptr<ServerRun>& run, const py::object& file,
                      const py::object& yaml_text) {
    const auto write = [&] { file.attr("write_text")(yaml_text, py::arg("encoding") = "utf-8"); };
    if (run) {
        run->files.write(write);
    } else {
        write();
    }
}

// The end of a server run, in this order whichever way the server stops
// (the library leaving the lifespan, or a forced stop from `__main__`,
// which tells why):
// 1. the calls still running are abandoned, and their builds given until
//    `abandoned_builds_ended_by` to end (each does at its next step);
// 2. the traces: every build that has ended is exported to the tracking
//    store (the export runs in the background, a batch every few seconds).
//    A build's own trace write is part of its end: with MLflow's synchronous
//    trace logging, and once a final flush has shut the export queue, each
//    build writes its trace on its own thread as it ends. So a build still
//    ending is waited for until the same bound as the flush;
// 3. the directory: closed to model-file writes, then removed;
// 4. the connection, last: its exit logs the session out, and a slow logout
//    delays only itself.
void end_run(const Refs& refs, const std::shared_ptr<ServerRun>& run, const py::object& connection,
             const py::object& directory, const py::object& type, const py::object& value,
             const py::object& traceback) {
    const auto& stop = run->stop;
    const int builds = run->calls->abandon();
    if (builds > 0) {
        refs.log->info(
            py::str("The server is stopping: abandoning {} builds under way").format(builds));
        run->calls->wait_for_builds(
            interop::stop_deadline(stop, interop::abandoned_builds_ended_by));
    }
    const auto traces_by = interop::stop_deadline(stop, interop::traces_flushed_by);
    // Only a stop that ends the process shuts MLflow's export queue: a
    // larger program goes on tracing after the run.
    const py::object& flush =
        stop && stop->for_the_process() ? refs.flush_traces_for_good : refs.flush_traces;
    if (!interop::call_until(flush, "veltrane trace flush", traces_by)) {
        refs.log->warning("The tracking store did not take the traces in time; some may be lost");
    }
    if (builds > 0 && !run->calls->wait_for_builds(traces_by)) {
        refs.log->warning("The abandoned builds did not end in time; their traces may be "
                          "incomplete");
    }
    run->files.close();
    leave_run(connection, directory, type, value, traceback);
}

// Ends the run that a lifespan entry opened, once: the resources move out
// of the entry's record, so that a second exit finds nothing to release.
template <class Run>
void end_held_run(const Refs& refs, Run& run, const py::object& type, const py::object& value,
                  const py::object& traceback) {
    const auto connection = std::move(run.connection);
    const auto directory = std::move(run.directory);
    const auto state = std::move(run.state);
    if (state) {
        end_run(refs, state, connection, directory, type, value, traceback);
    }
}

py::object app_lifespan(const Refs& refs) {
    struct Run {
        py::object connection;
        py::object directory;
        std::shared_ptr<ServerRun> state;
        std::shared_ptr<interop::RunStop> stop;
    };
    auto run = std::make_shared<Run>();
    return interop::make_async_context_manager(
        [refs, run]() -> py::object {
            run->stop = interop::current_run_stop();
            const interop::RunStop::Opening opening(run->stop);
            py::object config_context = refs.get_context();
            py::object connection = config_context.attr("config").attr("get_native_connection")();
            connection.attr("__enter__")();
            py::object directory;
            py::object temp_dir_str;
            try {
                directory = refs.temporary_directory(py::arg("prefix") = "veltrane");
                temp_dir_str = directory.attr("__enter__")();
            } catch (const py::error_already_set& error) {
                leave(connection, error);
                throw;
            }
            try {
                py::object temp_dir = refs.path(temp_dir_str);
                py::object app_context = refs.app_context(
                    py::arg("config_context") = config_context,
                    py::arg("snowflake_connection") = connection, py::arg("temp_dir") = temp_dir);
                run->connection = connection;
                run->directory = directory;
                run->state = std::make_shared<ServerRun>(app_context, run->stop);
                server_runs().add(run->state);
                // A stop that cannot wait for a running call ends the run
                // through this same exit (see `__main__`).
                if (run->stop) {
                    run->stop->hold_release(
                        [refs, run](const py::object& type, const py::object& value,
                                    const py::object& traceback) {
                            end_held_run(refs, *run, type, value, traceback);
                        },
                        run->state->calls);
                }
                return app_context;
            } catch (const py::error_already_set& error) {
                run->state.reset();
                leave_run(connection, directory, error.type(), error.value(),
                          interop::traceback_of(error));
                throw;
            }
        },
        [refs, run](const py::object& type, const py::object& value, const py::object& traceback) {
            if (run->stop) {
                run->stop->release(type, value, traceback);
            } else {
                end_held_run(refs, *run, type, value, traceback);
            }
        });
}

py::object execute_sql(const Refs& refs, const py::object& conn, const py::object& sql) {
    py::object frame = interop::call(refs.read_sql, {sql, conn});
    // Dates and timestamps as ISO 8601 text: epoch milliseconds read as
    // plain numbers to an assistant.
    return refs.json_loads(
        frame.attr("to_json")(py::arg("orient") = "records", py::arg("date_format") = "iso"));
}

bool is_empty(const py::object& text) {
    return text.is_none() || py::len(text) == 0;
}

// The start tables of a build: one to four dataset URNs on Snowflake.
py::list checked_start_urns(const Refs& refs, const py::object& candidate_urns) {
    const std::size_t count = py::len(candidate_urns);
    if (count == 0) {
        throw py::value_error("No candidate urns provided");
    }
    if (count > max_candidate_urns) {
        throw py::value_error("Only up to 4 candidate urns are supported");
    }
    py::list raw_parsed_urns;
    for (py::handle text : candidate_urns) {
        raw_parsed_urns.append(refs.urn.attr("from_string")(text));
    }
    for (py::handle urn : raw_parsed_urns) {
        if (!py::isinstance(urn, refs.dataset_urn)) {
            throw py::value_error("Only dataset urns are supported");
        }
    }
    py::list parsed_urns;
    for (py::handle urn : raw_parsed_urns) {
        parsed_urns.append(refs.dataset_urn.attr("from_string")(urn));
    }
    for (py::handle urn : parsed_urns) {
        py::object platform = urn.attr("get_data_platform_urn")().attr("platform_name");
        if (!platform.equal(py::str("snowflake"))) {
            throw py::value_error("Only snowflake datasets are supported");
        }
    }
    return parsed_urns;
}

// The tool's work for one call of `run` (none for a record made by hand).
py::dict answer(const Refs& refs, const py::module_& module, const py::object& query,
                const py::object& candidate_urns, const py::object& app_context,
                const std::shared_ptr<ServerRun>& run) {
    py::object conn = app_context.attr("snowflake_connection");
    py::object client = app_context.attr("config_context").attr("client");
    py::object semantic_model_class = refs.cortex.attr("SemanticModel");

    py::object semantic_model;
    py::object hardcoded_model_file = module.attr("CORTEX_HARDCODED_MODEL_FILE");
    if (!is_empty(hardcoded_model_file)) {
        refs.log->info(
            py::str("Using hardcoded semantic model file: {}").format(hardcoded_model_file));
        py::object yaml_text =
            refs.path(hardcoded_model_file).attr("read_text")(py::arg("encoding") = "utf-8");
        semantic_model = semantic_model_class.attr("from_yaml")(yaml_text);
    } else {
        py::list parsed_urns = checked_start_urns(refs, candidate_urns);
        refs.log->info(py::str("Building semantic model file for {}").format(parsed_urns));
        py::object semantic_model_generator = module.attr("SemanticModelGenerator")(
            py::arg("client") = client, py::arg("start_urns") = parsed_urns);
        {
            const interop::BuildUnderWay building;
            semantic_model = semantic_model_generator.attr("build")();
        }
        refs.log->info(py::str("Semantic model: {}")
                           .format(semantic_model.attr("model_dump_json")(
                               py::arg("indent") = 2, py::arg("exclude_defaults") = true)));
    }

    py::object request_id = py::str(refs.uuid4());
    py::object file_name =
        py::str("semantic_model_{}.yml").format(request_id.attr("replace")("-", "_"));
    py::object local_semantic_model_file =
        app_context.attr("temp_dir").attr("__truediv__")(file_name);
    write_model_file(run, local_semantic_model_file, semantic_model.attr("to_yaml")());

    interop::before_outside_request();
    py::object response = refs.cortex.attr("call_snowflake_analyst")(
        conn, py::arg("semantic_model_file") = semantic_model, py::arg("prompt") = query);

    py::list text_pieces;
    py::object sql = py::none();
    const py::str sql_tag("sql");
    for (py::handle item : response) {
        if (!py::isinstance<py::tuple>(item)) {
            text_pieces.append(item);
            continue;
        }
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (py::object(pair[0]).equal(sql_tag)) {
            if (!sql.is_none()) {
                interop::raise_assertion("Multiple SQL queries generated");
            }
            sql = pair[1];
        }
    }
    py::object text = py::str("").attr("join")(text_pieces);

    py::object results = py::none();
    if (py::bool_(sql)) {
        ConnectionGuard guard;
        interop::before_outside_request();
        results = execute_sql(refs, conn, sql);
    }

    py::dict result;
    result["text"] = text;
    result["sql"] = sql;
    result["results"] = results;
    return result;
}

py::dict run_cortex_analyst(const Refs& refs, const py::module_& module, const py::object& query,
                            const py::object& candidate_urns, const py::object& ctx) {
    py::object app_context = ctx.attr("request_context").attr("lifespan_context");
    if (!py::isinstance(app_context, refs.app_context)) {
        interop::raise_assertion();
    }
    const std::shared_ptr<ServerRun> run = server_runs().find(app_context);
    const interop::CallOfRun call(run ? run->calls : nullptr);
    try {
        return answer(refs, module, query, candidate_urns, app_context, run);
    } catch (const py::error_already_set&) {
        // The stop's own doing, not a fault of the call, and told once in
        // the log: the library formats no traceback and no line for each
        // call abandoned, work that would hold the GIL during the stop.
        if (interop::call_abandoned()) {
            interop::raise(refs.tool_error(interop::call_abandoned_message(),
                                           py::arg("log_level") = refs.debug_level));
        }
        throw;
    }
}

} // namespace

void make_cortex_analyst_mcp(py::module_ m) {
    // The fixed model file comes from the process environment alone. The
    // completion library loads a dotenv file into the environment when it is
    // imported (with the generator, below), so the value is taken before any
    // import; it becomes the module's variable at its place further down.
    py::object os = py::module_::import("os");
    py::object hardcoded_model_file = os.attr("environ").attr("get")("CORTEX_HARDCODED_MODEL_FILE");

    Refs refs;
    refs.json_loads = interop::import_from("json", "loads");
    refs.path = interop::import_from("pathlib", "Path");
    refs.temporary_directory = interop::import_from("tempfile", "TemporaryDirectory");
    refs.uuid4 = interop::import_from("uuid", "uuid4");
    // Terminating when the process ends with the run: MLflow's exit handler
    // then finds its queue closed instead of waiting out the queue's
    // one-second poll again, and a span that ends later is exported at once,
    // by its own thread.
    refs.flush_traces = interop::import_from("mlflow", "flush_trace_async_logging");
    refs.flush_traces_for_good = interop::import_from("functools", "partial")(
        refs.flush_traces, py::arg("terminate") = true);
    py::object any = interop::any_type();
    py::object pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    refs.read_sql = pd.attr("read_sql");
    refs.dataset_urn = interop::import_from("quarvel.metadata.urns", "DatasetUrn");
    refs.urn = interop::import_from("quarvel.metadata.urns", "Urn");
    m.attr("DatasetUrn") = refs.dataset_urn;
    m.attr("Urn") = refs.urn;
    m.attr("logger") = interop::logger();
    refs.log.emplace(m);
    py::object fastmcp = interop::import_from("fastmcp", "FastMCP");
    py::object mcp_context = interop::import_from("fastmcp", "Context");
    m.attr("FastMCP") = fastmcp;
    m.attr("MCPContext") = mcp_context;
    refs.tool_error = interop::import_from("fastmcp.exceptions", "ToolError");
    refs.debug_level = interop::import_from("logging", "DEBUG");
    py::object connection_type = interop::import_from("snowflake.connector", "SnowflakeConnection");
    m.attr("NativeSnowflakeConnection") = connection_type;

    refs.cortex = py::module_::import("veltrane.cortex");
    m.attr("cortex") = refs.cortex;
    py::object context_type = interop::import_from("veltrane._context", "Context");
    refs.get_context = interop::import_from("veltrane._context", "get_context");
    m.attr("Context") = context_type;
    m.attr("get_context") = refs.get_context;
    m.attr("SemanticModelGenerator") =
        interop::import_from("veltrane.generate", "SemanticModelGenerator");

    refs.app_context = interop::declare_record(m, "AppContext",
                                               {
                                                   {"config_context", context_type},
                                                   {"snowflake_connection", connection_type},
                                                   {"temp_dir", refs.path},
                                               });

    m.def(
        "_app_lifespan", [refs](const py::object& /*app*/) { return app_lifespan(refs); },
        py::arg("app"));

    m.attr("mcp") = fastmcp("cortex_agent", py::arg("lifespan") = m.attr("_app_lifespan"));

    m.attr("CORTEX_HARDCODED_MODEL_FILE") = hardcoded_model_file;

    m.def(
        "_execute_sql",
        [refs](const py::object& conn, const py::object& sql) {
            return execute_sql(refs, conn, sql);
        },
        py::arg("conn"), py::arg("sql"));

    py::dict glue;
    glue["__name__"] = m.attr("__name__");
    glue["MCPContext"] = mcp_context;
    glue["Any"] = any;
    glue["_run_cortex_analyst"] = py::cpp_function(
        [refs, m](const py::object& query, const py::object& candidate_urns,
                  const py::object& ctx) {
            return run_cortex_analyst(refs, m, query, candidate_urns, ctx);
        },
        py::name("run_cortex_analyst"));
    py::exec(tool_signature_source, glue);
    m.attr("run_cortex_analyst") = m.attr("mcp").attr("tool")(
        py::arg("description") = tool_description)(glue["run_cortex_analyst"]);

    if (py::object(m.attr("__name__")).equal(py::str("__main__"))) {
        py::set_error(interop::builtin("NotImplementedError"),
                      "veltrane.cortex_analyst_mcp is not meant to be run directly; start the "
                      "server with the `veltrane` command instead");
        throw py::error_already_set();
    }
}

} // namespace veltrane
