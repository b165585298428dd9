/*
 * Stores player contracts and their terms in two tables and loads them back. The writer upserts
 * the contract row by id, deletes every term row of that contract, then inserts one row per term
 * slot, so the stored term set is replaced each time rather than patched. Depending on the
 * connection state, those statements join the open pipeline batch, run inside a BEGIN/COMMIT of
 * their own, or run inside a transaction that is already open. The reader runs two queries,
 * contracts first and then terms, and attaches each term row to its contract through a map from
 * contract id to vector position.
 */
#include "server/database/player_contract_records.h"

#include <algorithm>
#include <unordered_map>

#include "engine/definitions.h"
#include "game/economy/player_contracts.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

// ON CONFLICT on id makes one statement serve for both a new contract and a changed one; only the
// conflict path stamps updated with the server's now().
constexpr const char* CONTRACT_UPSERT_SQL =
    "INSERT INTO player_contracts(id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id) VALUES ($1, "
    "$2, $3, $4, $5, $6) ON CONFLICT (id) DO UPDATE SET liege_id = EXCLUDED.liege_id, vassal_id = "
    "EXCLUDED.vassal_id, proposed_by = EXCLUDED.proposed_by, status = EXCLUDED.status, supersedes_contract_id = "
    "EXCLUDED.supersedes_contract_id, updated = now()";
// Deleting every term row first means slots dropped since the last write disappear: a contract
// that had 3 terms and now has 2 loses its slot 2 row.
constexpr const char* TERMS_DELETE_SQL = "DELETE FROM player_contract_terms WHERE contract_id = $1";
constexpr const char* TERM_INSERT_SQL =
    "INSERT INTO player_contract_terms(contract_id, term_index, kind, value_a, value_b, text) VALUES ($1, $2, $3, "
    "$4, $5, $6)";
// Ordering by id is what gives the reader's result its ascending order.
constexpr const char* CONTRACTS_READ_SQL =
    "SELECT id, liege_id, vassal_id, proposed_by, status, supersedes_contract_id FROM player_contracts ORDER BY id";
constexpr const char* TERMS_READ_SQL =
    "SELECT contract_id, term_index, kind, value_a, value_b, text FROM player_contract_terms ORDER BY contract_id, "
    "term_index";

// One statement of the write, without lines of its own: the write logs one
// start and one finish line for all of them.
DbWrite quiet_write(std::string_view op, std::string_view table, u64 contract, const char* sql) {
    // Both log lines are off here because db_upsert_player_contract logs one begin and one finish
    // line around the whole write.
    return DbWrite{.op = op, .table = table, .object_id = contract, .sql = sql, .start_line = false,
                   .finish_line = false};
}

// Runs the upsert, the delete and the term inserts in that order; the first failed outcome is
// returned at once and later statements are not sent.
DbOutcome write_statements(DbState& db, const PlayerContract& contract) {
    const u64 id = contract.id.value;
    DbParams<6> row;
    row.add_id(contract.id.value);
    row.add_id(contract.liege_id.value);
    row.add_id(contract.vassal_id.value);
    row.add_id(contract.proposed_by.value);
    // The status enum is stored as its integer value, and the reader casts it back the same way.
    row.add_id(static_cast<u64>(contract.status));
    row.add_id(contract.supersedes_contract_id.value);
    DbOutcome outcome =
        db_send_or_exec_params(db, quiet_write("upsert", "player_contracts", id, CONTRACT_UPSERT_SQL), row);
    if (!outcome.ok) return outcome;

    DbParams<1> owner;
    owner.add_id(id);
    outcome = db_send_or_exec_params(db, quiet_write("delete", "player_contract_terms", id, TERMS_DELETE_SQL), owner);
    if (!outcome.ok) return outcome;

    // The clamp bounds term_count before it indexes terms: a negative count writes no term rows,
    // and a count above PLAYER_CONTRACT_MAX_TERMS writes only the first PLAYER_CONTRACT_MAX_TERMS
    // slots.
    const s64 count = std::clamp<s64>(contract.term_count, 0, PLAYER_CONTRACT_MAX_TERMS);
    for (s64 slot = 0; slot < count; ++slot) {
        const PlayerContractTerm& term = contract.terms[slot];
        DbParams<6> params;
        params.add_id(id);
        // The loop position becomes term_index, so stored indexes run 0..count-1 without gaps.
        params.add_int8(slot);
        // The kind comes from a client and is stored as it came: its bits, as
        // the signed column holds them.
        params.add_int8(static_cast<s64>(term.kind));
        params.add_int8(term.value_a);
        params.add_int8(term.value_b);
        params.add_text(player_contract_term_text(term));
        outcome = db_send_or_exec_params(db, quiet_write("insert", "player_contract_terms", id, TERM_INSERT_SQL),
                                         params);
        if (!outcome.ok) return outcome;
    }
    // With no terms, this is the delete's outcome; otherwise it is the last insert's outcome.
    return outcome;
}

