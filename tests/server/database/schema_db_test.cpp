// The live catalogue after all migrations, compared with the schema the
// server promises: every table and column (type, nullability, default),
// every key, reference and check (with ON DELETE and DEFERRABLE), every
// index (unique and partial ones included), the enum type and the seeded
// rows. Any difference, missing or extra, fails.
#include "server/database/migrations.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tamrik::test {
namespace {

// One column as the catalogue describes it. key() ties all five fields, so a changed type,
// nullability or default makes the std::set compare report one entry missing and one unexpected.
struct Column {
    std::string table, name, type;
    bool not_null;
    std::string default_expression;  // as pg_get_expr prints it; "" for none
    auto key() const { return std::tie(table, name, type, not_null, default_expression); }
    bool operator<(const Column& o) const { return key() < o.key(); }
    bool operator==(const Column& o) const { return key() == o.key(); }
};

// definition is compared as text, so ON DELETE, DEFERRABLE and check expressions all take part.
struct Constraint {
    std::string table, name, definition;  // pg_get_constraintdef
    auto key() const { return std::tie(table, name, definition); }
    bool operator<(const Constraint& o) const { return key() < o.key(); }
    bool operator==(const Constraint& o) const { return key() == o.key(); }
};

struct Index {
    std::string table, name, definition;  // pg_indexes.indexdef
    auto key() const { return std::tie(table, name, definition); }
    bool operator<(const Index& o) const { return key() < o.key(); }
    bool operator==(const Index& o) const { return key() == o.key(); }
};

// Used in the failure messages of expect_same_set. The DEFAULT[] brackets make an empty default
// visible.
std::ostream& operator<<(std::ostream& out, const Column& c) {
    return out << c.table << "." << c.name << " " << c.type << (c.not_null ? " NOT NULL" : " NULL") << " DEFAULT["
               << c.default_expression << "]";
}
std::ostream& operator<<(std::ostream& out, const Constraint& c) {
    return out << c.table << " " << c.name << ": " << c.definition;
}
std::ostream& operator<<(std::ostream& out, const Index& i) { return out << i.table << " " << i.name << ": " << i.definition; }

constexpr bool NN = true;   // not null
constexpr bool N = false;   // nullable
// Type and default spellings as format_type and pg_get_expr print them. The compare is textual, so
// a spelling such as int8 would not match.
const std::string INT8 = "bigint";
const std::string TSTZ = "timestamp with time zone";
const std::string NOW = "now()";

// id draws from the sequence table_id_seq. For item_types the expected default reads
// nextval('item_types_id_seq'::regclass).
std::vector<Column> type_table_columns(const std::string& table) {
    return {{table, "id", INT8, NN, "nextval('" + table + "_id_seq'::regclass)"}, {table, "name", "text", NN, ""}};
}

std::vector<Column> expected_columns() {
    // Lists every column of every ordinary table in public, schema_migrations included. A column a
    // migration adds must appear here or it fails as unexpected. Defaults are written as the
    // catalogue prints them, so colour's -1 appears as '-1'::integer and the text default as
    // ''::text.
    std::vector<Column> c = {
        {"schema_migrations", "version", INT8, NN, ""},
        {"schema_migrations", "applied_at", TSTZ, NN, NOW},

        {"subscriptions", "id", INT8, NN, ""},
        {"subscriptions", "stripe_subscription_id", "text", NN, ""},
        {"subscriptions", "stripe_checkout_id", "text", NN, ""},
        {"subscriptions", "status", "subscription_status", NN, ""},

        {"users", "id", INT8, NN, ""},
        {"users", "username", "character varying(20)", NN, ""},
        {"users", "password", "text", NN, ""},
        {"users", "colour", "integer", NN, "'-1'::integer"},
        {"users", "firstname", "character varying(255)", NN, ""},
        {"users", "lastname", "character varying(255)", NN, ""},
        {"users", "email", "character varying(255)", NN, ""},
        {"users", "subscription_id", INT8, NN, ""},
        {"users", "created", TSTZ, NN, NOW},
        {"users", "starting_bundle_issued", "boolean", NN, "false"},
        {"users", "camera_x", "real", NN, "0.0"},
        {"users", "camera_y", "real", NN, "0.0"},
        {"users", "camera_position_set", "boolean", NN, "false"},
        {"users", "timetable", "jsonb", N, ""},

        {"blocks", "id", INT8, NN, "nextval('blocks_id_seq'::regclass)"},
        {"blocks", "block_type", INT8, NN, ""},
        {"blocks", "owner_id", INT8, N, ""},
        {"blocks", "x", INT8, NN, ""},
        {"blocks", "y", INT8, NN, ""},
        {"blocks", "health", INT8, NN, ""},
        {"blocks", "state", INT8, NN, ""},
        {"blocks", "build_progress", "real", NN, ""},
        {"blocks", "needed_materials", "jsonb", N, ""},
        {"blocks", "data", "jsonb", N, ""},
        {"blocks", "generated", "boolean", NN, "false"},
        {"blocks", "deleted", "boolean", NN, "false"},
        {"blocks", "generator_version", INT8, N, ""},

        {"entities", "id", INT8, NN, "nextval('entities_id_seq'::regclass)"},
        {"entities", "entity_type", INT8, NN, ""},
        {"entities", "owner_id", INT8, N, ""},
        {"entities", "x", "real", NN, ""},
        {"entities", "y", "real", NN, ""},
        {"entities", "health", INT8, NN, ""},
        {"entities", "data", "jsonb", N, ""},
        {"entities", "deleted", "boolean", NN, "false"},

        {"item_stacks", "id", INT8, NN, ""},
        {"item_stacks", "item_type", INT8, NN, ""},
        {"item_stacks", "count", INT8, NN, ""},
        {"item_stacks", "state", INT8, NN, ""},
        {"item_stacks", "owner_id", INT8, NN, "0"},

        {"item_slots", "stack_id", INT8, NN, ""},
        {"item_slots", "owner_kind", INT8, NN, ""},
        {"item_slots", "owner_key", INT8, NN, ""},
        {"item_slots", "x", INT8, NN, ""},
        {"item_slots", "y", INT8, NN, ""},
        {"item_slots", "slot_index", INT8, NN, "0"},
        {"item_slots", "state", INT8, NN, ""},

        {"stockpiles", "id", INT8, NN, ""},
        {"stockpiles", "owner_id", INT8, N, ""},
        {"stockpiles", "start_x", INT8, NN, ""},
        {"stockpiles", "start_y", INT8, NN, ""},
        {"stockpiles", "end_x", INT8, NN, ""},
        {"stockpiles", "end_y", INT8, NN, ""},
        {"stockpiles", "current", INT8, NN, ""},
        {"stockpiles", "capacity", INT8, NN, ""},

        {"stockpile_slots", "stockpile_id", INT8, NN, ""},
        {"stockpile_slots", "x", INT8, NN, ""},
        {"stockpile_slots", "y", INT8, NN, ""},
        {"stockpile_slots", "item_id", INT8, NN, "0"},
        {"stockpile_slots", "state", INT8, NN, ""},

        {"tasks", "id", INT8, NN, ""},
        {"tasks", "task_type", INT8, NN, ""},
        {"tasks", "owner_id", INT8, NN, ""},
        {"tasks", "parent_id", INT8, N, ""},
        {"tasks", "assigned_elf_id", INT8, N, ""},
        {"tasks", "state", INT8, NN, ""},
        {"tasks", "location_x", INT8, NN, ""},
        {"tasks", "location_y", INT8, NN, ""},
        {"tasks", "order_index", INT8, NN, "0"},
        {"tasks", "data", "jsonb", N, ""},

        {"world_clock", "id", "smallint", NN, ""},
        {"world_clock", "elapsed_game_seconds", "double precision", NN, ""},

        {"chunk_claims", "x", INT8, NN, ""},
        {"chunk_claims", "y", INT8, NN, ""},
        {"chunk_claims", "owner_id", INT8, NN, ""},
        {"chunk_claims", "spiral_index", INT8, NN, ""},
        {"chunk_claims", "claimed_at", TSTZ, NN, NOW},

        {"transactions", "id", INT8, NN, ""},
        {"transactions", "price", INT8, N, ""},
        {"transactions", "volume", INT8, N, ""},
        {"transactions", "exchange_id", INT8, N, ""},
        {"transactions", "item_type", INT8, N, ""},
        {"transactions", "buyer", INT8, N, ""},
        {"transactions", "seller", INT8, N, ""},
        {"transactions", "created", TSTZ, NN, NOW},
        {"transactions", "game_created", "double precision", N, ""},

        {"player_contracts", "id", INT8, NN, ""},
        {"player_contracts", "liege_id", INT8, NN, ""},
        {"player_contracts", "vassal_id", INT8, NN, ""},
        {"player_contracts", "proposed_by", INT8, NN, ""},
        {"player_contracts", "status", INT8, NN, ""},
        {"player_contracts", "supersedes_contract_id", INT8, NN, "0"},
        {"player_contracts", "created", TSTZ, NN, NOW},
        {"player_contracts", "updated", TSTZ, NN, NOW},

        {"player_contract_terms", "contract_id", INT8, NN, ""},
        {"player_contract_terms", "term_index", INT8, NN, ""},
        {"player_contract_terms", "kind", INT8, NN, ""},
        {"player_contract_terms", "value_a", INT8, NN, "0"},
        {"player_contract_terms", "value_b", INT8, NN, "0"},
        {"player_contract_terms", "text", "text", NN, "''::text"},

        {"economy_state", "id", "smallint", NN, ""},
        {"economy_state", "accounting_epoch", "double precision", NN, ""},
        {"economy_state", "open_day", INT8, NN, ""},
        {"economy_state", "config_version", INT8, NN, ""},
        {"economy_state", "first_day", INT8, NN, ""},
        {"economy_state", "first_day_partial", "boolean", NN, ""},

        {"economy_base_prices", "item_type", INT8, NN, ""},
        {"economy_base_prices", "price", INT8, NN, ""},

        {"economic_production_events", "id", INT8, NN, ""},
        {"economic_production_events", "producer_id", INT8, NN, ""},
        {"economic_production_events", "game_created", "double precision", NN, ""},
        {"economic_production_events", "game_day", INT8, NN, ""},
        {"economic_production_events", "location_x", INT8, NN, ""},
        {"economic_production_events", "location_y", INT8, NN, ""},
        {"economic_production_events", "kind", INT8, NN, ""},
        {"economic_production_events", "source_id", INT8, NN, ""},
        {"economic_production_events", "created", TSTZ, NN, NOW},

        {"economic_production_lines", "event_id", INT8, NN, ""},
        {"economic_production_lines", "line_index", INT8, NN, ""},
        {"economic_production_lines", "direction", INT8, NN, ""},
        {"economic_production_lines", "item_type", INT8, NN, ""},
        {"economic_production_lines", "quantity", INT8, NN, ""},

        {"daily_item_prices", "game_day", INT8, NN, ""},
        {"daily_item_prices", "item_type", INT8, NN, ""},
        {"daily_item_prices", "price", INT8, NN, ""},
        {"daily_item_prices", "source", INT8, NN, ""},
        {"daily_item_prices", "eligible_volume", INT8, NN, ""},
        {"daily_item_prices", "quote_depth", INT8, NN, ""},
        {"daily_item_prices", "confidence", INT8, NN, ""},

        {"daily_economy", "game_day", INT8, NN, ""},
        {"daily_economy", "nominal_output", INT8, NN, ""},
        {"daily_economy", "nominal_inputs", INT8, NN, ""},
        {"daily_economy", "nominal_value_added", INT8, NN, ""},
        {"daily_economy", "real_output", INT8, NN, ""},
        {"daily_economy", "real_inputs", INT8, NN, ""},
        {"daily_economy", "real_value_added", INT8, NN, ""},
        {"daily_economy", "event_count", INT8, NN, ""},
        {"daily_economy", "gdp_valid", "boolean", NN, ""},
        {"daily_economy", "partial", "boolean", NN, ""},
        {"daily_economy", "world_wealth", INT8, NN, ""},
        {"daily_economy", "gold_supply", INT8, NN, ""},
        {"daily_economy", "wealth_valid", "boolean", NN, ""},

        {"daily_player_wealth", "game_day", INT8, NN, ""},
        {"daily_player_wealth", "player_id", INT8, NN, ""},
        {"daily_player_wealth", "gold", INT8, NN, ""},
        {"daily_player_wealth", "non_gold_value", INT8, NN, ""},
        {"daily_player_wealth", "total", INT8, NN, ""},
        {"daily_player_wealth", "valid", "boolean", NN, ""},

        {"daily_player_wealth_items", "game_day", INT8, NN, ""},
        {"daily_player_wealth_items", "player_id", INT8, NN, ""},
        {"daily_player_wealth_items", "item_type", INT8, NN, ""},
        {"daily_player_wealth_items", "quantity", INT8, NN, ""},
        {"daily_player_wealth_items", "unit_price", INT8, NN, ""},
        {"daily_player_wealth_items", "value", INT8, NN, ""},
        {"daily_player_wealth_items", "price_source", INT8, NN, ""},
    };
    // The four type tables share the id-and-name shape from type_table_columns.
    for (const char* table : {"block_types", "item_types", "entity_types", "task_types"}) {
        for (Column& column : type_table_columns(table)) c.push_back(column);
    }
    // ask_orders and bid_orders have identical columns.
    for (std::string table : {"ask_orders", "bid_orders"}) {
        c.push_back({table, "id", INT8, NN, ""});
        c.push_back({table, "owner_id", INT8, N, ""});
        c.push_back({table, "exchange_id", INT8, N, ""});
        c.push_back({table, "item_type", INT8, N, ""});
        c.push_back({table, "price", INT8, N, ""});
        c.push_back({table, "volume", INT8, N, ""});
        c.push_back({table, "created", TSTZ, NN, NOW});
    }
    return c;
}

// ref builds only the part before any ON DELETE or DEFERRABLE clause. Callers append those clauses
// in the order pg_get_constraintdef prints them.
std::string pkey(const std::string& columns) { return "PRIMARY KEY (" + columns + ")"; }
std::string ref(const std::string& column, const std::string& target) {
    return "FOREIGN KEY (" + column + ") REFERENCES " + target;
}

std::vector<Constraint> expected_constraints() {
    // Names follow PostgreSQL's defaults: table_pkey, table_column_key, table_column_fkey, and
    // table_check for an unnamed check on more than one column, as on player_contracts.
    std::vector<Constraint> c = {
        {"schema_migrations", "schema_migrations_pkey", pkey("version")},
        {"subscriptions", "subscriptions_pkey", pkey("id")},
        {"users", "users_pkey", pkey("id")},
        {"users", "users_username_key", "UNIQUE (username)"},
        {"users", "users_subscription_id_key", "UNIQUE (subscription_id)"},
        {"users", "users_subscription_id_fkey", ref("subscription_id", "subscriptions(id)")},

        {"blocks", "blocks_pkey", pkey("id")},
        {"blocks", "blocks_block_type_fkey", ref("block_type", "block_types(id)")},
        {"blocks", "blocks_owner_id_fkey", ref("owner_id", "users(id)")},

        {"entities", "entities_pkey", pkey("id")},
        {"entities", "entities_entity_type_fkey", ref("entity_type", "entity_types(id)")},
        {"entities", "entities_owner_id_fkey", ref("owner_id", "users(id)")},

        {"item_stacks", "item_stacks_pkey", pkey("id")},
        {"item_stacks", "item_stacks_item_type_fkey", ref("item_type", "item_types(id)")},
        {"item_slots", "item_slots_pkey", pkey("stack_id")},
        {"item_slots", "item_slots_stack_id_fkey", ref("stack_id", "item_stacks(id)") + " ON DELETE CASCADE"},

        {"stockpiles", "stockpiles_pkey", pkey("id")},
        {"stockpiles", "stockpiles_owner_id_fkey", ref("owner_id", "users(id)")},
        {"stockpile_slots", "stockpile_slots_pkey", pkey("stockpile_id, x, y")},
        {"stockpile_slots", "stockpile_slots_stockpile_id_fkey",
         ref("stockpile_id", "stockpiles(id)") + " ON DELETE CASCADE"},

        {"tasks", "tasks_pkey", pkey("id")},
        {"tasks", "tasks_task_type_fkey", ref("task_type", "task_types(id)")},
        {"tasks", "tasks_owner_id_fkey", ref("owner_id", "users(id)")},
        {"tasks", "tasks_parent_id_fkey",
         ref("parent_id", "tasks(id)") + " ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED"},
        {"tasks", "tasks_assigned_elf_id_fkey", ref("assigned_elf_id", "entities(id)") + " ON DELETE SET NULL"},

        {"world_clock", "world_clock_pkey", pkey("id")},
        {"world_clock", "world_clock_id_check", "CHECK ((id = 1))"},

        {"chunk_claims", "chunk_claims_pkey", pkey("x, y")},
        {"chunk_claims", "chunk_claims_owner_id_fkey", ref("owner_id", "users(id)")},

        {"transactions", "transactions_pkey", pkey("id")},
        {"transactions", "transactions_exchange_id_fkey", ref("exchange_id", "blocks(id)")},
        {"transactions", "transactions_item_type_fkey", ref("item_type", "item_types(id)")},
        {"transactions", "transactions_buyer_fkey", ref("buyer", "users(id)")},
        {"transactions", "transactions_seller_fkey", ref("seller", "users(id)")},

        {"player_contracts", "player_contracts_pkey", pkey("id")},
        {"player_contracts", "player_contracts_check", "CHECK ((liege_id <> vassal_id))"},
        {"player_contracts", "player_contracts_liege_id_fkey", ref("liege_id", "users(id)")},
        {"player_contracts", "player_contracts_vassal_id_fkey", ref("vassal_id", "users(id)")},
        {"player_contracts", "player_contracts_proposed_by_fkey", ref("proposed_by", "users(id)")},
        {"player_contract_terms", "player_contract_terms_pkey", pkey("contract_id, term_index")},
        {"player_contract_terms", "player_contract_terms_contract_id_fkey",
         ref("contract_id", "player_contracts(id)") + " ON DELETE CASCADE"},

        {"economy_state", "economy_state_pkey", pkey("id")},
        {"economy_state", "economy_state_id_check", "CHECK ((id = 1))"},
        {"economy_base_prices", "economy_base_prices_pkey", pkey("item_type")},
        {"economy_base_prices", "economy_base_prices_item_type_fkey", ref("item_type", "item_types(id)")},
        {"economy_base_prices", "economy_base_prices_price_check", "CHECK ((price > 0))"},
        {"economic_production_events", "economic_production_events_pkey", pkey("id")},
        {"economic_production_events", "economic_production_events_producer_id_fkey",
         ref("producer_id", "users(id)")},
        {"economic_production_lines", "economic_production_lines_pkey", pkey("event_id, line_index")},
        {"economic_production_lines", "economic_production_lines_event_id_fkey",
         ref("event_id", "economic_production_events(id)") + " ON DELETE CASCADE"},
        {"economic_production_lines", "economic_production_lines_item_type_fkey", ref("item_type", "item_types(id)")},
        {"economic_production_lines", "economic_production_lines_quantity_check", "CHECK ((quantity > 0))"},
        {"daily_item_prices", "daily_item_prices_pkey", pkey("game_day, item_type")},
        {"daily_item_prices", "daily_item_prices_item_type_fkey", ref("item_type", "item_types(id)")},
        {"daily_item_prices", "daily_item_prices_price_check", "CHECK ((price > 0))"},
        {"daily_economy", "daily_economy_pkey", pkey("game_day")},
        {"daily_player_wealth", "daily_player_wealth_pkey", pkey("game_day, player_id")},
        {"daily_player_wealth", "daily_player_wealth_game_day_fkey", ref("game_day", "daily_economy(game_day)")},
        {"daily_player_wealth", "daily_player_wealth_player_id_fkey", ref("player_id", "users(id)")},
        {"daily_player_wealth_items", "daily_player_wealth_items_pkey", pkey("game_day, player_id, item_type")},
        {"daily_player_wealth_items", "daily_player_wealth_items_game_day_player_id_fkey",
         ref("game_day, player_id", "daily_player_wealth(game_day, player_id)") + " ON DELETE CASCADE"},
        {"daily_player_wealth_items", "daily_player_wealth_items_item_type_fkey", ref("item_type", "item_types(id)")},
    };
    // Each order table has a key and three references, named after the table.
    for (const char* table : {"ask_orders", "bid_orders"}) {
        std::string t = table;
        c.push_back({t, t + "_pkey", pkey("id")});
        c.push_back({t, t + "_owner_id_fkey", ref("owner_id", "users(id)")});
        c.push_back({t, t + "_exchange_id_fkey", ref("exchange_id", "blocks(id)")});
        c.push_back({t, t + "_item_type_fkey", ref("item_type", "item_types(id)")});
    }
    // Each type table has a key and a unique name.
    for (const char* table : {"block_types", "item_types", "entity_types", "task_types"}) {
        std::string t = table;
        c.push_back({t, t + "_pkey", pkey("id")});
        c.push_back({t, t + "_name_key", "UNIQUE (name)"});
    }
    return c;
}

// Indexes as pg_indexes prints them.
std::string btree(const std::string& name, const std::string& table, const std::string& columns,
                  bool unique = false) {
    // For example, btree("tasks_owner", "tasks", "owner_id") gives "CREATE INDEX tasks_owner ON
    // public.tasks USING btree (owner_id)".
    return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " + name + " ON public." + table +
           " USING btree (" + columns + ")";
}

std::vector<Index> expected_indexes() {
    // Builds the index list from three sources: one index per key or unique constraint, a list of
    // plain indexes, and a few unique or partial indexes that have no matching constraint.
    std::vector<Index> result;
    // Every primary key and unique constraint has its index of the same name.
    for (const Constraint& c : expected_constraints()) {
        std::string_view def = c.definition;
        // Only key and unique constraints have a backing index. Foreign keys and checks are
        // skipped.
        if (def.rfind("PRIMARY KEY (", 0) == 0 || def.rfind("UNIQUE (", 0) == 0) {
            std::size_t open = def.find('(');
            // Removes both parentheses. For "PRIMARY KEY (x, y)" the '(' is at 12, so substr(13,
            // 18 - 12 - 2) gives "x, y".
            std::string columns(def.substr(open + 1, def.size() - open - 2));
            result.push_back({c.table, c.name, btree(c.name, c.table, columns, true)});
        }
    }
    // Plain btree indexes that are not unique.
    std::vector<std::tuple<std::string, std::string, std::string>> plain = {
        {"blocks", "blocks_xy", "x, y"},
        {"blocks", "blocks_generated_xy", "generated, x, y"},
        {"entities", "entities_xy", "x, y"},
        {"entities", "entities_deleted_xy", "deleted, x, y"},
        {"item_slots", "item_slots_owner", "owner_kind, owner_key"},
        {"item_slots", "item_slots_xy", "x, y"},
        {"stockpiles", "stockpiles_owner", "owner_id"},
        {"stockpiles", "stockpiles_bounds", "start_x, start_y, end_x, end_y"},
        {"stockpile_slots", "stockpile_slots_item", "item_id"},
        {"tasks", "tasks_owner", "owner_id"},
        {"tasks", "tasks_parent", "parent_id"},
        {"tasks", "tasks_type", "task_type"},
        {"player_contracts", "player_contracts_liege_status", "liege_id, status"},
        {"player_contracts", "player_contracts_vassal_status", "vassal_id, status"},
        {"player_contract_terms", "player_contract_terms_contract", "contract_id, term_index"},
        {"economic_production_events", "economic_production_events_day", "game_day"},
        {"economic_production_events", "economic_production_events_producer", "producer_id"},
        {"economic_production_lines", "economic_production_lines_item", "item_type"},
        {"daily_item_prices", "daily_item_prices_item_day", "item_type, game_day"},
        {"daily_player_wealth", "daily_player_wealth_player_day", "player_id, game_day"},
        {"daily_player_wealth_items", "daily_player_wealth_items_player_day", "player_id, game_day"},
    };
    for (auto& [table, name, columns] : plain) result.push_back({table, name, btree(name, table, columns)});
    // These are unique indexes, not constraints, so they are absent from expected_constraints and
    // added here directly. Each owner_id and each spiral_index may appear in only one claim row.
    result.push_back({"chunk_claims", "chunk_claims_owner", btree("chunk_claims_owner", "chunk_claims", "owner_id", true)});
    result.push_back({"chunk_claims", "chunk_claims_spiral_index",
                      btree("chunk_claims_spiral_index", "chunk_claims", "spiral_index", true)});
    // A partial unique index: among rows with status 2, each vassal_id appears at most once. The
    // WHERE text must match the printed form, parentheses included.
    result.push_back({"player_contracts", "player_contracts_one_active_liege",
                      btree("player_contracts_one_active_liege", "player_contracts", "vassal_id", true) +
                          " WHERE (status = 2)"});
    return result;
}

template <typename T>
void expect_same_set(std::vector<T> expected, std::vector<T> actual, const char* what) {
    std::set<T> e(expected.begin(), expected.end());
    std::set<T> a(actual.begin(), actual.end());
    // Putting the entries into a set removes duplicates, so a smaller set means the expected list
    // repeats an entry.
    EXPECT_EQ(e.size(), expected.size()) << what << ": duplicate in the expected table";
    for (const T& item : e) {
        if (!a.count(item)) ADD_FAILURE() << what << " missing or different: " << item;
    }
    for (const T& item : a) {
        if (!e.count(item)) ADD_FAILURE() << what << " unexpected: " << item;
    }
}

// Uses the DatabaseTest setup as it is, with nothing added.
class SchemaTest : public DatabaseTest {};

TEST_F(SchemaTest, LiveCatalogueMatchesTheSchema) {
    DbState db;
    // Migrates through DbState and disconnects, so the raw connection reads the catalogue after
    // every migration has run.
    ASSERT_TRUE(db_connect(db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
    db_disconnect(db);
    RawConnection raw(url());

    std::vector<Column> columns;
    // relkind 'r' limits the query to ordinary tables. attnum > 0 drops system columns and
    // attisdropped drops removed columns. COALESCE turns a missing default into "", to match the
    // expected lists.
    for (auto& r : raw.rows("SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, "
                            "COALESCE(pg_get_expr(d.adbin, d.adrelid), '') "
                            "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid "
                            "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                            "WHERE c.relnamespace = 'public'::regnamespace AND c.relkind = 'r' "
                            "AND a.attnum > 0 AND NOT a.attisdropped")) {
        // The boolean arrives as the text t or f.
        columns.push_back({r[0], r[1], r[2], r[3] == "t", r[4]});
    }
    expect_same_set(expected_columns(), columns, "column");

    std::vector<Constraint> constraints;
    // Takes every constraint in public. The regclass cast gives the table name that is compared
    // with the names above.
    for (auto& r : raw.rows("SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint "
                            "WHERE connamespace = 'public'::regnamespace")) {
        constraints.push_back({r[0], r[1], r[2]});
    }
    expect_same_set(expected_constraints(), constraints, "constraint");

    std::vector<Index> indexes;
    // indexdef is the full CREATE INDEX text, compared with the strings btree builds.
    for (auto& r : raw.rows("SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'")) {
        indexes.push_back({r[0], r[1], r[2]});
    }
    expect_same_set(expected_indexes(), indexes, "index");

    // Column order of the tables that later migrations extend.
    EXPECT_EQ(raw.scalar("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = "
                         "'users'::regclass AND attnum > 0 AND NOT attisdropped"),
              "id,username,password,colour,firstname,lastname,email,subscription_id,created,"
              "starting_bundle_issued,camera_x,camera_y,camera_position_set,timetable");
    // Column order matters here, not only the column set. Columns added by a later migration must
    // come after the existing ones.
    EXPECT_EQ(raw.scalar("SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = "
                         "'transactions'::regclass AND attnum > 0 AND NOT attisdropped"),
              "id,price,volume,exchange_id,item_type,buyer,seller,created,game_created");

    // Labels in their sort order. A new label, or one in a different position, fails.
    EXPECT_EQ(raw.scalar("SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum "
                         "WHERE enumtypid = 'subscription_status'::regtype"),
              "incomplete,incomplete_expired,trialing,active,past_due,canceled,unpaid,paused");
}

TEST_F(SchemaTest, SeededRows) {
    // Runs the migrations on this test's own database, so the seeded rows come from the migrations
    // alone.
    DbState db;
    ASSERT_TRUE(db_connect(db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
    db_disconnect(db);
    RawConnection raw(url());

    using Rows = std::vector<std::vector<std::string>>;
    // The id 1 check on world_clock allows only this one row.
    EXPECT_EQ(raw.rows("SELECT id, elapsed_game_seconds FROM world_clock"), (Rows{{"1", "21600"}}));
    // Seeds subscriptions 0 and 1 first, because users 0 and 1 reference them through
    // subscription_id.
    EXPECT_EQ(raw.rows("SELECT id, stripe_subscription_id, stripe_checkout_id, status FROM subscriptions ORDER BY id"),
              (Rows{{"0", "gaia", "gaia", "active"}, {"1", "dev-admin", "dev-admin", "active"}}));
    // Values come back as text: booleans as t or f, real zeros as 0, and timetable IS NULL as t
    // when no timetable is stored.
    EXPECT_EQ(raw.rows("SELECT id, username, password, colour, firstname, lastname, email, subscription_id, "
                       "starting_bundle_issued, camera_x, camera_y, camera_position_set, timetable IS NULL "
                       "FROM users ORDER BY id"),
              (Rows{{"0", "gaia", "", "-1", "Gaia", "World", "gaia@localhost", "0", "f", "0", "0", "f", "t"},
                    {"1", "admin", "", "-1", "Developer", "Admin", "admin@localhost", "1", "f", "0", "0", "f", "t"}}));
    // Nothing else is seeded.
    EXPECT_EQ(raw.scalar("SELECT (SELECT count(*) FROM block_types) + (SELECT count(*) FROM item_types) + "
                         "(SELECT count(*) FROM entity_types) + (SELECT count(*) FROM task_types) + "
                         "(SELECT count(*) FROM blocks) + (SELECT count(*) FROM tasks)"),
              "0");
}

}  // namespace
}  // namespace tamrik::test
