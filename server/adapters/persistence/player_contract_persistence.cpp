/*
 * Saves player contracts to the database and keeps a list of the contracts whose write is still
 * owed. write_contract is the one writer used by the per-change persist, the retry flush and the
 * frame flush's held write; it queues any contract it could not write. The list is a
 * function-local RetryList that the backlog counter reads and the connections reset clears. Before
 * any write, the flush's hold is checked by building a PersistKey from the contract id.
 */
#include "server/adapters/persistence/player_contract_persistence.h"

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/economy/player_contracts.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/retry_list.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/player_contract_records.h"

namespace tamrik {

namespace {

// Built on first call, so the backlog counter, the lifetime reset and every writer share one list,
// whichever of them runs first.
RetryList<player_contract_id>& retries() {
    static RetryList<player_contract_id> instance;
    return instance;
}

// Called just before each upsert, so a contract being written leaves the list; a refused upsert
// then lists it again, at the back.
void unlist(player_contract_id id) { retries().remove(id); }

bool held_by_flush(player_contract_id id) {
    return persistence_is_held(PersistKey{PersistKind::PLAYER_CONTRACT, id.value});
}

// WRITTEN means the upserts went out. WAITING means the flush holds the contract, or the contract
// it supersedes, and it was queued. REFUSED means an upsert failed and it was queued.
enum class ContractWrite : u8 { WRITTEN, WAITING, REFUSED };

struct ContractWriteOutcome {
    ContractWrite state = ContractWrite::WRITTEN;
    std::string error;
};

// Writes one contract whole, the contract it supersedes first when it is
// ACTIVE. With respect_hold, a contract the flush holds (or whose
// superseded contract it holds) is not written but waits on the list.
ContractWriteOutcome write_contract(DbState& db, PlayerContract& contract, bool respect_hold) {
    if (respect_hold && held_by_flush(contract.id)) {
        queue_player_contract_persistence_retry(contract.id);
        return {ContractWrite::WAITING, {}};
    }
    // Example: contract 7 is ACTIVE and supersedes 5. If 5 is in the table, 5 is upserted first;
    // if that fails, 5 and then 7 are queued and 7 is not sent. If 5 is not in the table, only 7
    // is written.
    if (contract.status == CONTRACT_STATUS::ACTIVE && contract.supersedes_contract_id.value != 0) {
        if (PlayerContract* superseded = get_player_contract(contract.supersedes_contract_id)) {
            if (respect_hold && held_by_flush(superseded->id)) {
                queue_player_contract_persistence_retry(superseded->id);
                queue_player_contract_persistence_retry(contract.id);
                return {ContractWrite::WAITING, {}};
            }
            unlist(superseded->id);
            DbOutcome first = db_upsert_player_contract(db, superseded);
            if (!first.ok) {
                queue_player_contract_persistence_retry(superseded->id);
                queue_player_contract_persistence_retry(contract.id);
                return {ContractWrite::REFUSED, std::move(first.error)};
            }
        }
    }
    unlist(contract.id);
    DbOutcome written = db_upsert_player_contract(db, &contract);
    if (!written.ok) {
        queue_player_contract_persistence_retry(contract.id);
        return {ContractWrite::REFUSED, std::move(written.error)};
    }
    return {};
}

// Null when nothing is bound or the bound state has no connection; persist then queues the
// contract, and the flush leaves the list as it is.
DbState* connected_db() {
    DbState* db = persistence_bound_db();
    return db != nullptr && db->conn != nullptr ? db : nullptr;
}

// Every contract waiting on the list, apart from those the flush holds (it
// counts those itself).
s64 player_contracts_waiting() {
    s64 waiting = 0;
    // Held ids add 0 here, so they are not counted twice in the backlog.
    for (player_contract_id id : retries().ids()) waiting += held_by_flush(id) ? 0 : 1;
    return waiting;
}
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::OBJECTS, player_contracts_waiting);

}  // namespace

bool player_contract_persist(PlayerContract* contract) {
    if (contract == nullptr) return false;
    DbState* db = connected_db();
    if (db == nullptr) {
        // Nothing can be sent: it waits for the connection on the list.
        queue_player_contract_persistence_retry(contract->id);
        return false;
    }
    // The hold is respected, so a held contract returns WAITING, and persist returns false without
    // logging.
    ContractWriteOutcome outcome = write_contract(*db, *contract, true);
    if (outcome.state == ContractWrite::REFUSED) {
        log_error(LOG_TOPIC_DATABASE, "Player contract persistence failed id=%: %", contract->id, outcome.error);
        return false;
    }
    return outcome.state == ContractWrite::WRITTEN;
}

void queue_player_contract_persistence_retry(player_contract_id id) {
    retries().add(id);
}

void flush_player_contract_persistence_retries() {
    // Returns before asking for a connection when nothing is owed.
    if (retries().empty()) return;
    DbState* db = connected_db();
    if (db == nullptr) return;
    // take() moves the ids into a working buffer and empties the list. Ids that write_contract
    // queues during this loop go into the fresh list and wait for the next flush; they do not
    // lengthen this pass.
    for (const player_contract_id id : retries().take()) {
        PlayerContract* contract = get_player_contract(id);
        // The id was already removed from the list by take(), so a contract gone from the table is
        // simply dropped.
        if (contract == nullptr) continue;
        // A superseded contract written ahead of an earlier entry may come
        // again here; writing it twice is harmless.
        (void)write_contract(*db, *contract, true);
    }
}

void reset_player_contract_persistence_retries() {
    retries().clear();
}
// Cleared on the CONNECTIONS lifetime reset, ordered one step after LIFETIME_ORDER_TABLES.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 1, reset_player_contract_persistence_retries);

const std::vector<player_contract_id>& player_contract_persistence_retries() { return retries().ids(); }

// The hold is ignored here because this is the flush's own write of the held contract; an id
// missing from the table is taken off the list.
void write_held_player_contract(DbState& db, player_contract_id id) {
    PlayerContract* contract = get_player_contract(id);
    if (contract == nullptr) {
        unlist(id);
        return;
    }
    (void)write_contract(db, *contract, false);
}

bool load_player_contracts(DbState& db) {
    const DbRead<std::vector<PlayerContract>> read = db_read_player_contracts(db);
    if (!read.ok()) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load player contracts from the database: %", read.error());
        return false;
    }
    log_info("Loaded % player contract records from the database.", read->size());
    for (const PlayerContract& contract : read.value()) {
        // The id counter is raised only for a row the table accepted.
        if (store_player_contract(contract) != nullptr) remember_player_contract_id(contract.id);
    }
    return true;
}

}  // namespace tamrik
