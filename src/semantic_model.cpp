// veltrane.semantic_model: the records of a Cortex Analyst semantic model and
// its YAML form. Everything a record does follows from its field
// declarations; pydantic supplies validation and the JSON writers.
#include "interop.hpp"

namespace veltrane {
namespace {

using interop::ModelField;

// Holds the Python type objects that field declarations reuse: str, bool, None, a list of str and
// a list of any type. It is built once in make_semantic_model and passed by const reference to
// every declaration.
struct Kinds {
    py::object text = interop::builtin("str");
    py::object flag = interop::builtin("bool");
    py::object none = py::none();
    py::object texts = interop::list_of(text);
    // Items are typed as any type, so sample values can mix numbers, strings and other YAML
    // scalars without being coerced.
    py::object values = interop::list_of(interop::any_type());

    py::object optional(const py::object& type) const { return interop::optional_of(type); }
    ModelField required(const char* name, const py::object& type) const { return {name, type}; }
    // Wraps the type as optional and gives the field a default of None, so it may be left out of
    // the input; to_yaml later drops it again while it still equals None.
    ModelField optional(const char* name, const py::object& type) const {
        return {name, optional(type), none};
    }
};

// Builds the model config that makes serialization write each field under its alias, so
// schema_name is written out as schema.
py::dict serialize_by_alias() {
    py::dict config;
    config["serialize_by_alias"] = true;
    return config;
}

// Returns a pydantic Field whose alias is schema. Without a default the field stays required
// (BaseTable); with None as the default it becomes optional (CortexSearchService).
py::object schema_alias(std::optional<py::object> default_value) {
    // The pydantic Field callable is imported on the first call and kept in this static store, so
    // later calls skip the import.
    static py::gil_safe_call_once_and_store<py::object> field;
    const auto& make_field =
        interop::cached(field, [] { return interop::import_from("pydantic", "Field"); });
    if (default_value) {
        return make_field(py::arg("default") = *default_value, py::arg("alias") = "schema");
    }
    return make_field(py::arg("alias") = "schema");
}

// The seven column fields that dimensions, time dimensions and facts share.
std::vector<ModelField> column_fields(const Kinds& k) {
    return {
        k.required("name", k.text),
        k.required("expr", k.text),
        k.required("data_type", k.text),
        k.optional("synonyms", k.texts),
        k.optional("description", k.text),
        k.optional("unique", k.flag),
        k.optional("sample_values", k.values),
    };
}

py::object to_yaml(const py::object& model) {
    static py::gil_safe_call_once_and_store<py::object> dump;
    const auto& yaml_dump =
        interop::cached(dump, [] { return interop::import_from("yaml", "dump"); });
    // Fields still equal to their default are left out, so an unset optional field such as
    // description: None does not show up as a null key in the YAML.
    py::object data =
        model.attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_defaults") = true);
    // The keys keep the order in which the fields were declared; yaml.dump would sort them
    // alphabetically otherwise.
    return yaml_dump(data, py::arg("sort_keys") = false);
}

// Registered as a classmethod, so cls is the class it is called on and the parsed data is
// validated into that class.
py::object from_yaml(const py::object& cls, const py::object& yaml_text) {
    static py::gil_safe_call_once_and_store<py::object> load;
    const auto& safe_load =
        interop::cached(load, [] { return interop::import_from("yaml", "safe_load"); });
    // safe_load only builds plain Python values such as dicts, lists and scalars; model_validate
    // then checks them and builds the nested records.
    return cls.attr("model_validate")(safe_load(yaml_text));
}

} // namespace

void make_semantic_model(py::module_ m) {
    // Importing pydantic and yaml here means a missing package fails while the module is being set
    // up, not on the first to_yaml or from_yaml call.
    py::module_::import("pydantic");
    py::module_::import("yaml");
    const Kinds k;

    auto base_table =
        interop::declare_model(m, "BaseTable",
                               {
                                   k.required("database", k.text),
                                   {"schema_name", k.text, schema_alias(std::nullopt)},
                                   k.required("table", k.text),
                               },
                               serialize_by_alias());
    auto primary_key = interop::declare_model(m, "PrimaryKey", {k.required("columns", k.texts)});
    auto search_service =
        interop::declare_model(m, "CortexSearchService",
                               {
                                   k.required("service", k.text),
                                   k.optional("literal_column", k.text),
                                   k.optional("database", k.text),
                                   {"schema_name", k.optional(k.text), schema_alias(k.none)},
                               },
                               serialize_by_alias());

    // The two Dimension-only fields come after the seven shared ones, so they also appear last in
    // the dumped YAML.
    auto dimension_fields = column_fields(k);
    dimension_fields.push_back(k.optional("cortex_search_service", search_service));
    dimension_fields.push_back(k.optional("is_enum", k.flag));
    auto dimension = interop::declare_model(m, "Dimension", dimension_fields);
    // Each call to column_fields builds a fresh vector, so TimeDimension and Fact get their own
    // field lists.
    auto time_dimension = interop::declare_model(m, "TimeDimension", column_fields(k));
    auto fact = interop::declare_model(m, "Fact", column_fields(k));

    auto filter = interop::declare_model(m, "Filter",
                                         {
                                             k.required("name", k.text),
                                             k.required("expr", k.text),
                                             k.optional("synonyms", k.texts),
                                             k.optional("description", k.text),
                                         });
    auto metric = interop::declare_model(m, "Metric",
                                         {
                                             k.required("name", k.text),
                                             k.required("expr", k.text),
                                             k.required("data_type", k.text),
                                             k.optional("synonyms", k.texts),
                                             k.optional("description", k.text),
                                             k.optional("sample_values", k.values),
                                         });
    auto relationship_column = interop::declare_model(m, "RelationshipColumn",
                                                      {
                                                          k.required("left_column", k.text),
                                                          k.required("right_column", k.text),
                                                      });
    auto relationship = interop::declare_model(
        m, "Relationship",
        {
            k.required("name", k.text),
            k.required("left_table", k.text),
            k.required("right_table", k.text),
            k.required("relationship_columns", interop::list_of(relationship_column)),
            k.required("join_type", interop::literal_of({"left_outer", "inner"})),
            k.required("relationship_type", interop::literal_of({"many_to_one", "one_to_one"})),
        });
    // Every model must be declared before any model that names it as a field type, because its
    // class object is passed as that field's type. Here Dimension, Metric and the others all come
    // before LogicalTable.
    auto logical_table =
        interop::declare_model(m, "LogicalTable",
                               {
                                   k.required("name", k.text),
                                   k.optional("description", k.text),
                                   k.required("base_table", base_table),
                                   k.optional("primary_key", primary_key),
                                   k.optional("dimensions", interop::list_of(dimension)),
                                   k.optional("time_dimensions", interop::list_of(time_dimension)),
                                   k.optional("facts", interop::list_of(fact)),
                                   k.optional("metrics", interop::list_of(metric)),
                                   k.optional("filters", interop::list_of(filter)),
                               });
    auto semantic_model =
        interop::declare_model(m, "SemanticModel",
                               {
                                   k.required("name", k.text),
                                   k.optional("description", k.text),
                                   k.required("tables", interop::list_of(logical_table)),
                                   k.optional("relationships", interop::list_of(relationship)),
                               });

    // The method takes no arguments besides self; it borrows self and returns the text from
    // yaml.dump.
    interop::add_method(semantic_model, "to_yaml", {}, [](py::handle self, const py::handle*) {
        return to_yaml(py::reinterpret_borrow<py::object>(self));
    });
    // The cls and yaml_text names let callers pass the YAML text by keyword.
    interop::add_classmethod(semantic_model, "from_yaml", &from_yaml, py::arg("cls"),
                             py::arg("yaml_text"));
}

} // namespace veltrane
