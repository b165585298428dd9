/*
 * Holds the SQL text of each schema migration, the table pairing versions with texts, and the code
 * that applies them on the main connection. run_migrations first makes sure schema_migrations
 * exists and reads every recorded version. It then walks the given list and runs each migration
 * that is neither blank nor recorded. Each one is wrapped, together with its own INSERT into
 * schema_migrations, between BEGIN and COMMIT in one statement string. The first failure issues a
 * ROLLBACK and stops the walk, while migrations committed earlier in the same run stay in place.
 * db_exec_ddl is a separate one-statement helper that only logs and reports success.
 */
#include "server/database/migrations.h"

#include "engine/definitions.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tamrik {

namespace {

// Every CREATE uses IF NOT EXISTS and every DROP uses IF EXISTS, so a
// migration does not fail on an object that is already as it wants it; only
// version 1's enum type is dropped and created again.

constexpr std::string_view MIGRATION_1 = R"SQL(
DROP TYPE IF EXISTS subscription_status;
CREATE TYPE subscription_status AS ENUM (
    'incomplete', 'incomplete_expired', 'trialing', 'active',
    'past_due', 'canceled', 'unpaid', 'paused');

CREATE TABLE IF NOT EXISTS subscriptions (
    id BIGINT PRIMARY KEY,
    stripe_subscription_id TEXT NOT NULL,
    stripe_checkout_id TEXT NOT NULL,
    status subscription_status NOT NULL
);

CREATE TABLE IF NOT EXISTS users (
    id BIGINT PRIMARY KEY,
    username VARCHAR(20) NOT NULL UNIQUE,
    password TEXT NOT NULL,
    colour INTEGER NOT NULL DEFAULT -1,
    firstname VARCHAR(255) NOT NULL,
    lastname VARCHAR(255) NOT NULL,
    email VARCHAR(255) NOT NULL,
    subscription_id BIGINT NOT NULL UNIQUE REFERENCES subscriptions(id),
    created TIMESTAMPTZ NOT NULL DEFAULT now(),
    starting_bundle_issued BOOLEAN NOT NULL DEFAULT false
);

CREATE TABLE IF NOT EXISTS block_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS item_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS entity_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS blocks (
    id BIGSERIAL PRIMARY KEY,
    block_type BIGINT NOT NULL REFERENCES block_types(id),
    owner_id BIGINT REFERENCES users(id),
    x BIGINT NOT NULL,
    y BIGINT NOT NULL,
    health BIGINT NOT NULL,
    state BIGINT NOT NULL,
    build_progress REAL NOT NULL,
    needed_materials JSONB,
    data JSONB,
    generated BOOLEAN NOT NULL DEFAULT false,
    deleted BOOLEAN NOT NULL DEFAULT false,
    generator_version BIGINT
);
CREATE INDEX IF NOT EXISTS blocks_xy ON blocks (x, y);
CREATE INDEX IF NOT EXISTS blocks_generated_xy ON blocks (generated, x, y);

CREATE TABLE IF NOT EXISTS ask_orders (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    price BIGINT,
    volume BIGINT,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS bid_orders (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    price BIGINT,
    volume BIGINT,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS transactions (
    id BIGINT PRIMARY KEY,
    price BIGINT,
    volume BIGINT,
    exchange_id BIGINT REFERENCES blocks(id),
    item_type BIGINT REFERENCES item_types(id),
    buyer BIGINT REFERENCES users(id),
    seller BIGINT REFERENCES users(id),
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS entities (
    id BIGSERIAL PRIMARY KEY,
    entity_type BIGINT NOT NULL REFERENCES entity_types(id),
    owner_id BIGINT REFERENCES users(id),
    x REAL NOT NULL,
    y REAL NOT NULL,
    health BIGINT NOT NULL,
    data JSONB,
    deleted BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS entities_xy ON entities (x, y);
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);

CREATE TABLE IF NOT EXISTS stockpiles (
    id BIGINT PRIMARY KEY,
    owner_id BIGINT REFERENCES users(id),
    start_x BIGINT NOT NULL,
    start_y BIGINT NOT NULL,
    end_x BIGINT NOT NULL,
    end_y BIGINT NOT NULL,
    current BIGINT NOT NULL,
    capacity BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS stockpile_slots (
    stockpile_id BIGINT NOT NULL REFERENCES stockpiles(id) ON DELETE CASCADE,
    x BIGINT NOT NULL,
    y BIGINT NOT NULL,
    item_id BIGINT NOT NULL DEFAULT 0,
    state BIGINT NOT NULL,
    PRIMARY KEY (stockpile_id, x, y)
);
CREATE INDEX IF NOT EXISTS stockpiles_owner ON stockpiles (owner_id);
CREATE INDEX IF NOT EXISTS stockpiles_bounds ON stockpiles (start_x, start_y, end_x, end_y);
CREATE INDEX IF NOT EXISTS stockpile_slots_item ON stockpile_slots (item_id);

CREATE TABLE IF NOT EXISTS task_types (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE
);

-- The parent reference keeps the name PostgreSQL gives it
-- (tasks_parent_id_fkey); version 9 replaces it by that name.
CREATE TABLE IF NOT EXISTS tasks (
    id BIGINT PRIMARY KEY,
    task_type BIGINT NOT NULL REFERENCES task_types(id),
    owner_id BIGINT NOT NULL REFERENCES users(id),
    parent_id BIGINT REFERENCES tasks(id) ON DELETE CASCADE,
    assigned_elf_id BIGINT REFERENCES entities(id) ON DELETE SET NULL,
    state BIGINT NOT NULL,
    location_x BIGINT NOT NULL,
    location_y BIGINT NOT NULL,
    order_index BIGINT NOT NULL DEFAULT 0,
    data JSONB
);
CREATE INDEX IF NOT EXISTS tasks_owner ON tasks (owner_id);
CREATE INDEX IF NOT EXISTS tasks_parent ON tasks (parent_id);
CREATE INDEX IF NOT EXISTS tasks_type ON tasks (task_type);

CREATE TABLE IF NOT EXISTS item_stacks (
    id BIGINT PRIMARY KEY,
    item_type BIGINT NOT NULL REFERENCES item_types(id),
    count BIGINT NOT NULL,
    state BIGINT NOT NULL,
    owner_id BIGINT NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS item_slots (
    stack_id BIGINT PRIMARY KEY REFERENCES item_stacks(id) ON DELETE CASCADE,
    owner_kind BIGINT NOT NULL,
    owner_key BIGINT NOT NULL,
    x BIGINT NOT NULL,
    y BIGINT NOT NULL,
    slot_index BIGINT NOT NULL DEFAULT 0,
    state BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS item_slots_owner ON item_slots (owner_kind, owner_key);
CREATE INDEX IF NOT EXISTS item_slots_xy ON item_slots (x, y);

CREATE TABLE IF NOT EXISTS world_clock (
    id SMALLINT PRIMARY KEY CHECK (id = 1),
    elapsed_game_seconds DOUBLE PRECISION NOT NULL
);

INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, 21600.0)
    ON CONFLICT (id) DO NOTHING;
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
    VALUES (1, 'dev-admin', 'dev-admin', 'active')
    ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
    VALUES (1, 'admin', '', 'Developer', 'Admin', 'admin@localhost', 1)
    ON CONFLICT (username) DO NOTHING;
)SQL";

// Contract terms are keyed by (contract_id, term_index), so each index appears once per contract,
// and they are removed with their contract by the cascade. The CHECK rejects a contract whose
// liege and vassal are the same user.
constexpr std::string_view MIGRATION_2 = R"SQL(
CREATE TABLE IF NOT EXISTS player_contracts (
    id BIGINT PRIMARY KEY,
    liege_id BIGINT NOT NULL REFERENCES users(id),
    vassal_id BIGINT NOT NULL REFERENCES users(id),
    proposed_by BIGINT NOT NULL REFERENCES users(id),
    status BIGINT NOT NULL,
    supersedes_contract_id BIGINT NOT NULL DEFAULT 0,
    created TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (liege_id <> vassal_id)
);
CREATE TABLE IF NOT EXISTS player_contract_terms (
    contract_id BIGINT NOT NULL REFERENCES player_contracts(id) ON DELETE CASCADE,
    term_index BIGINT NOT NULL,
    kind BIGINT NOT NULL,
    value_a BIGINT NOT NULL DEFAULT 0,
    value_b BIGINT NOT NULL DEFAULT 0,
    text TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (contract_id, term_index)
);
-- A vassal has at most one active (status 2) liege.
CREATE UNIQUE INDEX IF NOT EXISTS player_contracts_one_active_liege
    ON player_contracts (vassal_id) WHERE status = 2;
CREATE INDEX IF NOT EXISTS player_contracts_liege_status ON player_contracts (liege_id, status);
CREATE INDEX IF NOT EXISTS player_contracts_vassal_status ON player_contracts (vassal_id, status);
CREATE INDEX IF NOT EXISTS player_contract_terms_contract ON player_contract_terms (contract_id, term_index);
)SQL";

// The (x, y) primary key gives a chunk at most one claim. The unique index on owner_id lets each
// user hold at most one claim, and the one on spiral_index lets each spiral position be taken at
// most once.
constexpr std::string_view MIGRATION_3 = R"SQL(
CREATE TABLE IF NOT EXISTS chunk_claims (
    x BIGINT NOT NULL,
    y BIGINT NOT NULL,
    owner_id BIGINT NOT NULL REFERENCES users(id),
    spiral_index BIGINT NOT NULL,
    claimed_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (x, y)
);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_owner ON chunk_claims (owner_id);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_spiral_index ON chunk_claims (spiral_index);
)SQL";

// Each column is added with a NOT NULL default, so rows already present receive 0.0, 0.0 and false
// instead of failing the constraint.
constexpr std::string_view MIGRATION_4 = R"SQL(
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_x REAL NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_y REAL NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_position_set BOOLEAN NOT NULL DEFAULT false;
)SQL";

// A no-op on a database that never had camera_z, so it runs cleanly on both old and new schemas.
constexpr std::string_view MIGRATION_5 = R"SQL(
ALTER TABLE users DROP COLUMN IF EXISTS camera_z;
)SQL";

// The UPDATE has no WHERE, so every stored user's colour is reset, not only rows created after the
// new default.
constexpr std::string_view MIGRATION_6 = R"SQL(
ALTER TABLE users ALTER COLUMN colour SET DEFAULT -1;
UPDATE users SET colour = -1;
)SQL";

