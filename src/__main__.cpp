// veltrane.__main__: the command's entry point. The imports come first and
// the dotenv file is loaded only after them, so what the modules read while
// loading (the fixed model file) comes from the process environment alone,
// while `main` (the catalogue client, the Snowflake settings) sees the dotenv
// file's variables too.
#include "interop.hpp"

namespace veltrane {
namespace {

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
