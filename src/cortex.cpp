// veltrane.cortex: the Snowflake side of the service. The connection settings
// read from the environment, the stage upload, and the Cortex Analyst client
// that sends a question with a semantic model to the account's REST endpoint.
#include "interop.hpp"

#include <limits>
#include <memory>

namespace veltrane {
namespace {

// A Cortex Analyst answer can take a while, but a service that stops
// answering must not hang a tool call for ever: every wait on the socket
// (connecting, and each read of the answer) is bounded.
constexpr double default_analyst_timeout_seconds = 120.0;
const char* const analyst_timeout_variable = "CORTEX_ANALYST_TIMEOUT_SECONDS";

struct Imports {
    py::object path;
    py::object pprint;
    py::object requests;
    py::object semantic_model;
    interop::KeywordCall post{"url", "json", "headers", "timeout"};
};

// One Snowflake SQL string literal holding `value` unchanged: the quote and
// the backslash are the only characters that end or alter a single-quoted
// literal, so escaping both keeps any name (semicolons, line feeds, blanks)
// inside it. Python text in, Python text out: the name is never re-encoded.
py::str sql_string_literal(const py::object& value) {
    py::object escaped = value.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'");
    return py::str("'{}'").format(escaped);
}

py::object put_file(const Imports& imports, const py::object& conn, const py::object& stage_spec,
                    const py::object& file_path) {
    if (!py::isinstance<py::str>(stage_spec)) {
        throw py::type_error("stage_spec must be a str");
    }
    if (!stage_spec.attr("startswith")("@").cast<bool>()) {
        throw py::value_error("Stage spec must start with @");
    }
    py::str location = py::str("file://{}").format(py::str(file_path));
    py::str command =
        py::str("PUT {} {}").format(sql_string_literal(location), sql_string_literal(stage_spec));
    conn.attr("execute_string")(command);
    return py::str("{}/{}").format(stage_spec, imports.path(file_path).attr("name"));
}

// The bound on each wait for the service, from the environment when set
// there (read per call, so the dotenv file can set it too).
double analyst_timeout_seconds() {
    py::object environ = py::module_::import("os").attr("environ");
    py::object value = environ.attr("get")(analyst_timeout_variable);
    if (value.is_none() || py::len(value) == 0) {
        return default_analyst_timeout_seconds;
    }
    double seconds = 0.0;
    try {
        seconds = interop::builtin("float")(value).cast<double>();
    } catch (const py::error_already_set&) {
        seconds = 0.0;
    }
    if (!(seconds > 0.0) || seconds == std::numeric_limits<double>::infinity()) {
        interop::raise(PyExc_ValueError, py::str("{} must be a positive number of seconds, not {}")
                                             .format(analyst_timeout_variable, value));
    }
    return seconds;
}

py::list call_snowflake_analyst(const Imports& imports, const interop::ModuleLog& log,
                                const py::object& conn, const py::object& semantic_model_file,
                                const py::object& prompt) {
    py::dict content;
    content["type"] = "text";
    content["text"] = prompt;
    py::dict message;
    message["role"] = "user";
    py::list contents;
    contents.append(content);
    message["content"] = contents;
    py::dict request_body;
    py::list messages;
    messages.append(message);
    request_body["messages"] = messages;
    request_body["stream"] = false;
    if (py::isinstance(semantic_model_file, imports.semantic_model)) {
        request_body["semantic_model"] =
            semantic_model_file.attr("model_dump_json")(py::arg("exclude_defaults") = true);
    } else {
        request_body["semantic_model_file"] = semantic_model_file;
    }

    log.info(py::str("Making non-streaming request to Snowflake Analyst with prompt: {}")
                 .format(prompt));
    py::object rest = conn.attr("rest");
    if (rest.is_none()) {
        interop::raise_assertion();
    }
    const double timeout = analyst_timeout_seconds();

    py::dict headers;
    headers["Authorization"] = py::str("Snowflake Token=\"{}\"").format(rest.attr("token"));
    headers["Content-Type"] = "application/json";
    const py::str url =
        py::str("https://{}/api/v2/cortex/analyst/message").format(conn.attr("host"));
    py::object response = imports.post(imports.requests.attr("post"),
                                       {url, request_body, headers, py::float_(timeout)});

    py::object status = response.attr("status_code");
    if (status >= py::int_(400)) {
        py::str detail = py::str("{}: {}").format(status, response.attr("text"));
        log.error(py::str("Request failed with status {}").format(detail));
        interop::raise(PyExc_RuntimeError, py::str("Failed request with status {}").format(detail));
    }
    log.info(py::str("Request successful, parsing response"));

    py::object body = response.attr("json")();
    py::object answer = body.attr("get")("message", py::dict());
    py::object content_blocks = answer.attr("get")("content", py::list());
    log.debug(py::str("Content blocks: {}").format(imports.pprint.attr("pformat")(content_blocks)));

    py::list accumulated_content;
    for (py::handle block : content_blocks) {
        const py::object type = block["type"];
        if (type.equal(py::str("text"))) {
            accumulated_content.append(block["text"]);
        } else if (type.equal(py::str("sql"))) {
            accumulated_content.append(py::make_tuple("sql", block["statement"]));
        } else if (type.equal(py::str("suggestions"))) {
            accumulated_content.append(py::make_tuple("suggestions", block["suggestions"]));
        }
    }
    return accumulated_content;
}

} // namespace

void make_cortex(py::module_ m) {
    Imports imports;
    imports.path = interop::import_from("pathlib", "Path");
    m.attr("Path") = imports.path;
    imports.pprint = py::module_::import("pprint");
    m.attr("pprint") = imports.pprint;
    imports.requests = py::module_::import("requests");
    m.attr("requests") = imports.requests;
    py::object connection_config = interop::import_from(
        "quarvel.ingestion.source.snowflake.snowflake_connection", "SnowflakeConnectionConfig");
    m.attr("SnowflakeConnectionConfig") = connection_config;
    m.attr("logger") = interop::logger();
    auto log = std::make_shared<const interop::ModuleLog>(m);
    py::object base_settings = interop::import_from("pydantic_settings", "BaseSettings");
    py::object settings_config = interop::import_from("pydantic_settings", "SettingsConfigDict");
    m.attr("BaseSettings") = base_settings;
    m.attr("SettingsConfigDict") = settings_config;
    m.attr("NativeSnowflakeConnection") =
        interop::import_from("snowflake.connector", "SnowflakeConnection");
    imports.semantic_model = interop::import_from("veltrane.semantic_model", "SemanticModel");
    m.attr("SemanticModel") = imports.semantic_model;

    // Every field, default and check comes from the catalogue SDK's settings;
    // this class only says where in the environment the values live.
    py::dict model_config =
        settings_config(py::arg("env_prefix") = "SNOWFLAKE__CONNECTION__",
                        py::arg("case_sensitive") = false, py::arg("extra") = "ignore");
    py::object provisioning_config =
        interop::declare_model(m, "SnowflakeProvisioningConfig", {}, model_config,
                               py::make_tuple(connection_config, base_settings));
    interop::add_classmethod(
        provisioning_config, "from_env", [](const py::object& cls) { return cls(); },
        py::arg("cls"));

    m.def(
        "put_file",
        [imports](const py::object& conn, const py::object& stage_spec,
                  const py::object& file_path) {
            return put_file(imports, conn, stage_spec, file_path);
        },
        py::arg("conn"), py::arg("stage_spec"), py::arg("file_path"),
        "Put a file into a Snowflake stage.");
    m.def(
        "call_snowflake_analyst",
        [imports, log](const py::object& conn, const py::object& semantic_model_file,
                       const py::object& prompt) {
            return call_snowflake_analyst(imports, *log, conn, semantic_model_file, prompt);
        },
        py::arg("conn"), py::arg("semantic_model_file"), py::arg("prompt"),
        "Call Snowflake Analyst and return the response. Raises on error.");
}

} // namespace veltrane
