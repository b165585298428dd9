/*
 * Saves players' camera positions through the main connection and keeps a list of player ids whose
 * camera must be written again. player_camera_persist writes at once when it can and otherwise
 * lists the id. flush_player_camera_persistence_retries drains the list while a connection exists,
 * rewriting each camera from the Player record, so the latest position is always what goes out.
 * While the frame flush holds a camera under PersistKind::PLAYER_CAMERA, the ordinary paths only
 * list it again, and the flush's probes write it through write_held_player_camera. The backlog
 * counter reports listed ids, leaving out held ones.
 */
#include "server/adapters/persistence/camera_persistence.h"

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/player.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/retry_list.h"
#include "server/database/user_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// The list is a function-local static, so it exists on first use from any caller; the
// connection-lifetime reset below empties it.
RetryList<player_id>& retries() {
    static RetryList<player_id> instance;
    return instance;
}

void unlist(player_id id) { retries().remove(id); }

// True while the frame flush keeps this player's camera key apart; such a camera is written only
// by the flush's probes.
bool held_by_flush(player_id id) { return persistence_is_held(PersistKey{PersistKind::PLAYER_CAMERA, id.value}); }

void report_unknown(player_id id) {
    log_warning(LOG_TOPIC_DATABASE, "Camera position of player % was not written: no player holds it.", id);
}

// The player's latest position, from its record; a refusal lists it again.
void write_from_record(DbState& db, const Player& player) {
    if (!db_update_player_camera_position(db, player.id, player.saved_camera_pos).ok) {
        queue_player_camera_persistence_retry(player.id);
    }
}

// Every camera waiting on the list, apart from those the flush holds (it
// counts those itself).
s64 player_cameras_waiting() {
    s64 waiting = 0;
    // Held ids are skipped because the flush counts them in its own backlog; counting them here
    // would count them twice.
    for (player_id id : retries().ids()) waiting += held_by_flush(id) ? 0 : 1;
    return waiting;
}
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, player_cameras_waiting);

}  // namespace

bool player_camera_persist(player_id id, vec2 position) {
    // A player with no connection, or whose camera the flush holds, is listed and reports false
    // without sending anything.
    const bool known = get_player(id) != nullptr;
    if (known && (server_db.conn == nullptr || held_by_flush(id))) {
        queue_player_camera_persistence_retry(id);
        return false;
    }
    // This write carries the latest position: an earlier one still listed
    // has nothing left to add.
    if (known) unlist(id);
    const DbOutcome written = db_update_player_camera_position(server_db, id, position);
    if (!written.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to persist camera position for player %: %", id, written.error);
        // Only a known player is listed on failure: an id with no Player record has nothing to be
        // rewritten from later.
        if (known) queue_player_camera_persistence_retry(id);
        return false;
    }
    return true;
}

void queue_player_camera_persistence_retry(player_id id) {
    retries().add(id);
}

void flush_player_camera_persistence_retries() {
    // Without a connection the list is kept whole for a later frame.
    if (retries().empty() || server_db.conn == nullptr) return;
    for (const player_id id : retries().take()) {
        const Player* player = get_player(id);
        if (player == nullptr) {
            report_unknown(id);
        } else if (held_by_flush(id)) {
            // A held camera goes straight back on the list, so it waits for the probes and is not
            // sent in the frame batch.
            queue_player_camera_persistence_retry(id);
        } else {
            write_from_record(server_db, *player);
        }
    }
}

void write_held_player_camera(DbState& db, player_id id) {
    // Unlisting comes first, so a write that succeeds leaves the id off the list, and a refusal
    // inside write_from_record lists it again.
    unlist(id);
    const Player* player = get_player(id);
    if (player == nullptr) {
        report_unknown(id);
        return;
    }
    write_from_record(db, *player);
}

void reset_player_camera_persistence_retries() {
    retries().clear();
}
// Registered with the connection lifetime, ordered one step after LIFETIME_ORDER_TABLES.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 1, reset_player_camera_persistence_retries);

const std::vector<player_id>& player_camera_persistence_retries() { return retries().ids(); }

}  // namespace tamrik
