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
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltrane {
namespace {

// The token encoding for example-SQL budgets is chosen from this name at load, while requests send
// the separate text `Texts::model`. The two texts are equal, so token counts and requests refer to
// the same model; changing one without the other splits them.
constexpr const char* model_name = "gpt-4o-mini";
// Only one page of stored queries is fetched per table, so `get_query_urns` raises AssertionError
// when MAX_QUERY_URNS_PER_TABLE is larger than this page size.
constexpr long page_size = 100;

// The texts of the two language-model requests. The module exports them, and
// each request reads them from the module when it is made.
constexpr const char* system_content =
    "You are an assistant that's an expert in data modeling and SQL, and are working to "
    "understand a customer environment.";

// This is a str.format template whose one field is `{logical_table}`, filled with the table's
// JSON. Because `format` is applied, any literal brace added to this text has to be doubled.
constexpr const char* primary_key_prompt =
    R"(Given the following information about a logical table, determine the primary key column(s).
There will typically be one primary key column, but there may be multiple if the table has a composite primary key. There will always be at least one primary key column.
Columns that are foreign keys to other tables are usually not part of the primary key. In other words, we're looking for the columns that uniquely identify each row in the table - the grain of the table.
The primary key column name(s) must be valid column names in the logical table.

This information will be used to ensure that the table is used correctly in SQL queries.

<logical_table>
{logical_table}
</logical_table>

When unsure, pick the most likely candidates. Respond with only the column names, and no other text.
)";

// A str.format template with two fields, `{tables}` (the JSON list of logical tables) and
// `{example_sqls}` (the chosen examples, joined by line feeds). Any literal brace must be doubled
// here too.
constexpr const char* relationship_prompt =
    R"(Given the following two tables, your goal is to understand the data modeling relationship between them.
You'll be given a number of example SQL statements that join the two tables.

The extracted relationship information will serve as documentation for how other users should join the two tables.

The left and right table names should correspond to table names in the logical_tables section.
The left/right columns should also reference column names in the respective logical tables.
For many-to-one relationships, the left table should be the many side of the relationship. For one-to-one relationships, the left table should be the first table listed.
Be sure to include any additional usage notes in the description.

<logical_tables>
{tables}
</logical_tables>

<example_sqls>
{example_sqls}
</example_sqls>

)";

// ---- plain logic over numbers ----

// The example texts for a relationship request, given the lengths of the
// distinct texts: their positions, shortest first, taken while their token
// counts fit into `budget` (a total equal to the budget fits); the first text
// that does not fit ends the choice. Texts of one length keep their order.
std::vector<std::size_t>
choose_example_sqls(const std::vector<std::size_t>& lengths, double budget,
                    const std::function<double(std::size_t)>& token_count) {
    // Positions start as 0..n-1 so the sort can reorder indexes while the caller's `lengths` and
    // texts stay where they are.
    std::vector<std::size_t> order(lengths.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Worked example: lengths [30, 10, 10] give the order [1, 2, 0], with the two tens kept in
    // their original order. If their token counts are 3 and 4 and the budget is 7, both fit (3 + 4
    // = 7 is not above 7). Text 0 then fails, the loop stops, and the result is [1, 2].
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] < lengths[b]; });
    std::vector<std::size_t> chosen;
    double total = 0;
    for (const std::size_t i : order) {
        const double tokens = token_count(i);
        // A text that does not fit ends the choice; later, shorter-by-tokens texts are not tried.
        // `token_count` is therefore never called past the first text that fails. A budget of zero
        // still admits texts that count as zero tokens.
        if (total + tokens > budget) {
            break;
        }
        chosen.push_back(i);
        total += tokens;
    }
    return chosen;
}

// ---- Python plumbing ----

