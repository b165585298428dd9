/*
 * Writes a player's timetable to the database and keeps a single list of player ids whose write
 * must be made again. A direct write that fails, or finds the database out of service, puts the
 * player on the list. The flush retries each listed player through the same write and drops those
 * now written or gone. The list size is reported as a persistence backlog, and the list is cleared
 * on the connections lifetime reset.
 */
#include "server/adapters/persistence/timetable_persistence.h"

#include "engine/lifetime.h"

#include <algorithm>

#include "game/player.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/user_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// One list for the process, built on first use. Each id appears at most once, because every push
// goes through queue_player_timetable_persistence_retry.
std::vector<player_id>& timetable_retries() {
    static std::vector<player_id> retries;
    return retries;
}

// Without a connection a save has not happened: it fails and waits on the
// retry list like any failed write (a lost connection fails the write the
// same way).
bool database_in_service() { return db_in_service(server_db); }

// The backlog counts statements: each listed player stands for one pending timetable UPDATE.
s64 player_timetables_waiting() { return static_cast<s64>(timetable_retries().size()); }
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, player_timetables_waiting);

}  // namespace

// Validity is checked first, so an invalid timetable neither writes nor joins the list. With the
// connection out of service, no write is tried at all.
bool player_timetable_persist_authoritative(Player* player) {
    if (player == nullptr || !player_timetable_valid(&player->timetable)) return false;
    if (!database_in_service()) {
        queue_player_timetable_persistence_retry(player->id);
        return false;
    }
    const DbOutcome written = db_update_player_timetable(server_db, player->id, player->timetable);
    // When a retry from the flush fails again, the player is already listed, so the list is
    // unchanged.
    if (!written.ok) queue_player_timetable_persistence_retry(player->id);
    return written.ok;
}

void queue_player_timetable_persistence_retry(player_id id) {
    auto& retries = timetable_retries();
    // A linear search keeps out duplicates, and ids stay in the order of their first failure.
    if (std::find(retries.begin(), retries.end(), id) == retries.end()) retries.push_back(id);
}

void flush_player_timetable_persistence_retries() {
    auto& retries = timetable_retries();
    size_t i = 0;
    // i advances only when the entry stays, since erase shifts the next entry into slot i.
    // Example: with [A,B,C] and A written, A is erased and B is checked next, at index 0.
    while (i < retries.size()) {
        Player* player = get_player(retries[i]);
        if (player == nullptr || player_timetable_persist_authoritative(player)) {
            retries.erase(retries.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void reset_player_timetable_persistence_retries() { timetable_retries().clear(); }
// Runs among the connections lifetime resets, after those ordered at LIFETIME_ORDER_TABLES.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 1, reset_player_timetable_persistence_retries);

const std::vector<player_id>& player_timetable_persistence_retries() { return timetable_retries(); }

}  // namespace tamrik