// The subscription row goes first because users.subscription_id is NOT NULL and references
// subscriptions(id). ON CONFLICT (id) DO NOTHING keeps any row that already holds id 0.
constexpr std::string_view MIGRATION_7 = R"SQL(
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
    VALUES (0, 'gaia', 'gaia', 'active')
    ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
    VALUES (0, 'gaia', '', 'Gaia', 'World', 'gaia@localhost', 0)
    ON CONFLICT (id) DO NOTHING;
)SQL";

// For a database built by version 1 the column and index already exist, and IF NOT EXISTS makes
// both statements no-ops. If no entity type has the named name, the subquery yields NULL, the
// equality is never true, and no row changes.
constexpr std::string_view MIGRATION_8 = R"SQL(
ALTER TABLE entities ADD COLUMN IF NOT EXISTS deleted BOOLEAN NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);
-- Livestock stored dead by older servers comes back at full health.
UPDATE entities SET health = 100
    WHERE deleted = false AND health <= 0
      AND entity_type = (SELECT id FROM entity_types WHERE name = 'Cow');
UPDATE entities SET health = 80
    WHERE deleted = false AND health <= 0
      AND entity_type = (SELECT id FROM entity_types WHERE name = 'Pig');
)SQL";

// Because run_migrations wraps the drop and the add in one transaction, no committed state exists
// in which tasks lacks its parent constraint.
constexpr std::string_view MIGRATION_9 = R"SQL(
-- Checked at commit, so one batch may write a child task before its parent.
ALTER TABLE tasks DROP CONSTRAINT IF EXISTS tasks_parent_id_fkey;
ALTER TABLE tasks ADD CONSTRAINT tasks_parent_id_fkey
    FOREIGN KEY (parent_id) REFERENCES tasks(id)
    ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
)SQL";