bool truthy(py::handle value) {
    // PyObject_IsTrue returns -1 with a Python error set when `__bool__` or `__len__` raises.
    // Rethrowing as error_already_set passes that exception on to the caller unchanged.
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// This uses Python's own `<`, so ints, floats and other numeric kinds compare by Python's rules.
// Operands that cannot be ordered raise the Python TypeError through error_already_set.
bool less(py::handle a, py::handle b) {
    const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// A read from the catalogue: an outside request, which a call that the
// server's stop abandoned does not start.
py::object read_catalogue(py::handle owner, const py::str& method,
                          std::initializer_list<py::handle> arguments) {
    // The hook runs before the call, so an abandoned call raises before the catalogue is
    // contacted. The method is then looked up on `owner` by name.
    interop::before_outside_request();
    return interop::call_method(owner, method, arguments);
}

// The attribute, key and keyword names the module uses, made once per load.
struct Names {
    // Each name is interned once per load, so every attribute, key and keyword access below reuses
    // one string object instead of building a new one.
    static py::str n(const char* text) { return interop::interned(text); }
    // module variables, read when used
    py::str models = n("models"), completion = n("completion"),
            max_query_urns = n("MAX_QUERY_URNS_PER_TABLE"),
            max_tokens = n("MAX_TOKENS_EXAMPLE_SQL"), list_queries_gql = n("_list_queries_gql"),
            token_count = n("_token_count"), system_message = n("SYSTEM_MESSAGE"),
            primary_key_prompt = n("PRIMARY_KEY_PROMPT"),
            relationship_prompt = n("RELATIONSHIP_PROMPT");
    // the generator's fields and methods
    py::str client = n("client"), max_tables = n("max_tables"),
            registered_tables = n("_registered_tables"), joins = n("_joins"),
            candidate_tables = n("_candidate_tables"), request_table = n("request_table"),
            get_popularity = n("_get_popularity"), build_logical_table = n("build_logical_table"),
            get_query_urns = n("_get_query_urns"),
            infer_joins_from_sql = n("_infer_joins_from_sql"),
            infer_joins_for_urn = n("_infer_joins_for_urn"),
            infer_relationship = n("_infer_relationship_from_joins"),
            has_next_candidate = n("_has_next_candidate"),
            pop_next_candidate = n("_pop_next_candidate"),
            ensure_primary_keys = n("_ensure_primary_keys"), get_tables = n("get_tables"),
            get_relationships = n("get_relationships"),
            get_semantic_model = n("get_semantic_model");
    // the catalogue client, its records and the metadata classes
    py::str graph = n("_graph"), get_aspect = n("get_aspect"), entities = n("entities"),
            get = n("get"), usage_features = n("UsageFeaturesClass"),
            percentile = n("queryCountPercentileLast30Days"), time_type = n("TimeTypeClass"),
            date_type = n("DateTypeClass"), number_type = n("NumberTypeClass"),
            enum_type = n("EnumTypeClass"), boolean_type = n("BooleanTypeClass"),
            qualified_name = n("qualified_name"), schema = n("schema"),
            base_schema_field = n("_base_schema_field"), is_part_of_key = n("isPartOfKey"),
            field_path = n("field_path"), mapped_type = n("mapped_type"), type = n("type"),
            native_type = n("native_type"), description = n("description"),
            display_name = n("display_name"), urn = n("urn"), name = n("name"),
            execute_graphql = n("execute_graphql"),
            get_entity_semityped = n("get_entity_semityped"),
            query_properties = n("queryProperties"),
            data_platform_instance = n("dataPlatformInstance"), statement = n("statement"),
            value = n("value"), parse_sql_lineage = n("parse_sql_lineage"),
            platform = n("platform"), instance = n("instance"), from_string = n("from_string"),
            join = n("join"), left_tables = n("left_tables"), right_tables = n("right_tables"),
            query_text = n("query_text"), list_queries = n("listQueries"), queries = n("queries"),
            subjects = n("subjects"), schema_field = n("schemaField"), dataset = n("dataset"),
            lineage_joins = n("joins"), split = n("split"), values = n("values"),
            remove = n("__delitem__");
    // the records of the model and the requests
    py::str primary_key = n("primary_key"), columns = n("columns"), base_table = n("base_table"),
            database = n("database"), schema_name = n("schema_name"),
            model_dump_json = n("model_dump_json"), dump_json = n("dump_json"),
            decode = n("decode"), chat = n("chat"), completions = n("completions"),
            create = n("create"), left_table = n("left_table"), right_table = n("right_table"),
            relationship_columns = n("relationship_columns"), join_type = n("join_type"),
            relationship_type = n("relationship_type"), left_column = n("left_column"),
            right_column = n("right_column"), format = n("format"), append = n("append"),
            encode = n("encode");
};

// Keyword shapes of the calls the module makes, made once per load.
struct Calls {
    using K = interop::KeywordCall;
    // Each shape lists the keyword names that the positional values at a call site are passed as,
    // in this order. Value lists at the call sites must follow it. `column` is shared by
    // TimeDimension and Fact, which take the same four keywords.
    K column{"name", "expr", "data_type", "description"};
    K dimension{"name", "expr", "data_type", "description", "is_enum"};
    K base_table{"database", "schema", "table"};
    K primary_key{"columns"};
    K logical_table{"name",       "description",     "base_table", "primary_key",
                    "dimensions", "time_dimensions", "facts"};
    K relationship{"name",      "left_table",       "right_table", "relationship_columns",
                   "join_type", "relationship_type"};
    K semantic_model{"name", "description", "tables", "relationships"};
    K sourced_join{"query_urn", "query_text", "join"};
    K with_defaults{"default_db", "default_schema"};
    K lineage{"sql", "platform", "platform_instance", "default_db", "default_schema"};
    K request{"model", "response_model", "messages"};
    K indented{"indent"};
    K table_prompt{"logical_table"};
    K tables_prompt{"tables", "example_sqls"};
    K any_special{"disallowed_special"};
};

// Fixed texts the module passes on.
struct Texts {
    py::str model = py::str("gpt-4o-mini"), utf_8 = py::str("utf-8"), empty = py::str(""),
            line_feed = py::str("\n"), dot = py::str("."), example_open = py::str("<example_sql>"),
            example_close = py::str("</example_sql>"), arrow = py::str(" -> "),
            colon = py::str(": "), model_name = py::str("semantic_model"), todo = py::str("TODO");
    // `hundred` is both the popularity cap and the popularity of a table requested from outside.
    // `two` is the split count for qualified names and the JSON indent. `zero` serves as the first
    // index and the popularity of a table without usage data.
    py::int_ zero = py::int_(0), hundred = py::int_(100), two = py::int_(2);
    py::bool_ yes = py::bool_(true);
    py::tuple nothing = py::tuple();
};

// What one load of the module looked up once. Module variables that callers
// may replace (`models`, `completion`, the limits, `_token_count`, the
// GraphQL text, the prompts and the system message) are read from `module`
// when they are used.
struct Generate {
    py::module_ module;
    Names names;
    Calls calls;
    Texts texts;
    interop::ModuleLog log;
    // These class and function objects are looked up once in `make_generate`, before the generator
    // class is declared. Methods read them from here rather than from the module, so replacing the
    // module's names later does not change them.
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
    py::object request_abandoned;
    py::object completion_unless_abandoned;
    py::object join_relationship;
    py::object tables_adapter;
    py::object list_of_text;
    py::object defaultdict;
    py::object frozenset;
    py::object memos; // the per-generator memos, by generator (weakly)
    // This is the WeakKeyDictionary's inner dict, keyed by weak references. `memo_of` reads it
    // directly with a fresh weak reference to find a generator's entry.
    py::object memos_by_ref;

    // The log is bound to this module, so its records carry the module's logger.
    explicit Generate(py::module_ m) : module(std::move(m)), log(module) {}
};
using State = std::shared_ptr<const Generate>;

// ---- per-generator memos ----

enum class Memo : std::size_t { logical_table = 0, popularity = 1 };

// The memos of one generator, kept beside it (not in its attributes) and
// released with it.
py::dict memo_of(const Generate& g, const py::object& generator, Memo which) {
    // A live weak reference hashes and compares like the object it refers to, so a fresh reference
    // finds the entry stored under an earlier one. The generator must therefore be hashable and
    // weak-referenceable; classes made by `type()` without `__slots__` are.
    auto ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(generator.ptr(), nullptr));
    if (!ref) {
        throw py::error_already_set();
    }
    // The result is borrowed; NULL alone means "not present", and NULL with a Python error set
    // means the lookup itself failed.
    PyObject* both = PyDict_GetItemWithError(g.memos_by_ref.ptr(), ref.ptr());
    if (both == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        // The first use creates both memos at once, in `Memo` order. They are stored through the
        // WeakKeyDictionary, so the entry disappears when the generator is collected.
        py::tuple fresh = py::make_tuple(py::dict(), py::dict());
        g.memos[generator] = fresh;
        return fresh[static_cast<std::size_t>(which)].cast<py::dict>();
    }
    // `which` selects the dict within the stored pair: 0 for logical tables, 1 for popularity. The
    // borrowed item is given its own reference before it is returned.
    return py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(both, static_cast<Py_ssize_t>(which)));
}