// A transaction control statement with no parameters, which must come back as PGRES_COMMAND_OK.
DbOutcome run_control(DbState& db, std::string_view op, const char* sql) {
    return db_exec_params(db, op, "player_contracts", sql, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT,
                          PGRES_COMMAND_OK);
}

// Statements run one by one would each commit: one transaction keeps a
// write that fails half-way from leaving the terms deleted or half written.
DbOutcome write_in_own_transaction(DbState& db, const PlayerContract& contract) {
    DbOutcome outcome = run_control(db, "begin", "BEGIN");
    if (!outcome.ok) return outcome;
    outcome = write_statements(db, contract);
    if (!outcome.ok) {
        (void)run_control(db, "rollback", "ROLLBACK");
        return outcome;
    }
    return run_control(db, "commit", "COMMIT");
}

}  // namespace

DbOutcome db_upsert_player_contract(DbState& db, const PlayerContract* contract) {
    // A null contract is refused before anything is logged or sent.
    if (contract == nullptr) return DbOutcome::failure("upsert.player_contracts null contract");
    // The parameter text is built only at very verbose level; otherwise an empty view is passed.
    const f64 start =
        db_log_begin("upsert", "player_contracts", CONTRACT_UPSERT_SQL,
                     db_very_verbose_enabled() ? tprint("id=% liege=% vassal=% status=%", contract->id,
                                                        contract->liege_id, contract->vassal_id, contract->status)
                                               : std::string_view{});
    DbOutcome outcome;
    // Pipeline on: the statements join the batch. Idle connection: they get their own transaction.
    // Otherwise, for example a transaction already open, they run as they are and that transaction
    // decides their fate.
    if (db.pipeline_active) {
        outcome = write_statements(db, *contract);
    } else if (db.conn != nullptr && PQtransactionStatus(db.conn) == PQTRANS_IDLE) {
        outcome = write_in_own_transaction(db, *contract);
    } else {
        outcome = write_statements(db, *contract);
    }
    // A failed write returns without a finish line; the failure carries its own error text.
    if (!outcome.ok) return outcome;
    // Rows -1 leaves the row count out of the finish line; the detail gives the id and term count
    // instead.
    db_log_finish("upsert", "player_contracts", start, -1, tprint("id=% terms=%", contract->id, contract->term_count));
    return outcome;
}