// economy_state admits a single row through CHECK (id = 1). transactions.game_created is nullable,
// so rows already stored keep NULL. daily_player_wealth references daily_economy, so a day's
// economy row must exist before its wealth rows. Item wealth rows cascade away with their
// (game_day, player_id) parent. The CHECKs reject zero or negative prices and quantities.
constexpr std::string_view MIGRATION_10 = R"SQL(
ALTER TABLE transactions ADD COLUMN IF NOT EXISTS game_created DOUBLE PRECISION;

CREATE TABLE IF NOT EXISTS economy_state (
    id SMALLINT PRIMARY KEY CHECK (id = 1),
    accounting_epoch DOUBLE PRECISION NOT NULL,
    open_day BIGINT NOT NULL,
    config_version BIGINT NOT NULL,
    first_day BIGINT NOT NULL,
    first_day_partial BOOLEAN NOT NULL
);
CREATE TABLE IF NOT EXISTS economy_base_prices (
    item_type BIGINT PRIMARY KEY REFERENCES item_types(id),
    price BIGINT NOT NULL CHECK (price > 0)
);
CREATE TABLE IF NOT EXISTS economic_production_events (
    id BIGINT PRIMARY KEY,
    producer_id BIGINT NOT NULL REFERENCES users(id),
    game_created DOUBLE PRECISION NOT NULL,
    game_day BIGINT NOT NULL,
    location_x BIGINT NOT NULL,
    location_y BIGINT NOT NULL,
    kind BIGINT NOT NULL,
    source_id BIGINT NOT NULL,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS economic_production_events_day ON economic_production_events (game_day);
CREATE INDEX IF NOT EXISTS economic_production_events_producer ON economic_production_events (producer_id);
CREATE TABLE IF NOT EXISTS economic_production_lines (
    event_id BIGINT NOT NULL REFERENCES economic_production_events(id) ON DELETE CASCADE,
    line_index BIGINT NOT NULL,
    direction BIGINT NOT NULL,
    item_type BIGINT NOT NULL REFERENCES item_types(id),
    quantity BIGINT NOT NULL CHECK (quantity > 0),
    PRIMARY KEY (event_id, line_index)
);
CREATE INDEX IF NOT EXISTS economic_production_lines_item ON economic_production_lines (item_type);
CREATE TABLE IF NOT EXISTS daily_item_prices (
    game_day BIGINT NOT NULL,
    item_type BIGINT NOT NULL REFERENCES item_types(id),
    price BIGINT NOT NULL CHECK (price > 0),
    source BIGINT NOT NULL,
    eligible_volume BIGINT NOT NULL,
    quote_depth BIGINT NOT NULL,
    confidence BIGINT NOT NULL,
    PRIMARY KEY (game_day, item_type)
);
CREATE INDEX IF NOT EXISTS daily_item_prices_item_day ON daily_item_prices (item_type, game_day);
CREATE TABLE IF NOT EXISTS daily_economy (
    game_day BIGINT PRIMARY KEY,
    nominal_output BIGINT NOT NULL,
    nominal_inputs BIGINT NOT NULL,
    nominal_value_added BIGINT NOT NULL,
    real_output BIGINT NOT NULL,
    real_inputs BIGINT NOT NULL,
    real_value_added BIGINT NOT NULL,
    event_count BIGINT NOT NULL,
    gdp_valid BOOLEAN NOT NULL,
    partial BOOLEAN NOT NULL,
    world_wealth BIGINT NOT NULL,
    gold_supply BIGINT NOT NULL,
    wealth_valid BOOLEAN NOT NULL
);
CREATE TABLE IF NOT EXISTS daily_player_wealth (
    game_day BIGINT NOT NULL REFERENCES daily_economy(game_day),
    player_id BIGINT NOT NULL REFERENCES users(id),
    gold BIGINT NOT NULL,
    non_gold_value BIGINT NOT NULL,
    total BIGINT NOT NULL,
    valid BOOLEAN NOT NULL,
    PRIMARY KEY (game_day, player_id)
);
CREATE INDEX IF NOT EXISTS daily_player_wealth_player_day ON daily_player_wealth (player_id, game_day);
CREATE TABLE IF NOT EXISTS daily_player_wealth_items (
    game_day BIGINT NOT NULL,
    player_id BIGINT NOT NULL,
    item_type BIGINT NOT NULL REFERENCES item_types(id),
    quantity BIGINT NOT NULL,
    unit_price BIGINT NOT NULL,
    value BIGINT NOT NULL,
    price_source BIGINT NOT NULL,
    PRIMARY KEY (game_day, player_id, item_type),
    FOREIGN KEY (game_day, player_id) REFERENCES daily_player_wealth(game_day, player_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS daily_player_wealth_items_player_day
    ON daily_player_wealth_items (player_id, game_day);
)SQL";

// Nullable with no default, so existing users get NULL.
constexpr std::string_view MIGRATION_11 = R"SQL(
ALTER TABLE users ADD COLUMN IF NOT EXISTS timetable JSONB;
)SQL";

// Versions ascend. Since run_migrations skips by recorded version, a new migration is appended
// with a new number. Editing the text of a version that a database has already recorded changes
// nothing there.
constexpr DbMigration MIGRATIONS[] = {
    {1, MIGRATION_1}, {2, MIGRATION_2}, {3, MIGRATION_3}, {4, MIGRATION_4},   {5, MIGRATION_5},   {6, MIGRATION_6},
    {7, MIGRATION_7}, {8, MIGRATION_8}, {9, MIGRATION_9}, {10, MIGRATION_10}, {11, MIGRATION_11},
};

// IF NOT EXISTS lets every start-up run this before reading the table.
constexpr const char* SCHEMA_MIGRATIONS_CREATE =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at timestamptz NOT NULL "
    "DEFAULT now())";
// No ORDER BY is needed: the versions are used only for membership tests and a maximum.
constexpr const char* SCHEMA_MIGRATIONS_READ = "SELECT version FROM schema_migrations";

// True for text made only of spaces, tabs, CR and LF, and for an empty view, since
// find_first_not_of then returns npos.
bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The array decays to a span over all eleven static entries.
std::span<const DbMigration> db_migrations() { return MIGRATIONS; }

// Applies the compiled-in list.
DbOutcome run_migrations(DbState& db) { return run_migrations(db, db_migrations()); }

DbOutcome run_migrations(DbState& db, std::span<const DbMigration> migrations) {
    // Must come before the read, which would otherwise fail on a fresh database.
    PgResult result = db_wait_exec(db, SCHEMA_MIGRATIONS_CREATE);
    DbOutcome outcome = db_result_ok(result.get(), PGRES_COMMAND_OK, "migrate", "schema_migrations");
    if (!outcome.ok) return outcome;

    // No parameters, with a binary result format, so the BIGINT version column arrives in the form
    // db_binary_int8 reads.
    result = db_wait_exec_params(db, SCHEMA_MIGRATIONS_READ, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    outcome = db_result_ok(result.get(), PGRES_TUPLES_OK, "migrate", "schema_migrations");
    if (!outcome.ok) return outcome;
    std::vector<s64> applied_versions;
    // Looked up by name rather than position; the column exists because the CREATE above defines
    // it.
    int version_column = PQfnumber(result.get(), "version");
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        applied_versions.push_back(db_binary_int8(result.get(), row, version_column));
    }
    // Releases the read's result before the loop reuses result for each migration.
    result.reset();

    // The highest recorded version, or 0 when none is recorded; it feeds only the summary log
    // lines.
    s64 current = 0;
    for (s64 v : applied_versions) current = std::max(current, v);
    s64 applied = 0;

    // Membership, not comparison with current, decides what runs. Example: recorded {1, 2, 4} with
    // list 1..5 runs 3 and then 5, and current ends at 5. A blank entry is skipped and never
    // recorded, so it is looked at again on every run.
    for (const DbMigration& migration : migrations) {
        if (is_blank(migration.sql)) continue;
        if (std::find(applied_versions.begin(), applied_versions.end(), migration.version) !=
            applied_versions.end()) {
            continue;
        }
        // The version is an integer constant of the table above, never input.
        std::string statement = sprint("BEGIN;\n%\nINSERT INTO schema_migrations(version) VALUES (%);\nCOMMIT;",
                                       migration.sql, migration.version);
        std::string detail = sprint("version %", migration.version);
        // The returned start time is handed to db_log_finish, which is only reached when the
        // migration succeeds.
        f64 start = db_log_begin("migrate", "schema", statement, detail);
        result = db_wait_exec(db, statement.c_str());
        std::string version_label = sprint("v%", migration.version);
        outcome = db_result_ok(result.get(), PGRES_COMMAND_OK, "migrate", version_label);
        result.reset();
        // After a failure inside the explicit BEGIN the session stays in an aborted transaction,
        // and the ROLLBACK clears it so the connection can be used again. Its own result is not
        // examined, and later migrations in the list are not tried.
        if (!outcome.ok) {
            PgResult rollback = db_wait_exec(db, "ROLLBACK");
            std::string error = sprint("migration % failed: %", migration.version, outcome.error);
            log_error(LOG_TOPIC_DATABASE, "%", error);
            return DbOutcome::failure(std::move(error));
        }
        db_log_finish("migrate", "schema", start, -1, detail);
        log_info(LOG_TOPIC_DATABASE, "Applied migration %.", migration.version);
        ++applied;
        // Raising current here makes the summary report the newest version, even when a filled gap
        // was lower.
        current = std::max(current, migration.version);
    }

    // Zero applied means that every non-blank listed version was already recorded.
    if (applied == 0) {
        log_info(LOG_TOPIC_DATABASE, "Database schema up to date (version %).", current);
    } else {
        log_info(LOG_TOPIC_DATABASE, "Database migrations: applied % (schema now at version %).", applied, current);
    }
    return DbOutcome::success();
}

// A null result, meaning no database connection, and any status other than PGRES_COMMAND_OK,
// including PGRES_TUPLES_OK from a query that returns rows, count as failure. The failing SQL text
// is written into the error line.
bool db_exec_ddl(DbState& db, const char* sql) {
    PgResult result = db_wait_exec(db, sql);
    bool ok = result && PQresultStatus(result.get()) == PGRES_COMMAND_OK;
    if (!ok) {
        std::string_view message = result ? PQresultErrorMessage(result.get()) : "no database connection";
        log_error(LOG_TOPIC_DATABASE, "db_exec_ddl failed: %\nSQL: %", message, sql);
    }
    return ok;
}

}  // namespace tamrik