// Returns the stored result for `urn`, or computes and stores it; a failed
// computation stores nothing.
template <class F>
py::object memoised(const Generate& g, const py::object& generator, Memo which,
                    const py::object& urn, F&& compute) {
    py::dict memo = memo_of(g, generator, which);
    // A stored result is returned as it is, with no new catalogue read, including a stored zero
    // popularity.
    PyObject* found = PyDict_GetItemWithError(memo.ptr(), urn.ptr());
    if (found != nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    // If `compute` throws, the assignment below never runs, so the next call with this urn tries
    // again.
    py::object result = compute();
    memo[urn] = result;
    return result;
}

// This default is built once at load and stored as the module's SYSTEM_MESSAGE. Requests read that
// variable, not this function.
py::dict system_message() {
    py::dict message;
    message["role"] = "system";
    message["content"] = system_content;
    return message;
}

// The two messages of a request: a fresh copy of the module's system
// message, then the user's.
py::list request_messages(const Generate& g, const py::object& user_content) {
    // The user message carries the formatted prompt; the system message is read from the module at
    // each request, so a replaced SYSTEM_MESSAGE takes effect on the next request.
    py::dict user;
    user["role"] = "user";
    user["content"] = user_content;
    py::list messages;
    messages.append(py::dict(g.module.attr(g.names.system_message)));
    messages.append(user);
    return messages;
}

// A new completion client over the module's (traced) completion function,
// which is read as it stands when the request is made.
py::object completion_client(const Generate& g) {
    // Each request gets a new instructor client built around the abandon-checking completion
    // function. That function looks up the module's `completion` on every attempt, so a
    // replacement applies immediately.
    return interop::call(g.from_litellm, {g.completion_unless_abandoned});
}

py::object ask(const Generate& g, const py::object& client, const py::object& response_model,
               const py::list& messages) {
    // `response_model` is either list[str] (primary keys) or JoinRelationship (relationships);
    // instructor parses the reply into it.
    py::object create = client.attr(g.names.chat).attr(g.names.completions).attr(g.names.create);
    try {
        return g.calls.request(create, {g.texts.model, response_model, messages});
    } catch (py::error_already_set& error) {
        // Only the module's AbandonedRequest is turned into the abandoned-call error. Any other
        // failure, including instructor's own errors after retries, is rethrown unchanged.
        if (error.matches(g.request_abandoned)) {
            interop::raise_call_abandoned();
        }
        throw;
    }
}

// The completion function that instructor calls, once per attempt: a call
// that the server's stop abandoned makes no further request. It refuses
// with an error that, like a cancellation, derives from BaseException only,
// so that instructor's retries and error wrapping (which handle Exception)
// let it through untouched; `ask` turns it into the abandoned-call error.
py::object make_completion_unless_abandoned(const py::module_& module, const py::str& completion,
                                            const py::object& request_abandoned) {
    return py::cpp_function(
        [module, completion, request_abandoned](const py::args& args, const py::kwargs& kwargs) {
            // This is checked on every attempt, so a retry that instructor starts after the
            // server's stop makes no request either.
            if (interop::call_abandoned()) {
                interop::raise_call_abandoned(request_abandoned);
            }
            // Arguments pass through untouched. The attribute is read at call time, so the
            // MLflow-traced `completion` installed by `make_generate` is the one used.
            return interop::call(module.attr(completion), args, kwargs);
        },
        py::name("completion"));
}

// ---- generator state and candidate queue ----

void init(const Generate& g, const py::object& self, const py::object& client,
          const py::object& max_tables, const py::object& start_urns) {
    // The state is stored as plain attributes, so the methods, and any subclass overriding them,
    // read it through `self`.
    self.attr(g.names.client) = client;
    self.attr(g.names.max_tables) = max_tables;
    self.attr(g.names.registered_tables) = py::dict();
    // A defaultdict of lists lets `build` append a join to a table pair's group without creating
    // the group first.
    self.attr(g.names.joins) = g.defaultdict(interop::builtin("list"));
    self.attr(g.names.candidate_tables) = py::dict();
    // Truthiness lets both None and an empty collection skip the loop. Each start urn goes through
    // the `request_table` method lookup with its default of an outside request, so each gets
    // popularity 100.
    if (truthy(start_urns)) {
        for (auto urn : start_urns) {
            interop::call_method(self, g.names.request_table, {urn});
        }
    }
}

void request_table(const Generate& g, const py::object& self, const py::object& urn,
                   const py::object& is_internal) {
    // A registered urn is ignored silently, and a queued urn with a debug line, so the queue holds
    // each urn at most once.
    if (interop::contains(self.attr(g.names.registered_tables), urn)) {
        return;
    }
    py::object candidates = self.attr(g.names.candidate_tables);
    if (interop::contains(candidates, urn)) {
        g.log.debug("{} already in queue, skipping", urn);
        return;
    }
    g.log.debug("Adding {} to queue", urn);
    // Outside requests get 100, the cap of `get_popularity`, so no discovered table outranks them
    // on popularity alone. Discovered tables look their popularity up.
    py::object popularity = g.texts.hundred;
    if (truthy(is_internal)) {
        popularity = interop::call_method(self, g.names.get_popularity, {urn});
    }
    // The dict keeps insertion order, which `pop_next_candidate` uses to break ties in favour of
    // the earliest-queued table.
    candidates[urn] = popularity;
}

py::object get_popularity(const Generate& g, const py::object& self, const py::object& urn) {
    // Memoised per generator and urn, so a table discovered again after being popped costs no
    // second catalogue read.
    return memoised(g, self, Memo::popularity, urn, [&]() -> py::object {
        py::object usage_features = g.module.attr(g.names.models).attr(g.names.usage_features);
        py::object aspect = read_catalogue(self.attr(g.names.client).attr(g.names.graph),
                                           g.names.get_aspect, {py::str(urn), usage_features});
        // A missing aspect and a missing percentile both count as popularity 0.
        if (!truthy(aspect)) {
            return g.texts.zero;
        }
        py::object percentile = aspect.attr(g.names.percentile);
        if (percentile.is_none()) {
            return g.texts.zero;
        }
        // The smaller of 100 and the percentile, the percentile kept as it is.
        return less(percentile, g.texts.hundred) ? percentile : py::object(g.texts.hundred);
    });
}

bool has_next_candidate(const Generate& g, const py::object& self) {
    return py::len(self.attr(g.names.candidate_tables)) > 0;
}

// The queued table with the highest centrality (the joins it takes part in)
// plus popularity; the earliest-queued one wins a tie. Scores are Python
// numbers, so a popularity of any size or kind compares exactly.
py::object pop_next_candidate(const Generate& g, const py::object& self) {
    // The candidates are copied in queue order into parallel lists; `position` maps each urn back
    // to its index for the centrality pass.
    py::object candidates = self.attr(g.names.candidate_tables);
    std::vector<py::object> queued;
    std::vector<py::object> popularity;
    py::dict position;
    for (auto item : py::reinterpret_borrow<py::dict>(candidates)) {
        position[item.first] = py::int_(queued.size());
        queued.push_back(py::reinterpret_borrow<py::object>(item.first));
        popularity.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    // An empty queue raises IndexError, as popping from an empty list would. `build` only calls
    // this after `_has_next_candidate` is true.
    if (queued.empty()) {
        throw py::index_error("list index out of range");
    }
    std::vector<long long> centrality(queued.size(), 0);
    // Each join group adds its number of joins to every queued table in it. Example: groups {A, C}
    // with 3 joins and {A, B} with 1 give A centrality 4, B 1 and C 3. Tables that are not queued
    // are skipped.
    for (auto group : py::reinterpret_borrow<py::dict>(self.attr(g.names.joins))) {
        const auto join_count = static_cast<long long>(py::len(group.second));
        for (auto urn : group.first) {
            PyObject* at = PyDict_GetItemWithError(position.ptr(), urn.ptr());
            if (at != nullptr) {
                // Positions were stored as Python ints from 0 to n-1, so they convert back to
                // valid indexes.
                centrality[PyLong_AsSize_t(at)] += join_count;
            } else if (PyErr_Occurred() != nullptr) {
                throw py::error_already_set();
            }
        }
    }
    std::size_t best = 0;
    py::object best_score;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        // Worked example: A with popularity 40 and centrality 4 scores 44, and B with popularity
        // 100 and centrality 1 scores 101, so B is popped. The score is a Python sum, so float and
        // int popularities mix.
        py::object score = py::int_(centrality[i]) + popularity[i];
        // Only a strictly greater score replaces the best, so with equal scores the
        // earliest-queued table stays chosen.
        if (i == 0 || less(best_score, score)) {
            best = i;
            best_score = score;
        }
    }
    // The urn is removed with `del`, so it leaves the queue before it is returned.
    interop::call_method(candidates, g.names.remove, {queued[best]});
    return queued[best];
}

// ---- logical tables ----

py::object make_logical_table(const Generate& g, const py::object& self, const py::object& urn) {
    const Names& n = g.names;
    g.log.debug("Building logical table for {}", urn);
    // Each logical table needs one entity read; repeated calls for one urn reach this only through
    // the memo, once per generator.
    py::object dataset = read_catalogue(self.attr(n.client).attr(n.entities), n.get, {urn});
    py::object qualified_name = dataset.attr(n.qualified_name);
    if (qualified_name.is_none()) {
        interop::raise_assertion();
    }
    // "DB.SCHEMA.TABLE.X" gives DB, SCHEMA and TABLE.X: parts kept exactly as written.
    py::list name_parts = interop::call_method(qualified_name, n.split, {g.texts.dot, g.texts.two});

    // The schema is iterated twice: first for key columns, then for classifying every column. It
    // must therefore support repeated iteration.
    py::object schema = dataset.attr(n.schema);
    py::list pks;
    for (auto column : schema) {
        py::object field = interop::call_method(column, n.base_schema_field);
        // Columns marked as part of the catalogue's key form the primary key in schema order. If
        // none are marked, the key is left to `_ensure_primary_keys`.
        if (truthy(field.attr(n.is_part_of_key))) {
            pks.append(column.attr(n.field_path));
        }
    }

    // The metadata classes are read from the module's `models` at each build, so the variant
    // chosen at load, or a caller's replacement, decides the types.
    py::object models = g.module.attr(n.models);
    py::object time_type = models.attr(n.time_type);
    py::object date_type = models.attr(n.date_type);
    py::object number_type = models.attr(n.number_type);
    py::object enum_type = models.attr(n.enum_type);
    py::object boolean_type = models.attr(n.boolean_type);
    py::list time_dimensions;
    py::list dimensions;
    py::list facts;
    for (auto column : schema) {
        py::object parsed_column_type = column.attr(n.mapped_type).attr(n.type);
        py::object field_path = column.attr(n.field_path);
        py::object native_type = column.attr(n.native_type);
        py::object description = column.attr(n.description);
        // Time and date columns become time dimensions and numbers become facts. Everything else
        // becomes a dimension, with `is_enum` true only for enum and boolean types; a string
        // column, for example, is a dimension with `is_enum` false. Each column's path serves as
        // both its name and its expression.
        if (py::isinstance(parsed_column_type, time_type) ||
            py::isinstance(parsed_column_type, date_type)) {
            time_dimensions.append(g.calls.column(
                g.time_dimension, {field_path, field_path, native_type, description}));
        } else if (py::isinstance(parsed_column_type, number_type)) {
            facts.append(
                g.calls.column(g.fact, {field_path, field_path, native_type, description}));
        } else {
            const bool is_enum = py::isinstance(parsed_column_type, enum_type) ||
                                 py::isinstance(parsed_column_type, boolean_type);
            dimensions.append(g.calls.dimension(g.dimension, {field_path, field_path, native_type,
                                                              description, py::bool_(is_enum)}));
        }
    }

    // An empty or missing display name falls back to the name of the dataset's urn.
    py::object name = dataset.attr(n.display_name);
    if (!truthy(name)) {
        name = dataset.attr(n.urn).attr(n.name);
    }
    py::object description = dataset.attr(n.description);
    // A qualified name with fewer than two dots has fewer than three parts and raises IndexError.
    // This happens only after the schema has been read.
    if (name_parts.size() < 3) {
        throw py::index_error("list index out of range");
    }
    py::object base_table =
        g.calls.base_table(g.base_table, {name_parts[0], name_parts[1], name_parts[2]});
    // No catalogue key leaves `primary_key` as None, which `_ensure_primary_keys` fills from a
    // language-model request.
    py::object primary_key = py::none();
    if (!pks.empty()) {
        primary_key = g.calls.primary_key(g.primary_key, {pks});
    }
    return g.calls.logical_table(g.logical_table, {name, description, base_table, primary_key,
                                                   dimensions, time_dimensions, facts});
}

// ---- primary keys ----

void ensure_primary_keys(const Generate& g, const py::object& /*self*/,
                         const py::object& logical_table) {
    // Keys already present, whether from the catalogue or an earlier inference, are never replaced
    // or re-requested.
    if (!logical_table.attr(g.names.primary_key).is_none()) {
        return;
    }
    g.log.debug("Inferring primary keys for {}", logical_table.attr(g.names.name));
    py::object client = completion_client(g);
    // The table goes into the prompt as its own JSON with an indent of 2, and is filled into the
    // module's current PRIMARY_KEY_PROMPT.
    py::object table_json =
        g.calls.indented(logical_table.attr(g.names.model_dump_json), {g.texts.two});
    py::object prompt = g.calls.table_prompt(
        g.module.attr(g.names.primary_key_prompt).attr(g.names.format), {table_json});
    // The reply is parsed as a list of texts, one per key column.
    py::object pk_columns = ask(g, client, g.list_of_text, request_messages(g, prompt));
    // This sets the key on the object the caller passed. In `build` that is the registered table,
    // which is also the memoised one, so later `build_logical_table` calls return it with this
    // key.
    logical_table.attr(g.names.primary_key) = g.calls.primary_key(g.primary_key, {pk_columns});
}

// ---- joins from stored queries ----

py::dict list_queries_variables(const py::object& urn) {
    // The first page of stored queries on the dataset is requested, sorted by run percentile in
    // descending order, so the most-run queries come first.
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
    // There is one page starting at 0 with `page_size` entries; no further pages are requested.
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
    const Names& n = g.names;
    py::object max_urns = g.module.attr(n.max_query_urns);
    // The limit must not exceed the single page fetched; a larger value raises AssertionError
    // before any catalogue read.
    if (less(py::int_(page_size), max_urns)) {
        interop::raise_assertion();
    }
    py::object result =
        read_catalogue(self.attr(n.client).attr(n.graph), n.execute_graphql,
                       {g.module.attr(n.list_queries_gql), list_queries_variables(urn)});
    py::list query_urns;
    // The response is read as `listQueries.queries`, with each entry carrying `subjects` and
    // `urn`; a different shape raises the lookup error.
    for (auto entry : result[n.list_queries][n.queries]) {
        std::size_t dataset_subjects = 0;
        for (auto subject : entry[n.subjects]) {
            // A subject without `schemaField` is dataset-level. A query is kept only with at least
            // two such subjects, since a join needs two sides.
            if (interop::call_method(subject, n.get, {n.schema_field}).is_none()) {
                // A dataset-level subject: every one counts, also a repeated dataset.
                py::object dataset_urn = subject[n.dataset][n.urn];
                (void)dataset_urn;
                ++dataset_subjects;
            }
        }
        if (dataset_subjects >= 2) {
            query_urns.append(entry[n.urn]);
        }
        // The count is checked after every entry, so the listing stops once the kept urns reach
        // the limit.
        if (!less(py::int_(query_urns.size()), max_urns)) {
            break;
        }
    }
    return query_urns;
}

py::object infer_joins_from_sql(const Generate& g, const py::object& self,
                                const py::object& query_urn, const py::object& default_db,
                                const py::object& default_schema) {
    const Names& n = g.names;
    py::object graph = self.attr(n.client).attr(n.graph);
    // The query entity is read as a whole, and its two aspects are taken from it with `get`.
    py::object query = read_catalogue(graph, n.get_entity_semityped, {py::str(query_urn)});
    py::object query_properties = interop::call_method(query, n.get, {n.query_properties});
    py::object data_platform_instance =
        interop::call_method(query, n.get, {n.data_platform_instance});
    // A query lacking its text or its platform cannot be parsed, so it yields None, which callers
    // skip.
    if (query_properties.is_none() || data_platform_instance.is_none()) {
        return py::none();
    }
    py::object sql = query_properties.attr(n.statement).attr(n.value);
    interop::before_outside_request(); // the parse is the catalogue client's too
    // The table's database and schema are passed as defaults so that unqualified table names in
    // the SQL resolve against the table's own location.
    py::object lineage =
        g.calls.lineage(graph.attr(n.parse_sql_lineage),
                        {sql, data_platform_instance.attr(n.platform),
                         data_platform_instance.attr(n.instance), default_db, default_schema});
    py::object joins = lineage.attr(n.lineage_joins);
    if (joins.is_none()) {
        return py::none();
    }
    py::list sourced;
    // Each join is paired with the query it came from and its SQL text, which later become the
    // example statements in the relationship prompt.
    for (auto join : joins) {
        sourced.append(g.calls.sourced_join(g.sourced_join_info, {query_urn, sql, join}));
    }
    return sourced;
}

py::list infer_joins_for_urn(const Generate& g, const py::object& self,
                             const py::object& start_urn) {
    const Names& n = g.names;
    // The logical table, memoised, supplies the default database and schema for every query's
    // parse.
    py::object logical_table = interop::call_method(self, n.build_logical_table, {start_urn});
    py::object query_urns = interop::call_method(
        self, n.get_query_urns, {interop::call_method(g.dataset_urn, n.from_string, {start_urn})});
    py::list joins;
    for (auto text : query_urns) {
        py::object query_urn = interop::call_method(g.query_urn, n.from_string, {text});
        py::object base_table = logical_table.attr(n.base_table);
        py::object query_joins = g.calls.with_defaults(
            self.attr(n.infer_joins_from_sql),
            {query_urn, base_table.attr(n.database), base_table.attr(n.schema_name)});
        // Queries that returned None, because their text or platform was missing or no joins were
        // found, add nothing.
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
    const Names& n = g.names;
    // Each relationship request gets its own client.
    py::object client = completion_client(g);

    py::list urn_texts;
    for (auto sourced : joins) {
        py::object join = sourced.attr(n.join);
        for (auto urn : join.attr(n.left_tables)) {
            urn_texts.append(urn);
        }
        for (auto urn : join.attr(n.right_tables)) {
            urn_texts.append(urn);
        }
    }
    // Worked example: joins A-B and B-C give [A, B, B, C], and OrderedSet keeps A, B, C in
    // first-seen order.
    py::object table_urns = interop::call(g.ordered_set, {urn_texts});
    py::list tables;
    for (auto urn : table_urns) {
        // Every table in the joins is built through the memo, including tables not registered in
        // the model, so this can cause catalogue reads.
        tables.append(
            interop::call_method(self, n.build_logical_table,
                                 {interop::call_method(g.dataset_urn, n.from_string, {urn})}));
    }
    // The list is dumped to JSON bytes through the TypeAdapter and decoded as UTF-8 for the
    // prompt.
    py::object tables_str = interop::call_method(
        interop::call_method(g.tables_adapter, n.dump_json, {tables}), n.decode, {g.texts.utf_8});

    // Distinct texts in first-seen order, equal texts counted once.
    py::dict distinct_texts;
    for (auto sourced : joins) {
        // Dict keys keep first-seen order, so two joins from one query give one example text.
        distinct_texts[sourced.attr(n.query_text)] = py::none();
    }
    py::list distinct(distinct_texts);
    std::vector<std::size_t> lengths;
    lengths.reserve(distinct.size());
    for (auto text : distinct) {
        lengths.push_back(py::len(text));
    }
    py::object token_count = g.module.attr(n.token_count);
    // The module's MAX_TOKENS_EXAMPLE_SQL is read at each request and must convert to a number.
    const double budget = g.module.attr(n.max_tokens).cast<double>();
    const auto chosen = choose_example_sqls(lengths, budget, [&](std::size_t i) {
        // Tokens are counted through the module's `_token_count`, which is cached process-wide by
        // text.
        return interop::call(token_count, {distinct[i]}).cast<double>();
    });
    py::list examples;
    for (const std::size_t i : chosen) {
        // Each chosen text is wrapped in `<example_sql>` tags, in the order chosen, so the
        // shortest comes first.
        examples.append(g.texts.example_open + distinct[i] + g.texts.example_close);
    }
    py::object example_sqls_str = interop::call_method(g.texts.line_feed, n.join, {examples});
    py::object prompt = g.calls.tables_prompt(g.module.attr(n.relationship_prompt).attr(n.format),
                                              {tables_str, example_sqls_str});

    py::object answer = ask(g, client, g.join_relationship, request_messages(g, prompt));
    py::object left_table = answer.attr(n.left_table);
    py::object right_table = answer.attr(n.right_table);
    // Example: left "orders", right "customers" and description "each order has one customer" give
    // "orders -> customers: each order has one customer".
    py::object name =
        left_table + g.texts.arrow + right_table + g.texts.colon + answer.attr(n.description);
    return g.calls.relationship(g.relationship,
                                {name, left_table, right_table, answer.attr(n.relationship_columns),
                                 answer.attr(n.join_type), answer.attr(n.relationship_type)});
}

// ---- model assembly ----

py::list get_tables(const Generate& g, const py::object& self) {
    // The tables come out in registration order, which is the order `build` popped them.
    return py::list(interop::call_method(self.attr(g.names.registered_tables), g.names.values));
}

py::list get_relationships(const Generate& g, const py::object& self) {
    py::object registered = self.attr(g.names.registered_tables);
    py::list relationships;
    // Each group is one unordered pair of tables, or a single table for a self-join, with the
    // joins found between them.
    for (auto group : py::reinterpret_borrow<py::dict>(self.attr(g.names.joins))) {
        bool all_registered = true;
        for (auto urn : group.first) {
            if (!interop::contains(registered, urn)) {
                all_registered = false;
                break;
            }
        }
        if (!all_registered) {
            g.log.debug("Skipping relationship between {} because not all tables are registered",
                        group.first);
            continue;
        }
        // One language-model request is made per group whose tables are all registered; groups
        // with an unregistered table cost no request.
        py::object relationship =
            interop::call_method(self, g.names.infer_relationship, {group.second});
        if (!relationship.is_none()) {
            relationships.append(relationship);
        }
    }
    return relationships;
}

// What the relationship checks found: the entries (index, message) of the
// relationships that fail a key test, in the order found.
struct RelationshipCheck {
    py::list bad_relationships;
    std::unordered_set<std::size_t> bad_indexes;

    // An index can be added more than once. The list keeps every message, while the set serves
    // only for filtering.
    void add(std::size_t index, const py::object& message) {
        bad_relationships.append(py::make_tuple(index, message));
        bad_indexes.insert(index);
    }
};

// Tests each relationship against the tables of the model and their primary
// keys; a relationship naming a table outside the model fails the build.
// Names and columns are compared as the Python texts they are (exactly,
// letter case included), so no outside text is cut or refused here.
RelationshipCheck check_relationships(const Generate& g, const py::list& tables_list,
                                      const py::list& relationships) {
    const Names& n = g.names;
    // Keys are the tables' names, the same texts a relationship's `left_table` and `right_table`
    // are matched against.
    py::dict tables; // by name; the later of two tables with one name wins
    for (auto table : tables_list) {
        tables[table.attr(n.name)] = table;
    }
    RelationshipCheck check;
    std::size_t i = 0;
    for (auto relationship : relationships) {
        const std::size_t index = i++;
        py::object name = relationship.attr(n.name);
        py::object left_name = relationship.attr(n.left_table);
        py::object right_name = relationship.attr(n.right_table);
        // A relationship that names an unknown table raises ValueError, which stops
        // `get_semantic_model` entirely rather than dropping that relationship.
        if (!tables.contains(left_name) || !tables.contains(right_name)) {
            interop::raise(
                PyExc_ValueError,
                py::str("Relationship {} references table that is not in the semantic model: {}")
                    .format(index, name));
        }
        py::object left_table = tables[left_name];
        py::object right_table = tables[right_name];
        py::object left_key = left_table.attr(n.primary_key);
        py::object right_key = right_table.attr(n.primary_key);
        // A missing key on either side records one message and skips the column checks.
        if (left_key.is_none()) {
            check.add(index, py::str("Relationship {} left table {} has no primary key")
                                 .format(name, left_table.attr(n.name)));
            continue;
        }
        if (right_key.is_none()) {
            check.add(index, py::str("Relationship {} right table {} has no primary key")
                                 .format(name, right_table.attr(n.name)));
            continue;
        }
        py::object left_columns = left_key.attr(n.columns);
        py::object right_columns = right_key.attr(n.columns);
        // A left-column miss ends the relationship's checks, but a right-column miss does not. For
        // example, two pairs whose right columns both lie outside the key give two entries with
        // the same index.
        for (auto column : relationship.attr(n.relationship_columns)) {
            py::object left_column = column.attr(n.left_column);
            if (!interop::contains(left_columns, left_column)) {
                check.add(index, py::str("Relationship {} left table references column {} that "
                                         "is not in the primary key")
                                     .format(name, left_column));
                break;
            }
            py::object right_column = column.attr(n.right_column);
            if (!interop::contains(right_columns, right_column)) {
                check.add(index, py::str("Relationship {} right table references column {} that "
                                         "is not in the primary key")
                                     .format(name, right_column));
            }
        }
    }
    return check;
}

py::object get_semantic_model(const Generate& g, const py::object& self) {
    py::list tables_list = interop::call_method(self, g.names.get_tables);
    py::list relationships = interop::call_method(self, g.names.get_relationships);
    // The checks raise on unknown tables before any filtering, so no model is returned in that
    // case.
    const auto check = check_relationships(g, tables_list, relationships);
    // The warning is written on every build, even when the list is empty.
    g.log.warning("Bad relationships: {}", check.bad_relationships);

    py::list kept;
    std::size_t index = 0;
    for (auto relationship : relationships) {
        // Relationships are matched to checks by position, the same counting used in
        // `check_relationships`.
        if (!check.bad_indexes.contains(index++)) {
            kept.append(relationship);
        }
    }
    // Every model gets the fixed name and description texts; only tables and kept relationships
    // vary.
    return g.calls.semantic_model(g.semantic_model,
                                  {g.texts.model_name, g.texts.todo, tables_list, kept});
}

// ---- build loop ----

bool below_max_tables(const Generate& g, const py::object& self) {
    // `max_tables` is compared with Python's `<`, so any number works; a limit of 0 or less
    // registers nothing.
    return less(py::int_(py::len(self.attr(g.names.registered_tables))),
                self.attr(g.names.max_tables));
}

py::object build(const Generate& g, const py::object& self) {
    const Names& n = g.names;
    // The loop stops when the limit is reached or the queue runs dry. Joins found for one table
    // can queue new tables, which later iterations register.
    while (below_max_tables(g, self) && truthy(interop::call_method(self, n.has_next_candidate))) {
        py::object urn = interop::call_method(self, n.pop_next_candidate);
        g.log.info("Registering logical table for {}", urn);
        py::object registered = self.attr(n.registered_tables);
        // `request_table` never queues a registered urn, so a popped urn that is already
        // registered raises AssertionError.
        if (interop::contains(registered, urn)) {
            interop::raise_assertion();
        }
        // The table is registered before its key is ensured, so `_ensure_primary_keys` works on
        // the registered object itself.
        registered[urn] = interop::call_method(self, n.build_logical_table, {urn});
        interop::call_method(self, n.ensure_primary_keys, {registered[urn]});

        py::object sourced_joins = interop::call_method(self, n.infer_joins_for_urn, {urn});
        py::object joins = self.attr(n.joins);
        for (auto sourced_join : sourced_joins) {
            py::object join = sourced_join.attr(n.join);
            py::object left_tables = join.attr(n.left_tables);
            py::object right_tables = join.attr(n.right_tables);
            // Joins with several tables on either side are left out of the groups, and their
            // tables are not queued.
            if (py::len(left_tables) != 1 || py::len(right_tables) != 1) {
                continue;
            }
            // A frozenset makes A-B and B-A the same key; a self-join gives a one-element set.
            py::object joined_tables = interop::call(
                g.frozenset, {py::make_tuple(interop::call_method(g.dataset_urn, n.from_string,
                                                                  {left_tables[g.texts.zero]}),
                                             interop::call_method(g.dataset_urn, n.from_string,
                                                                  {right_tables[g.texts.zero]}))});
            // The join is added before its tables are queued, so their centrality already counts
            // it when the next candidate is picked.
            interop::call_method(joins[joined_tables], n.append, {sourced_join});
            for (auto table : joined_tables) {
                // Discovered tables are queued as internal, so their popularity is looked up.
                // Tables already registered or queued are skipped.
                interop::call_method(self, n.request_table, {table, g.texts.yes});
            }
        }
    }
    // After the loop, a count still below the limit means the queue ran dry.
    if (below_max_tables(g, self)) {
        g.log.debug("No more tables to add, stopping");
    } else {
        g.log.debug("Hit max tables, stopping");
    }
    return interop::call_method(self, n.get_semantic_model);
}

// ---- module set-up ----

// A method of the generator bound from `f(g, self, args...)`: the module's
// state travels with the function, the rest is Python's call.
template <class R, class... Args, std::size_t... I>
py::object call_with_state(const Generate& g, R (*f)(const Generate&, const py::object&, Args...),
                           py::handle self, const py::handle* arguments,
                           std::index_sequence<I...> /*positions*/) {
    // The `self` handle and each argument are borrowed into owned objects. `I` indexes the
    // argument array in the order of the function's parameters after `self`.
    const auto self_object = py::reinterpret_borrow<py::object>(self);
    // Void functions return None to Python. Functions returning a Python object pass it through as
    // is, and any other result (such as bool) is cast.
    if constexpr (std::is_void_v<R>) {
        f(g, self_object, py::reinterpret_borrow<py::object>(arguments[I])...);
        return py::none();
    } else if constexpr (std::is_base_of_v<py::object, R>) {
        return f(g, self_object, py::reinterpret_borrow<py::object>(arguments[I])...);
    } else {
        return py::cast(f(g, self_object, py::reinterpret_borrow<py::object>(arguments[I])...));
    }
}

template <class R, class... Args>
interop::MethodBody with_state(const State& state,
                               R (*f)(const Generate&, const py::object&, Args...)) {
    // The lambda keeps a shared reference to the state, so the state lives as long as any method
    // of the class holds it.
    return [state, f](py::handle self, const py::handle* arguments) {
        return call_with_state(*state, f, self, arguments, std::index_sequence_for<Args...>{});
    };
}

// pybind11 takes any function named `__init__` for the constructor of one of
// its own classes, so the generator's `__init__` is a plain function that
// hands its arguments over.
constexpr const char* init_source = "def __init__(self, client, max_tables=30, start_urns=None):\n"
                                    "    _init(self, client, max_tables, start_urns)\n";

void declare_generator(py::module_ m, const State& state) {
    // `__module__` and `__qualname__` make the class report itself as part of this module.
    py::dict namespace_;
    namespace_["__module__"] = m.attr("__name__");
    namespace_["__qualname__"] = "SemanticModelGenerator";
    // The class is made by `type()` with no bases, so its instances have a `__dict__` and
    // weak-reference support, both of which the methods and memos rely on.
    py::object cls = interop::builtin("type")("SemanticModelGenerator", py::tuple(), namespace_);

    py::dict glue;
    glue["__builtins__"] = py::module_::import("builtins");
    glue["__name__"] = m.attr("__name__");
    // The helper receives the Python `__init__`'s four arguments, defaults already applied, and
    // fills the instance.
    glue["_init"] = py::cpp_function(
        [state](const py::object& self, const py::object& client, const py::object& max_tables,
                const py::object& start_urns) {
            init(*state, self, client, max_tables, start_urns);
        },
        py::name("_init"));
    // The source is compiled with the module's file as its filename, so tracebacks through
    // `__init__` name this module.
    interop::builtin("exec")(interop::builtin("compile")(init_source, m.attr("__file__"), "exec"),
                             glue);
    py::object init_function = glue["__init__"];
    // The qualified name is set so the function reports itself as a method of the generator class.
    init_function.attr("__qualname__") = "SemanticModelGenerator.__init__";
    py::setattr(cls, "__init__", init_function);

    using P = interop::Parameter;
    // The method is memoised per generator and urn, so every caller gets the same LogicalTable
    // object, and the key set on it later is seen everywhere.
    interop::add_method(cls, "build_logical_table", {P{"urn"}},
                        [state](py::handle self, const py::handle* arguments) {
                            const auto generator = py::reinterpret_borrow<py::object>(self);
                            const auto urn = py::reinterpret_borrow<py::object>(arguments[0]);
                            return memoised(*state, generator, Memo::logical_table, urn, [&] {
                                return make_logical_table(*state, generator, urn);
                            });
                        });
    interop::add_method(cls, "_get_query_urns", {P{"urn"}}, with_state(state, &get_query_urns));
    interop::add_method(cls, "_infer_joins_from_sql",
                        {P{"query_urn"}, P{"default_db"}, P{"default_schema"}},
                        with_state(state, &infer_joins_from_sql));
    interop::add_method(cls, "_infer_relationship_from_joins", {P{"joins"}},
                        with_state(state, &infer_relationship_from_joins));
    interop::add_method(cls, "_infer_joins_for_urn", {P{"start_urn"}},
                        with_state(state, &infer_joins_for_urn));
    interop::add_method(cls, "_get_popularity", {P{"urn"}}, with_state(state, &get_popularity));
    // The public parameter is `start_urn`, and `_is_internal` defaults to False for outside
    // callers.
    interop::add_method(cls, "request_table", {P{"start_urn"}, P{"_is_internal", py::bool_(false)}},
                        with_state(state, &request_table));
    interop::add_method(cls, "_has_next_candidate", {}, with_state(state, &has_next_candidate));
    interop::add_method(cls, "_pop_next_candidate", {}, with_state(state, &pop_next_candidate));

    // `build` runs inside an MLflow trace: the class holds the tracing wrapper
    // of the function, which binds like any plain function.
    py::object build_function;
    {
        // With generated signatures disabled, the docstring's first line `build(self)` followed by
        // `--` serves as the text signature.
        py::options options;
        options.disable_function_signatures();
        build_function =
            py::cpp_function([state](const py::object& self) { return build(*state, self); },
                             py::name("build"), py::arg("self"), py::doc("build(self)\n--\n\n"));
    }
    // `mlflow.trace()` returns a decorator; the traced wrapper stored on the class runs `build`
    // inside one trace.
    py::setattr(cls, "build", py::module_::import("mlflow").attr("trace")()(build_function));

    interop::add_method(cls, "_ensure_primary_keys", {P{"logical_table"}},
                        with_state(state, &ensure_primary_keys));
    interop::add_method(cls, "get_tables", {}, with_state(state, &get_tables));
    interop::add_method(cls, "get_relationships", {}, with_state(state, &get_relationships));
    interop::add_method(cls, "get_semantic_model", {}, with_state(state, &get_semantic_model));
    // The class becomes visible in the module only after all its methods are attached.
    m.attr("SemanticModelGenerator") = cls;
}

} // namespace

void make_generate(py::module_ m) {
    // Every method and helper holds this shared state, so it outlives the load.
    auto state = std::make_shared<Generate>(m);
    Generate& g = *state;

    // 1-2. The catalogue's metadata classes: the cloud variant when it can
    // be loaded at all, else the plain module.
    m.attr("models") = py::module_::import("quarvel.metadata.schema_classes");
    // An ImportError leaves the plain module in place; any other failure of the cloud import stops
    // the load.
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
    // `bind` stores the object in the module's namespace and returns it, so one lookup serves both
    // the module and the state.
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
    // The model's record classes come from `veltrane.semantic_model` and are exported here under
    // the same names.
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
    // The level is set on the named logger for the whole process, not just for this module.
    logging.attr("getLogger")("sqlglot").attr("setLevel")(logging.attr("ERROR"));

    // 5-6. Tracing: the experiment, and every language-model call as an LLM span.
    py::module_ mlflow = py::module_::import("mlflow");
    // Loading the module sets the active MLflow experiment.
    mlflow.attr("set_experiment")("semantic_model_generation");
    // The module's `completion` is replaced by its traced form; the abandon-checking function
    // reads this attribute at each call, so every request is an LLM span.
    m.attr("completion") = mlflow.attr("trace")(
        m.attr("completion"),
        py::arg("span_type") = py::module_::import("mlflow.entities").attr("SpanType").attr("LLM"));

    // 7. The stored-query listing document, beside the package's library.
    py::module_ os_path = py::module_::import("os.path");
    // The GraphQL file must sit next to the module's file; it is read once at load, and a missing
    // file fails the import.
    py::object gql_path =
        os_path.attr("join")(os_path.attr("dirname")(m.attr("__file__")), "list_queries.gql");
    m.attr("_list_queries_gql") =
        interop::import_from("pathlib", "Path")(gql_path).attr("read_text")();

    // 8. Limits.
    m.attr("MAX_QUERY_URNS_PER_TABLE") = 10;
    // This is the token budget for example SQL in one relationship prompt, read at each request.
    m.attr("MAX_TOKENS_EXAMPLE_SQL") = 15000;

    // 9-10. Token counting, memoised for the whole process.
    py::object encoding = bind(
        "_token_encoding", py::module_::import("tiktoken").attr("encoding_for_model")(model_name));
    // The counter holds the encoding and state by value, so it works however the module's names
    // change later.
    py::cpp_function count_tokens(
        // Stored SQL is outside text: a marker of the encoding's special
        // tokens in it (a comment, a literal) is counted as ordinary text
        // rather than failing the build.
        [encoding, state](const py::object& text) {
            // `disallowed_special=()` stops the encoder from refusing special-token markers in the
            // text. The result is the number of tokens produced.
            return py::len(state->calls.any_special(encoding.attr(state->names.encode),
                                                    {text, state->texts.nothing}));
        },
        py::name("_token_count"), py::scope(m), py::arg("text"));
    // The cache keys on the text and keeps the 100 most recent results for the whole process.
    // Replacing `_token_count` on the module bypasses it.
    m.attr("_token_count") =
        interop::import_from("functools", "lru_cache")(py::arg("maxsize") = 100)(count_tokens);

    // 11. Shared types and the generator.
    g.sourced_join_info = interop::declare_record(
        m, "SourcedJoinInfo",
        {{"query_urn", g.query_urn}, {"query_text", interop::builtin("str")}, {"join", join_info}});
    // The frozenset type serves both as the key type of join groups and, subscripted, as the
    // exported JoinedTables alias.
    g.frozenset = interop::builtin("frozenset");
    m.attr("JoinedTables") = g.frozenset[g.dataset_urn];

    // The answer shape of a relationship request; it belongs to that request
    // alone, so it is kept out of the module's namespace.
    auto scratch = py::reinterpret_borrow<py::module_>(
        py::module_::import("types").attr("ModuleType")(m.attr("__name__")));
    // instructor parses each relationship reply into this model. The literal types restrict
    // `relationship_type` and `join_type` to the two listed values each.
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
    // The adapter dumps a list of LogicalTable records to JSON in one call for the relationship
    // prompt.
    g.tables_adapter =
        interop::import_from("pydantic", "TypeAdapter")(interop::list_of(g.logical_table));
    // The response model of a primary-key request: a list of column-name texts.
    g.list_of_text = interop::list_of(interop::builtin("str"));
    g.from_litellm = py::module_::import("instructor").attr("from_litellm");
    // A fresh class per load, derived from BaseException only, so instructor's handling of
    // Exception lets it through to `ask`.
    g.request_abandoned = interop::builtin("type")(
        "AbandonedRequest", py::make_tuple(interop::builtin("BaseException")),
        py::dict(py::arg("__module__") = m.attr("__name__")));
    // Bound to the module and the name `completion`, so the function reads the current, traced,
    // completion at each call.
    g.completion_unless_abandoned =
        make_completion_unless_abandoned(m, g.names.completion, g.request_abandoned);
    g.defaultdict = interop::import_from("collections", "defaultdict");
    // One WeakKeyDictionary holds the memo pairs of every generator of this load.
    g.memos = interop::import_from("weakref", "WeakKeyDictionary")();
    g.memos_by_ref = g.memos.attr("data");

    // The module's three request texts are read at each request, so callers may replace them after
    // load.
    m.attr("SYSTEM_MESSAGE") = system_message();
    m.attr("PRIMARY_KEY_PROMPT") = primary_key_prompt;
    m.attr("RELATIONSHIP_PROMPT") = relationship_prompt;

    // The generator is declared last, once every object its methods read from the state has been
    // set.
    declare_generator(m, state);
}

} // namespace veltrane
