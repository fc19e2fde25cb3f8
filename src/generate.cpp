// veltrane.generate: builds a Cortex Analyst semantic model from catalogue
// metadata, the joins found in the lineage of stored queries, and two kinds of
// language-model request (primary keys and relationships).
//
// The choices that are plain arithmetic over texts and numbers (next
// candidate, example-SQL budget, relationship checks) are ordinary C++
// functions; the rest is thin plumbing over the catalogue client, pydantic
// records, instructor/litellm and MLflow.
#include "interop.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

constexpr const char* model_name = "gpt-4o-mini";
constexpr long page_size = 100;

constexpr const char* system_content = "You are an assistant that's an expert in data modeling and "
                                       "SQL, and are working to understand a customer environment.";

constexpr const char* primary_key_prompt =
    "Given the following information about a logical table, determine the primary key "
    "column(s).\n"
    "There will typically be one primary key column, but there may be multiple if the table has "
    "a composite primary key. There will always be at least one primary key column.\n"
    "Columns that are foreign keys to other tables are usually not part of the primary key. In "
    "other words, we're looking for the columns that uniquely identify each row in the table - the "
    "grain of the table.\n"
    "The primary key column name(s) must be valid column names in the logical table.\n"
    "\n"
    "This information will be used to ensure that the table is used correctly in SQL queries.\n"
    "\n"
    "<logical_table>\n"
    "{logical_table}\n"
    "</logical_table>\n"
    "\n"
    "When unsure, pick the most likely candidates. Respond with only the column names, and no "
    "other text.\n";

constexpr const char* relationship_prompt =
    "Given the following two tables, your goal is to understand the data modeling relationship "
    "between them.\n"
    "You'll be given a number of example SQL statements that join the two tables.\n"
    "\n"
    "The extracted relationship information will serve as documentation for how other users "
    "should join the two tables.\n"
    "\n"
    "The left and right table names should correspond to table names in the logical_tables "
    "section.\n"
    "The left/right columns should also reference column names in the respective logical "
    "tables.\n"
    "For many-to-one relationships, the left table should be the many side of the relationship. "
    "For one-to-one relationships, the left table should be the first table listed.\n"
    "Be sure to include any additional usage notes in the description.\n"
    "\n"
    "<logical_tables>\n"
    "{tables}\n"
    "</logical_tables>\n"
    "\n"
    "<example_sqls>\n"
    "{example_sqls}\n"
    "</example_sqls>\n"
    "\n";

// ---- plain logic over texts and numbers ----

// "DB.SCHEMA.TABLE.X" gives DB, SCHEMA and TABLE.X: at most two splits from
// the left, parts kept exactly as written.
std::vector<std::string> split_qualified_name(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 2) {
        const std::size_t dot = name.find('.', start);
        if (dot == std::string_view::npos) {
            break;
        }
        parts.emplace_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    parts.emplace_back(name.substr(start));
    return parts;
}

// One join group seen from the queue: the queued tables among its members
// and how many joins it holds.
struct GroupWeight {
    std::vector<std::size_t> queued_members; // positions in the queue
    long long join_count = 0;
};

