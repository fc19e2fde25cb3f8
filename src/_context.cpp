// veltrane._context: the run context that `main` hands to the server's
// lifespan. The catalogue client and the Snowflake settings travel in a
// context variable, so the lifespan (run in a task that inherits the values
// of the code that started the server) finds what `main` set.
#include "interop.hpp"

#include <memory>

namespace veltrane {
namespace {

const char* const context_variable_name = "_veltrane_context";

} // namespace

void make_context(py::module_ m) {
    py::object client_type = interop::import_from("quarvel.sdk.main_client", "QuarvelClient");
    // Loads the Snowflake side (and through it the semantic model records).
    py::object config_type = interop::import_from("veltrane.cortex", "SnowflakeProvisioningConfig");
    py::object context_var_type = interop::import_from("contextvars", "ContextVar");

    interop::declare_record(m, "Context", {{"client", client_type}, {"config", config_type}},
                            /*frozen=*/true);

    // No default: reading the slot before `main` has set it is an error.
    py::object slot = context_var_type(context_variable_name);
    m.attr(context_variable_name) = slot;

    m.def(
        "get_context", [slot]() { return slot.attr("get")(); },
        "The run context of the current server run; fails while none is set.");

    m.def(
        "set_context", [slot](const py::object& context) { slot.attr("set")(context); },
        py::arg("context"), "Make `context` the run context for good (never undone).");

    m.def(
        "with_context",
        [slot](const py::object& context) {
            // The reset token is shared by the scope's two halves: entry keeps
            // it, exit puts back whatever the slot held before.
            auto token = std::make_shared<py::object>();
            return interop::make_context_manager(
                [slot, context, token]() {
                    *token = slot.attr("set")(context);
                    return py::object(py::none());
                },
                [slot, token]() {
                    slot.attr("reset")(*token);
                    *token = py::none();
                });
        },
        py::arg("context"), "Scope during which `context` is the run context.");
}

} // namespace veltrane