DbRead<std::vector<PlayerContract>> db_read_player_contracts(DbState& db) {
    using Read = DbRead<std::vector<PlayerContract>>;
    const f64 start = db_log_begin("read", "player_contracts", CONTRACTS_READ_SQL, "");
    // Results are requested in binary format so that each int8 column decodes through
    // db_binary_int8.
    PgResult contracts_result(
        PQexecParams(db.conn, CONTRACTS_READ_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY));
    DbOutcome outcome = db_result_ok(contracts_result.get(), PGRES_TUPLES_OK, "read", "player_contracts");
    if (!outcome.ok) return Read::failure(std::move(outcome.error));

    const PGresult* result = contracts_result.get();
    const s32 rows = PQntuples(result);
    // A column the result lacks gets -1 from PQfnumber, and db_binary_int8 reads 0 for it.
    const s32 id_column = PQfnumber(result, "id");
    const s32 liege_column = PQfnumber(result, "liege_id");
    const s32 vassal_column = PQfnumber(result, "vassal_id");
    const s32 proposer_column = PQfnumber(result, "proposed_by");
    const s32 status_column = PQfnumber(result, "status");
    const s32 supersedes_column = PQfnumber(result, "supersedes_contract_id");
    // Reinterprets the signed int8 bits as u64 for the id wrappers.
    const auto id_at = [&](s32 row, s32 column) { return static_cast<u64>(db_binary_int8(result, row, column)); };
    std::vector<PlayerContract> contracts(static_cast<std::size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        PlayerContract& contract = contracts[static_cast<std::size_t>(row)];
        contract.id = player_contract_id{id_at(row, id_column)};
        contract.liege_id = player_id{id_at(row, liege_column)};
        contract.vassal_id = player_id{id_at(row, vassal_column)};
        contract.proposed_by = player_id{id_at(row, proposer_column)};
        contract.status = static_cast<CONTRACT_STATUS>(id_at(row, status_column));
        contract.supersedes_contract_id = player_contract_id{id_at(row, supersedes_column)};
    }
    // The contract result is freed before the terms query runs.
    contracts_result.reset();

    PgResult terms_result(
        PQexecParams(db.conn, TERMS_READ_SQL, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY));
    outcome = db_result_ok(terms_result.get(), PGRES_TUPLES_OK, "read", "player_contract_terms");
    if (!outcome.ok) return Read::failure(std::move(outcome.error));
    result = terms_result.get();
    const s32 term_rows = PQntuples(result);
    const s32 contract_column = PQfnumber(result, "contract_id");
    const s32 index_column = PQfnumber(result, "term_index");
    const s32 kind_column = PQfnumber(result, "kind");
    const s32 value_a_column = PQfnumber(result, "value_a");
    const s32 value_b_column = PQfnumber(result, "value_b");
    const s32 text_column = PQfnumber(result, "text");
    std::unordered_map<u64, std::size_t> position_by_id;
    position_by_id.reserve(contracts.size());
    // Maps each contract id to its position in contracts, so each term row finds its owner without
    // a search.
    for (std::size_t i = 0; i < contracts.size(); ++i) position_by_id.emplace(contracts[i].id.value, i);
    for (s32 row = 0; row < term_rows; ++row) {
        const s64 slot = db_binary_int8(result, row, index_column);
        // Range check before terms[slot] is indexed; out-of-range rows are skipped.
        if (slot < 0 || slot >= PLAYER_CONTRACT_MAX_TERMS) continue;
        const auto found = position_by_id.find(id_at(row, contract_column));
        // A term row whose contract was not in the first result is skipped.
        if (found == position_by_id.end()) continue;
        PlayerContract& owner = contracts[found->second];
        PlayerContractTerm& term = owner.terms[slot];
        term.kind = static_cast<CONTRACT_TERM_KIND>(id_at(row, kind_column));
        term.value_a = db_binary_int8(result, row, value_a_column);
        term.value_b = db_binary_int8(result, row, value_b_column);
        player_contract_set_term_text(&term, db_text_value(result, row, text_column));
        // term_count ends one above the highest slot seen: if slots 0 and 3 are read, it becomes
        // 4, and slots 1 and 2 keep their default values.
        owner.term_count = std::max(owner.term_count, slot + 1);
    }
    // rows counts contracts; the detail counts every term row returned, including the ones
    // skipped.
    db_log_finish("read", "player_contracts", start, rows, tprint("terms=%", term_rows));
    return Read::success(std::move(contracts));
}

}  // namespace tamrik