// The queue position of the candidate with the highest centrality (joins it
// takes part in) plus popularity; the earliest-queued one wins a tie.
// `popularity` must not be empty.
std::size_t choose_candidate(const std::vector<double>& popularity,
                             const std::vector<GroupWeight>& groups) {
    std::vector<long long> centrality(popularity.size(), 0);
    for (const auto& group : groups) {
        for (const std::size_t member : group.queued_members) {
            centrality[member] += group.join_count;
        }
    }
    std::size_t best = 0;
    double best_score = static_cast<double>(centrality[0]) + popularity[0];
    for (std::size_t i = 1; i < popularity.size(); ++i) {
        const double score = static_cast<double>(centrality[i]) + popularity[i];
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// The example texts for a relationship request, given the lengths of the
// distinct texts: their positions, shortest first, taken while their token
// counts fit into `budget` (a total equal to the budget fits); the first text
// that does not fit ends the choice. Texts of one length keep their order.
std::vector<std::size_t>
choose_example_sqls(const std::vector<std::size_t>& lengths, double budget,
                    const std::function<double(std::size_t)>& token_count) {
    std::vector<std::size_t> order(lengths.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::vector<std::size_t> chosen;
    double total = 0;
    for (const std::size_t i : order) {
        const double tokens = token_count(i);
        if (total + tokens > budget) {
            break;
        }
        chosen.push_back(i);
        total += tokens;
    }
    return chosen;
}

// One piece of a fixed template: literal text, or the position of one of
// its fields.
struct TemplatePiece {
    std::string literal;
    std::optional<std::size_t> field;
};

// Cuts a fixed template at its fields in one pass, so that a text inserted
// later is never itself read as a template.
std::vector<TemplatePiece> template_pieces(std::string_view text,
                                           const std::vector<std::string_view>& fields) {
    std::vector<TemplatePiece> pieces(1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool matched = false;
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (text.substr(pos, fields[f].size()) == fields[f]) {
                pieces.push_back({{}, f});
                pieces.push_back({});
                pos += fields[f].size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            pieces.back().literal += text[pos++];
        }
    }
    return pieces;
}

struct RelationshipFacts {
    std::string name;
    std::string left_table;
    std::string right_table;
    std::vector<std::pair<std::string, std::string>> columns; // (left, right)
};

// Primary-key columns by logical-table name; no value for a table without a key.
using KeysByTable = std::vector<std::pair<std::string, std::optional<std::vector<std::string>>>>;

struct RelationshipFault {
    std::size_t index;
    std::string message;
};

struct RelationshipCheck {
    // Set when a relationship names a table outside the model: the build fails.
    std::optional<std::string> missing_table;
    std::vector<RelationshipFault> faults;
};

const std::optional<std::vector<std::string>>* key_of(const KeysByTable& tables,
                                                      const std::string& name) {
    // The later of two tables with one name wins, as in a map filled in order.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
        if (it->first == name) {
            return &it->second;
        }
    }
    return nullptr;
}

bool contains(const std::vector<std::string>& columns, const std::string& column) {
    return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Tests each relationship against the tables of the model and their primary
// keys. Stops at the first relationship that names a table outside the model.
RelationshipCheck check_relationships(const KeysByTable& tables,
                                      const std::vector<RelationshipFacts>& relationships) {
    RelationshipCheck check;
    for (std::size_t i = 0; i < relationships.size(); ++i) {
        const auto& rel = relationships[i];
        const auto* left = key_of(tables, rel.left_table);
        const auto* right = left != nullptr ? key_of(tables, rel.right_table) : nullptr;
        if (left == nullptr || right == nullptr) {
            check.missing_table =
                "Relationship " + std::to_string(i) +
                " references table that is not in the semantic model: " + rel.name;
            return check;
        }
        if (!left->has_value()) {
            check.faults.push_back({i, "Relationship " + rel.name + " left table " +
                                           rel.left_table + " has no primary key"});
            continue;
        }
        if (!right->has_value()) {
            check.faults.push_back({i, "Relationship " + rel.name + " right table " +
                                           rel.right_table + " has no primary key"});
            continue;
        }
        for (const auto& [left_column, right_column] : rel.columns) {
            if (!contains(**left, left_column)) {
                check.faults.push_back({i, "Relationship " + rel.name +
                                               " left table references column " + left_column +
                                               " that is not in the primary key"});
                break;
            }
            if (!contains(**right, right_column)) {
                check.faults.push_back({i, "Relationship " + rel.name +
                                               " right table references column " + right_column +
                                               " that is not in the primary key"});
            }
        }
    }
    return check;
}

// ---- Python plumbing ----

bool truthy(const py::handle& value) {
    return py::bool_(py::reinterpret_borrow<py::object>(value));
}

// A fixed template with its fields replaced by the given texts, which stay
// Python texts throughout (outside text is passed on exactly as it came).
py::str fill_template(std::string_view text, const std::vector<std::string_view>& fields,
                      const std::vector<py::object>& values) {
    py::list parts;
    for (const auto& piece : template_pieces(text, fields)) {
        if (piece.field) {
            parts.append(values[*piece.field]);
        } else {
            parts.append(py::str(piece.literal));
        }
    }
    return py::str("").attr("join")(parts);
}

// What one load of the module looked up once. Module variables that callers
// may replace (`models`, `completion`, the limits, `_token_count`, the
// GraphQL text) are read from `module` when they are used.
struct Generate {
    py::module_ module;
    py::object dataset_urn;
    py::object query_urn;
    py::object ordered_set;
    py::object sourced_join_info;
    py::object base_table;
    py::object dimension;
    py::object fact;
    py::object logical_table;
    py::object primary_key;
    py::object relationship;
    py::object semantic_model;
    py::object time_dimension;
    py::object from_litellm;
    py::object join_relationship;
    py::object tables_adapter;
    py::object list_of_text;
    py::object defaultdict;
    py::object frozenset;
};
using State = std::shared_ptr<const Generate>;

// ---- per-generator memos ----

enum class Memo : std::size_t { logical_table = 0, popularity = 1 };

// The memos of one generator, kept beside it (not in its attributes) and
// released with it.
py::dict memo_of(const py::object& generator, Memo which) {
    static py::gil_safe_call_once_and_store<py::object> storage;
    const auto& memos = interop::cached(
        storage, [] { return interop::import_from("weakref", "WeakKeyDictionary")(); });
    py::object both = memos.attr("get")(generator);
    if (both.is_none()) {
        both = py::make_tuple(py::dict(), py::dict());
        memos[generator] = both;
    }
    return both.cast<py::tuple>()[static_cast<std::size_t>(which)].cast<py::dict>();
}

// Returns the stored result for `urn`, or computes and stores it; a failed
// computation stores nothing.
template <class F>
py::object memoised(const py::object& generator, Memo which, const py::object& urn, F&& compute) {
    py::dict memo = memo_of(generator, which);
    if (memo.contains(urn)) {
        return memo[urn];
    }
    py::object result = compute();
    memo[urn] = result;
    return result;
}

py::dict system_message() {
    py::dict message;
    message["role"] = "system";
    message["content"] = system_content;
    return message;
}

py::list request_messages(const py::object& user_content) {
    py::dict user;
    user["role"] = "user";
    user["content"] = user_content;
    py::list messages;
    messages.append(system_message());
    messages.append(user);
    return messages;
}

// A new completion client over the module's (traced) completion function,
// as it stands when the request is made.
py::object completion_client(const Generate& g) {
    return g.from_litellm(g.module.attr("completion"));
}

py::object ask(const py::object& client, const py::object& response_model,
               const py::list& messages) {
    return client.attr("chat")
        .attr("completions")
        .attr("create")(py::arg("model") = model_name, py::arg("response_model") = response_model,
                        py::arg("messages") = messages);
}

// ---- generator state and candidate queue ----

void init(const Generate& g, const py::object& self, const py::object& client,
          const py::object& max_tables, const py::object& start_urns) {
    self.attr("client") = client;
    self.attr("max_tables") = max_tables;
    self.attr("_registered_tables") = py::dict();
    self.attr("_joins") = g.defaultdict(interop::builtin("list"));
    self.attr("_candidate_tables") = py::dict();
    if (truthy(start_urns)) {
        for (auto urn : start_urns) {
            self.attr("request_table")(urn);
        }
    }
}

void request_table(const py::object& self, const py::object& urn, const py::object& is_internal) {
    if (self.attr("_registered_tables").contains(urn)) {
        return;
    }
    py::object candidates = self.attr("_candidate_tables");
    if (candidates.contains(urn)) {
        interop::log_debug("{} already in queue, skipping", urn);
        return;
    }
    interop::log_debug("Adding {} to queue", urn);
    py::object popularity = py::int_(100);
    if (truthy(is_internal)) {
        popularity = self.attr("_get_popularity")(urn);
    }
    candidates[urn] = popularity;
}

py::object get_popularity(const Generate& g, const py::object& self, const py::object& urn) {
    return memoised(self, Memo::popularity, urn, [&]() -> py::object {
        py::object usage_features = g.module.attr("models").attr("UsageFeaturesClass");
        py::object aspect =
            self.attr("client").attr("_graph").attr("get_aspect")(py::str(urn), usage_features);
        if (!truthy(aspect)) {
            return py::int_(0);
        }
        py::object percentile = aspect.attr("queryCountPercentileLast30Days");
        if (percentile.is_none()) {
            return py::int_(0);
        }
        // The smaller of 100 and the percentile, the percentile kept as it is.
        py::int_ cap(100);
        return percentile < cap ? percentile : py::object(cap);
    });
}

bool has_next_candidate(const py::object& self) {
    return py::len(self.attr("_candidate_tables")) > 0;
}

py::object pop_next_candidate(const py::object& self) {
    py::object candidates = self.attr("_candidate_tables");
    std::vector<py::object> queued;
    std::vector<double> popularity;
    py::dict position;
    for (auto item : candidates.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        py::object urn = pair[0];
        position[urn] = queued.size();
        queued.push_back(urn);
        popularity.push_back(pair[1].cast<double>());
    }
    std::vector<GroupWeight> groups;
    for (auto item : self.attr("_joins").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        GroupWeight group;
        group.join_count = static_cast<long long>(py::len(pair[1]));
        for (auto urn : pair[0]) {
            if (position.contains(urn)) {
                group.queued_members.push_back(position[urn].cast<std::size_t>());
            }
        }
        groups.push_back(std::move(group));
    }
    if (queued.empty()) {
        throw py::index_error("list index out of range");
    }
    py::object chosen = queued[choose_candidate(popularity, groups)];
    candidates.attr("__delitem__")(chosen);
    return chosen;
}

// ---- logical tables ----

py::object make_logical_table(const Generate& g, const py::object& self, const py::object& urn) {
    interop::log_debug("Building logical table for {}", urn);
    py::object dataset = self.attr("client").attr("entities").attr("get")(urn);
    py::object qualified_name = dataset.attr("qualified_name");
    if (qualified_name.is_none()) {
        interop::raise_assertion();
    }
    const auto name_parts = split_qualified_name(qualified_name.cast<std::string>());

    py::object schema = dataset.attr("schema");
    py::list pks;
    for (auto column : schema) {
        if (truthy(column.attr("_base_schema_field")().attr("isPartOfKey"))) {
            pks.append(column.attr("field_path"));
        }
    }

    py::object models = g.module.attr("models");
    py::object time_type = models.attr("TimeTypeClass");
    py::object date_type = models.attr("DateTypeClass");
    py::object number_type = models.attr("NumberTypeClass");
    py::object enum_type = models.attr("EnumTypeClass");
    py::object boolean_type = models.attr("BooleanTypeClass");
    py::list time_dimensions;
    py::list dimensions;
    py::list facts;
    for (auto column : schema) {
        py::object parsed_column_type = column.attr("mapped_type").attr("type");
        py::object field_path = column.attr("field_path");
        auto column_record = [&](const py::object& record_class) {
            return record_class(py::arg("name") = field_path, py::arg("expr") = field_path,
                                py::arg("data_type") = column.attr("native_type"),
                                py::arg("description") = column.attr("description"));
        };
        if (py::isinstance(parsed_column_type, time_type) ||
            py::isinstance(parsed_column_type, date_type)) {
            time_dimensions.append(column_record(g.time_dimension));
        } else if (py::isinstance(parsed_column_type, number_type)) {
            facts.append(column_record(g.fact));
        } else {
            const bool is_enum = py::isinstance(parsed_column_type, enum_type) ||
                                 py::isinstance(parsed_column_type, boolean_type);
            dimensions.append(g.dimension(
                py::arg("name") = field_path, py::arg("expr") = field_path,
                py::arg("data_type") = column.attr("native_type"),
                py::arg("description") = column.attr("description"), py::arg("is_enum") = is_enum));
        }
    }

    py::object name = dataset.attr("display_name");
    if (!truthy(name)) {
        name = dataset.attr("urn").attr("name");
    }
    py::object description = dataset.attr("description");
    if (name_parts.size() < 3) {
        throw py::index_error("list index out of range");
    }
    py::object base_table =
        g.base_table(py::arg("database") = name_parts[0], py::arg("schema") = name_parts[1],
                     py::arg("table") = name_parts[2]);
    py::object primary_key = py::none();
    if (!pks.empty()) {
        primary_key = g.primary_key(py::arg("columns") = pks);
    }
    return g.logical_table(py::arg("name") = name, py::arg("description") = description,
                           py::arg("base_table") = base_table, py::arg("primary_key") = primary_key,
                           py::arg("dimensions") = dimensions,
                           py::arg("time_dimensions") = time_dimensions, py::arg("facts") = facts);
}

// ---- primary keys ----

void ensure_primary_keys(const Generate& g, const py::object& logical_table) {
    if (!logical_table.attr("primary_key").is_none()) {
        return;
    }
    interop::log_debug("Inferring primary keys for {}", logical_table.attr("name"));
    py::object client = completion_client(g);
    py::object table_json = logical_table.attr("model_dump_json")(py::arg("indent") = 2);
    py::str prompt = fill_template(primary_key_prompt, {"{logical_table}"}, {table_json});
    py::object pk_columns = ask(client, g.list_of_text, request_messages(prompt));
    logical_table.attr("primary_key") = g.primary_key(py::arg("columns") = pk_columns);
}

// ---- joins from stored queries ----

py::dict list_queries_variables(const py::object& urn) {
    py::dict sort_criterion;
    sort_criterion["field"] = "runsPercentileLast30days";
    sort_criterion["sortOrder"] = "DESCENDING";
    py::dict sort_input;
    sort_input["sortCriterion"] = sort_criterion;

    py::list values;
    values.append(py::str(urn));
    py::dict entities;
    entities["field"] = "entities";
    entities["values"] = values;
    py::list and_filters;
    and_filters.append(entities);
    py::dict or_filter;
    or_filter["and"] = and_filters;
    py::list or_filters;
    or_filters.append(or_filter);

    py::dict input;
    input["start"] = 0;
    input["count"] = page_size;
    input["source"] = "SYSTEM";
    input["sortInput"] = sort_input;
    input["orFilters"] = or_filters;
    py::dict variables;
    variables["input"] = input;
    return variables;
}

py::list get_query_urns(const Generate& g, const py::object& self, const py::object& urn) {
    py::object max_urns = g.module.attr("MAX_QUERY_URNS_PER_TABLE");
    if (!(max_urns <= py::int_(page_size))) {
        interop::raise_assertion();
    }
    py::object result = self.attr("client").attr("_graph").attr("execute_graphql")(
        g.module.attr("_list_queries_gql"), list_queries_variables(urn));
    py::list query_urns;
    for (auto entry : result["listQueries"]["queries"]) {
        std::size_t dataset_subjects = 0;
        for (auto subject : entry["subjects"]) {
            if (subject.attr("get")("schemaField").is_none()) {
                // A dataset-level subject: every one counts, also a repeated dataset.
                py::object dataset_urn = subject["dataset"]["urn"];
                (void)dataset_urn;
                ++dataset_subjects;
            }
        }
        if (dataset_subjects >= 2) {
            query_urns.append(entry["urn"]);
        }
        if (py::int_(py::len(query_urns)) >= max_urns) {
            break;
        }
    }
    return query_urns;
}

py::object infer_joins_from_sql(const Generate& g, const py::object& self,
                                const py::object& query_urn, const py::object& default_db,
                                const py::object& default_schema) {
    py::object query =
        self.attr("client").attr("_graph").attr("get_entity_semityped")(py::str(query_urn));
    py::object query_properties = query.attr("get")("queryProperties");
    py::object data_platform_instance = query.attr("get")("dataPlatformInstance");
    if (query_properties.is_none() || data_platform_instance.is_none()) {
        return py::none();
    }
    py::object sql = query_properties.attr("statement").attr("value");
    py::object lineage = self.attr("client").attr("_graph").attr("parse_sql_lineage")(
        py::arg("sql") = sql, py::arg("platform") = data_platform_instance.attr("platform"),
        py::arg("platform_instance") = data_platform_instance.attr("instance"),
        py::arg("default_db") = default_db, py::arg("default_schema") = default_schema);
    py::object joins = lineage.attr("joins");
    if (joins.is_none()) {
        return py::none();
    }
    py::list sourced;
    for (auto join : joins) {
        sourced.append(g.sourced_join_info(py::arg("query_urn") = query_urn,
                                           py::arg("query_text") = sql, py::arg("join") = join));
    }
    return sourced;
}

py::list infer_joins_for_urn(const Generate& g, const py::object& self,
                             const py::object& start_urn) {
    py::object logical_table = self.attr("build_logical_table")(start_urn);
    py::object query_urns =
        self.attr("_get_query_urns")(g.dataset_urn.attr("from_string")(start_urn));
    py::list joins;
    for (auto text : query_urns) {
        py::object query_urn = g.query_urn.attr("from_string")(text);
        py::object base_table = logical_table.attr("base_table");
        py::object query_joins = self.attr("_infer_joins_from_sql")(
            query_urn, py::arg("default_db") = base_table.attr("database"),
            py::arg("default_schema") = base_table.attr("schema_name"));
        if (!query_joins.is_none()) {
            for (auto join : query_joins) {
                joins.append(join);
            }
        }
    }
    return joins;
}

// ---- relationships ----

py::object infer_relationship_from_joins(const Generate& g, const py::object& self,
                                         const py::object& joins) {
    py::object client = completion_client(g);

    py::list urn_texts;
    for (auto sourced : joins) {
        py::object join = sourced.attr("join");
        for (auto urn : join.attr("left_tables")) {
            urn_texts.append(urn);
        }
        for (auto urn : join.attr("right_tables")) {
            urn_texts.append(urn);
        }
    }
    py::object table_urns = g.ordered_set(urn_texts);
    py::list tables;
    for (auto urn : table_urns) {
        tables.append(self.attr("build_logical_table")(g.dataset_urn.attr("from_string")(urn)));
    }
    py::object tables_str = g.tables_adapter.attr("dump_json")(tables).attr("decode")("utf-8");

    // Distinct texts in first-seen order, equal texts counted once.
    py::list texts;
    for (auto sourced : joins) {
        texts.append(sourced.attr("query_text"));
    }
    py::list distinct(interop::builtin("dict").attr("fromkeys")(texts));
    std::vector<std::size_t> lengths;
    lengths.reserve(distinct.size());
    for (auto text : distinct) {
        lengths.push_back(py::len(text));
    }
    py::object token_count = g.module.attr("_token_count");
    const double budget = g.module.attr("MAX_TOKENS_EXAMPLE_SQL").cast<double>();
    const auto chosen = choose_example_sqls(
        lengths, budget, [&](std::size_t i) { return token_count(distinct[i]).cast<double>(); });
    py::list examples;
    for (const std::size_t i : chosen) {
        examples.append(py::str("<example_sql>") + distinct[i] + py::str("</example_sql>"));
    }
    py::object example_sqls_str = py::str("\n").attr("join")(examples);
    py::str prompt = fill_template(relationship_prompt, {"{tables}", "{example_sqls}"},
                                   {tables_str, example_sqls_str});

    py::object answer = ask(client, g.join_relationship, request_messages(prompt));
    py::object left_table = answer.attr("left_table");
    py::object right_table = answer.attr("right_table");
    py::object name =
        left_table + py::str(" -> ") + right_table + py::str(": ") + answer.attr("description");
    return g.relationship(py::arg("name") = name, py::arg("left_table") = left_table,
                          py::arg("right_table") = right_table,
                          py::arg("relationship_columns") = answer.attr("relationship_columns"),
                          py::arg("join_type") = answer.attr("join_type"),
                          py::arg("relationship_type") = answer.attr("relationship_type"));
}

// ---- model assembly ----

py::list get_tables(const py::object& self) {
    return py::list(self.attr("_registered_tables").attr("values")());
}

py::list get_relationships(const py::object& self) {
    py::object registered = self.attr("_registered_tables");
    py::list relationships;
    for (auto item : self.attr("_joins").attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        bool all_registered = true;
        for (auto urn : pair[0]) {
            if (!registered.contains(urn)) {
                all_registered = false;
                break;
            }
        }
        if (!all_registered) {
            interop::log_debug("Skipping relationship between {} because not all tables are "
                               "registered",
                               pair[0]);
            continue;
        }
        py::object relationship = self.attr("_infer_relationship_from_joins")(pair[1]);
        if (!relationship.is_none()) {
            relationships.append(relationship);
        }
    }
    return relationships;
}

py::object get_semantic_model(const Generate& g, const py::object& self) {
    py::object tables_list = self.attr("get_tables")();
    KeysByTable keys;
    for (auto table : tables_list) {
        py::object primary_key = table.attr("primary_key");
        std::optional<std::vector<std::string>> columns;
        if (!primary_key.is_none()) {
            columns = primary_key.attr("columns").cast<std::vector<std::string>>();
        }
        keys.emplace_back(table.attr("name").cast<std::string>(), std::move(columns));
    }
    py::object relationships = self.attr("get_relationships")();
    std::vector<RelationshipFacts> facts;
    for (auto relationship : relationships) {
        RelationshipFacts rel{relationship.attr("name").cast<std::string>(),
                              relationship.attr("left_table").cast<std::string>(),
                              relationship.attr("right_table").cast<std::string>(),
                              {}};
        for (auto column : relationship.attr("relationship_columns")) {
            rel.columns.emplace_back(column.attr("left_column").cast<std::string>(),
                                     column.attr("right_column").cast<std::string>());
        }
        facts.push_back(std::move(rel));
    }

    const auto check = check_relationships(keys, facts);
    if (check.missing_table) {
        throw py::value_error(*check.missing_table);
    }
    py::list bad_relationships;
    std::unordered_set<std::size_t> bad_indexes;
    for (const auto& fault : check.faults) {
        bad_relationships.append(py::make_tuple(fault.index, fault.message));
        bad_indexes.insert(fault.index);
    }
    interop::log_warning("Bad relationships: {}", bad_relationships);

    py::list kept;
    std::size_t index = 0;
    for (auto relationship : relationships) {
        if (!bad_indexes.contains(index++)) {
            kept.append(relationship);
        }
    }
    return g.semantic_model(py::arg("name") = "semantic_model", py::arg("description") = "TODO",
                            py::arg("tables") = tables_list, py::arg("relationships") = kept);
}

// ---- build loop ----

py::object build(const Generate& g, const py::object& self) {
    while (py::int_(py::len(self.attr("_registered_tables"))) < self.attr("max_tables") &&
           truthy(self.attr("_has_next_candidate")())) {
        py::object urn = self.attr("_pop_next_candidate")();
        interop::log_info("Registering logical table for {}", urn);
        py::object registered = self.attr("_registered_tables");
        if (registered.contains(urn)) {
            interop::raise_assertion();
        }
        registered[urn] = self.attr("build_logical_table")(urn);
        self.attr("_ensure_primary_keys")(registered[urn]);

        py::object sourced_joins = self.attr("_infer_joins_for_urn")(urn);
        for (auto sourced_join : sourced_joins) {
            py::object join = sourced_join.attr("join");
            py::object left_tables = join.attr("left_tables");
            py::object right_tables = join.attr("right_tables");
            if (py::len(left_tables) != 1 || py::len(right_tables) != 1) {
                continue;
            }
            py::object from_string = g.dataset_urn.attr("from_string");
            py::object joined_tables = g.frozenset(py::make_tuple(
                from_string(left_tables[py::int_(0)]), from_string(right_tables[py::int_(0)])));
            self.attr("_joins")[joined_tables].attr("append")(sourced_join);
            for (auto table : joined_tables) {
                self.attr("request_table")(table, py::arg("_is_internal") = true);
            }
        }
    }
    if (py::int_(py::len(self.attr("_registered_tables"))) < self.attr("max_tables")) {
        interop::log_debug("No more tables to add, stopping");
    } else {
        interop::log_debug("Hit max tables, stopping");
    }
    return self.attr("get_semantic_model")();
}

// ---- module set-up ----

// Binds a method whose signature the interpreter can read (`inspect`, the
// tracing of `build`): the parameters after `self` in Python's notation.
template <class F, class... Extra>
py::object method(py::object cls, const char* name, const char* params, F&& f,
                  const Extra&... extra) {
    const std::string doc = std::string(name) + "(self" + params + ")\n--\n\n";
    py::options options;
    options.disable_function_signatures();
    return py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls),
                            py::doc(doc.c_str()), extra...);
}

// pybind11 takes any function named `__init__` for the constructor of one of
// its own classes, so the generator's `__init__` is a plain function that
// hands its arguments over.
constexpr const char* init_source = "def __init__(self, client, max_tables=30, start_urns=None):\n"
                                    "    _init(self, client, max_tables, start_urns)\n";

void declare_generator(py::module_ m, const State& state) {
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = "SemanticModelGenerator";
    py::object cls = interop::builtin("type")("SemanticModelGenerator", py::tuple(), namespace_);
    auto add = [&cls](const char* name, py::object function) { py::setattr(cls, name, function); };

    py::dict glue;
    glue["__builtins__"] = py::module_::import("builtins");
    glue["__name__"] = m.attr("__name__");
    glue["_init"] = py::cpp_function(
        [state](py::object self, py::object client, py::object max_tables, py::object start_urns) {
            init(*state, self, client, max_tables, start_urns);
        },
        py::name("_init"));
    interop::builtin("exec")(interop::builtin("compile")(init_source, m.attr("__file__"), "exec"),
                             glue);
    py::object init_function = glue["__init__"];
    init_function.attr("__qualname__") = "SemanticModelGenerator.__init__";
    add("__init__", init_function);

    add("build_logical_table", method(
                                   cls, "build_logical_table", ", urn",
                                   [state](py::object self, py::object urn) {
                                       return memoised(self, Memo::logical_table, urn, [&] {
                                           return make_logical_table(*state, self, urn);
                                       });
                                   },
                                   py::arg("urn")));
    add("_get_query_urns",
        method(
            cls, "_get_query_urns", ", urn",
            [state](py::object self, py::object urn) { return get_query_urns(*state, self, urn); },
            py::arg("urn")));
    add("_infer_joins_from_sql",
        method(
            cls, "_infer_joins_from_sql", ", query_urn, default_db, default_schema",
            [state](py::object self, py::object query_urn, py::object default_db,
                    py::object default_schema) {
                return infer_joins_from_sql(*state, self, query_urn, default_db, default_schema);
            },
            py::arg("query_urn"), py::arg("default_db"), py::arg("default_schema")));
    add("_infer_relationship_from_joins", method(
                                              cls, "_infer_relationship_from_joins", ", joins",
                                              [state](py::object self, py::object joins) {
                                                  return infer_relationship_from_joins(*state, self,
                                                                                       joins);
                                              },
                                              py::arg("joins")));
    add("_infer_joins_for_urn", method(
                                    cls, "_infer_joins_for_urn", ", start_urn",
                                    [state](py::object self, py::object start_urn) {
                                        return infer_joins_for_urn(*state, self, start_urn);
                                    },
                                    py::arg("start_urn")));
    add("_get_popularity",
        method(
            cls, "_get_popularity", ", urn",
            [state](py::object self, py::object urn) { return get_popularity(*state, self, urn); },
            py::arg("urn")));
    add("request_table", method(
                             cls, "request_table", ", start_urn, _is_internal=False",
                             [](py::object self, py::object start_urn, py::object is_internal) {
                                 request_table(self, start_urn, is_internal);
                             },
                             py::arg("start_urn"), py::arg("_is_internal") = false));
    add("_has_next_candidate", method(cls, "_has_next_candidate", "",
                                      [](py::object self) { return has_next_candidate(self); }));
    add("_pop_next_candidate", method(cls, "_pop_next_candidate", "",
                                      [](py::object self) { return pop_next_candidate(self); }));

    // `build` runs inside an MLflow trace: the class holds the tracing wrapper
    // of the function, which binds like any plain function.
    py::object build_function;
    {
        py::options options;
        options.disable_function_signatures();
        build_function =
            py::cpp_function([state](py::object self) { return build(*state, self); },
                             py::name("build"), py::arg("self"), py::doc("build(self)\n--\n\n"));
    }
    add("build", py::module_::import("mlflow").attr("trace")()(build_function));

    add("_ensure_primary_keys", method(
                                    cls, "_ensure_primary_keys", ", logical_table",
                                    [state](py::object /*self*/, py::object logical_table) {
                                        ensure_primary_keys(*state, logical_table);
                                    },
                                    py::arg("logical_table")));
    add("get_tables",
        method(cls, "get_tables", "", [](py::object self) { return get_tables(self); }));
    add("get_relationships", method(cls, "get_relationships", "",
                                    [](py::object self) { return get_relationships(self); }));
    add("get_semantic_model", method(cls, "get_semantic_model", "", [state](py::object self) {
            return get_semantic_model(*state, self);
        }));
    m.attr("SemanticModelGenerator") = cls;
}

} // namespace

void make_generate(py::module_ m) {
    auto state = std::make_shared<Generate>();
    state->module = m;
    Generate& g = *state;

    // 1-2. The catalogue's metadata classes: the cloud variant when it can
    // be loaded at all, else the plain module.
    m.attr("models") = py::module_::import("quarvel.metadata.schema_classes");
    try {
        m.attr("models") = py::module_::import("ostrel_quarvel_cloud.metadata.schema_classes");
    } catch (py::error_already_set& error) {
        if (!error.matches(interop::builtin("ImportError"))) {
            throw;
        }
    }

    // 3. Dependencies and the records of the model.
    m.attr("instructor") = py::module_::import("instructor");
    m.attr("mlflow") = py::module_::import("mlflow");
    py::module_::import("mlflow.entities");
    m.attr("pydantic") = py::module_::import("pydantic");
    m.attr("tiktoken") = py::module_::import("tiktoken");
    auto bind = [&m](const char* name, py::object value) {
        m.attr(name) = value;
        return value;
    };
    g.dataset_urn = bind("DatasetUrn", interop::import_from("quarvel.metadata.urns", "DatasetUrn"));
    g.query_urn = bind("QueryUrn", interop::import_from("quarvel.metadata.urns", "QueryUrn"));
    bind("QuarvelClient", interop::import_from("quarvel.sdk.main_client", "QuarvelClient"));
    py::object join_info =
        bind("JoinInfo", interop::import_from("quarvel.sql_parsing.sqlglot_lineage", "JoinInfo"));
    g.ordered_set =
        bind("OrderedSet", interop::import_from("quarvel.utilities.ordered_set", "OrderedSet"));
    bind("completion", interop::import_from("litellm", "completion"));
    bind("logger", interop::logger());
    py::module_ records = py::module_::import("veltrane.semantic_model");
    auto record = [&](const char* name) { return bind(name, records.attr(name)); };
    g.base_table = record("BaseTable");
    g.dimension = record("Dimension");
    g.fact = record("Fact");
    g.logical_table = record("LogicalTable");
    g.primary_key = record("PrimaryKey");
    g.relationship = record("Relationship");
    py::object relationship_column = record("RelationshipColumn");
    g.semantic_model = record("SemanticModel");
    g.time_dimension = record("TimeDimension");

    // 4. sqlglot reports every statement it cannot fully resolve; only its
    // errors are of interest here.
    py::module_ logging = py::module_::import("logging");
    logging.attr("getLogger")("sqlglot").attr("setLevel")(logging.attr("ERROR"));

    // 5-6. Tracing: the experiment, and every language-model call as an LLM span.
    py::module_ mlflow = py::module_::import("mlflow");
    mlflow.attr("set_experiment")("semantic_model_generation");
    m.attr("completion") = mlflow.attr("trace")(
        m.attr("completion"),
        py::arg("span_type") = py::module_::import("mlflow.entities").attr("SpanType").attr("LLM"));

    // 7. The stored-query listing document, beside the package's library.
    py::module_ os_path = py::module_::import("os.path");
    py::object gql_path =
        os_path.attr("join")(os_path.attr("dirname")(m.attr("__file__")), "list_queries.gql");
    m.attr("_list_queries_gql") =
        interop::import_from("pathlib", "Path")(gql_path).attr("read_text")();

    // 8. Limits.
    m.attr("MAX_QUERY_URNS_PER_TABLE") = 10;
    m.attr("MAX_TOKENS_EXAMPLE_SQL") = 15000;

    // 9-10. Token counting, memoised for the whole process.
    py::object encoding = bind(
        "_token_encoding", py::module_::import("tiktoken").attr("encoding_for_model")(model_name));
    py::cpp_function count_tokens(
        // Stored SQL is outside text: a marker of the encoding's special
        // tokens in it (a comment, a literal) is counted as ordinary text
        // rather than failing the build.
        [encoding](py::object text) {
            return py::len(
                encoding.attr("encode")(text, py::arg("disallowed_special") = py::tuple()));
        },
        py::name("_token_count"), py::scope(m), py::arg("text"));
    m.attr("_token_count") =
        interop::import_from("functools", "lru_cache")(py::arg("maxsize") = 100)(count_tokens);

    // 11. Shared types and the generator.
    g.sourced_join_info = interop::declare_record(
        m, "SourcedJoinInfo",
        {{"query_urn", g.query_urn}, {"query_text", interop::builtin("str")}, {"join", join_info}});
    g.frozenset = interop::builtin("frozenset");
    m.attr("JoinedTables") = g.frozenset[g.dataset_urn];

    // The answer shape of a relationship request; it belongs to that request
    // alone, so it is kept out of the module's namespace.
    auto scratch = py::reinterpret_borrow<py::module_>(
        py::module_::import("types").attr("ModuleType")(m.attr("__name__")));
    g.join_relationship = interop::declare_model(
        scratch, "JoinRelationship",
        {
            {"description", interop::builtin("str")},
            {"relationship_type", interop::literal_of({"many_to_one", "one_to_one"})},
            {"join_type", interop::literal_of({"left_outer", "inner"})},
            {"left_table", interop::builtin("str")},
            {"right_table", interop::builtin("str")},
            {"relationship_columns", interop::list_of(relationship_column)},
        });
    g.tables_adapter =
        interop::import_from("pydantic", "TypeAdapter")(interop::list_of(g.logical_table));
    g.list_of_text = interop::list_of(interop::builtin("str"));
    g.from_litellm = py::module_::import("instructor").attr("from_litellm");
    g.defaultdict = interop::import_from("collections", "defaultdict");

    m.attr("SYSTEM_MESSAGE") = system_message();
    m.attr("PRIMARY_KEY_PROMPT") = primary_key_prompt;
    m.attr("RELATIONSHIP_PROMPT") = relationship_prompt;

    declare_generator(m, state);
}

} // namespace veltrane
