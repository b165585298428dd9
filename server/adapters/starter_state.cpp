#include "server/adapters/starter_state.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/player.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/exchange_commands.h"
#include "game/world/chunk.h"
#include "generated/rpc_events.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/player_sessions.h"
#include "server/database/pipeline.h"
#include "server/database/user_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

constexpr std::string_view STARTING_BUNDLE_READ_REASON = "starting-bundle read";

std::vector<PendingStarterState>& starter_states() {
    static std::vector<PendingStarterState> states;
    return states;
}

std::vector<PendingStartingBundleMarker>& markers() {
    static std::vector<PendingStartingBundleMarker> list;
    return list;
}

// Calls visit(x, y) for the points of the ring of radius r around (cx, cy),
// row by row (y ascending, then x ascending), until it returns true.
template <typename Visit>
bool walk_ring(s64 cx, s64 cy, s64 radius, Visit&& visit) {
    for (s64 y = cy - radius; y <= cy + radius; ++y) {
        // Inner rows hold only the two ends of the ring.
        const bool border_row = y == cy - radius || y == cy + radius;
        const s64 step = border_row ? 1 : 2 * radius;
        for (s64 x = cx - radius; x <= cx + radius; x += step) {
            if (visit(x, y)) return true;
        }
    }
    return false;
}

// The stored marker, read synchronously (under a barrier while the pipeline
// runs): the debug request that issues a bundle on the spot, which answers
// at once. Empty when a barrier failed: the barrier logged it.
struct MarkerRead {
    bool attempted = false;
    DbRead<bool> read = DbRead<bool>::failure("");
};

MarkerRead read_starting_bundle_marker(player_id id, std::string_view reason) {
    MarkerRead result;
    const bool pipeline = server_db.pipeline_active;
    if (pipeline && !db_sync_barrier_begin(server_db, reason)) return result;
    result.read = db_starting_bundle_issued(server_db, id);
    if (pipeline && !db_sync_barrier_end(server_db, reason)) return result;
    result.attempted = true;
    return result;
}

// The entry's stored marker. While the pipeline runs the read goes through
// it and the entry asks again each frame until the answer is there, so a
// database that does not answer holds this entry, never the frame; without
// the pipeline it is read at once.
enum class MarkerPoll : u8 { WAITING, FAILED, KNOWN };

struct MarkerAnswer {
    MarkerPoll poll = MarkerPoll::WAITING;
    bool issued = false;
    std::string error;
};

MarkerAnswer poll_stored_marker(PendingStarterState& entry) {
    MarkerAnswer answer;
    if (!server_db.pipeline_active) {
        const DbRead<bool> read = db_starting_bundle_issued(server_db, entry.player_id_);
        if (!read.ok()) return {MarkerPoll::FAILED, false, read.error()};
        return {MarkerPoll::KNOWN, read.value(), {}};
    }
    if (entry.marker_read == 0) {
        // A batch of its own: a failed read rolls back no write.
        if (!db_async_sync_frame(server_db)) return answer;
        entry.marker_read = db_send_starting_bundle_issued_read(server_db, entry.player_id_);
        // A refused send was logged; the entry asks again next frame.
        if (entry.marker_read == 0) return answer;
        (void)db_async_sync_frame(server_db);
        return answer;
    }
    PgResult rows;
    const DbReadState state = db_async_read_poll(server_db, entry.marker_read, &rows);
    if (state == DbReadState::PENDING) return answer;
    entry.marker_read = 0;
    if (state == DbReadState::FAILED) return {MarkerPoll::FAILED, false, "the read was refused or not answered"};
    const DbRead<bool> read = db_starting_bundle_issued_answer(rows.get());
    if (!read.ok()) return {MarkerPoll::FAILED, false, read.error()};
    return {MarkerPoll::KNOWN, read.value(), {}};
}

PendingStartingBundleMarker* find_marker(player_id id) {
    for (PendingStartingBundleMarker& marker : markers()) {
        if (marker.player == id) return &marker;
    }
    return nullptr;
}

void queue_marker(player_id id) {
    if (find_marker(id) == nullptr) markers().push_back(PendingStartingBundleMarker{id});
}

void report_marker_failure(PendingStartingBundleMarker& marker, std::string_view error) {
    if (marker.reported) return;
    marker.reported = true;
    log_warning(LOG_TOPIC_DATABASE, "Starting bundle issuance marker failed for player %: %", marker.player, error);
}

// Sends one marker. A queued one stays listed until its batch is answered;
// a synchronous success leaves the list at once (written set).
bool send_marker(DbState& db, PendingStartingBundleMarker& marker, bool& written) {
    const DbOutcome outcome = db_mark_starting_bundle_issued(db, marker.player);
    if (!outcome.ok) {
        report_marker_failure(marker, outcome.error);
        return false;
    }
    if (outcome.queued) {
        marker.in_flight = true;
        marker.batch_id = db.open_batch_id;
    } else {
        written = true;
    }
    return true;
}

bool marker_held(player_id id) {
    return persistence_is_held(PersistKey{PersistKind::STARTING_BUNDLE_MARKER, id.value});
}

// The bundle itself once the stored marker is known to be unset.
bool issue_starting_bundle_now(player_id id, world_tile tile) {
    if (!issue_authoritative_starting_bundle(id, tile)) {
        log_error(LOG_TOPIC_ITEMS, "Starting bundle in-memory commit failed for player % at %", id, tile);
        return false;
    }
    queue_marker(id);
    return true;
}

void on_marker_failed(u64 player, bool connection_lost) { starting_bundle_marker_write_failed(player_id{player}, connection_lost); }

void on_write_held_marker(DbState& db, u64 player) { write_held_starting_bundle_marker(db, player_id{player}); }

// Markers not written yet: pending, or in a batch not answered yet (one
// answered without handing the marker back committed it). Those the flush
// holds it counts itself.
s64 starting_bundle_markers_waiting() {
    s64 waiting = 0;
    for (const PendingStartingBundleMarker& marker : markers()) {
        if (marker.in_flight && db_async_batch_answered(server_db, marker.batch_id)) continue;
        if (marker_held(marker.player)) continue;
        waiting += 1;
    }
    return waiting;
}
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, starting_bundle_markers_waiting);

}  // namespace

// ---- pending starter states ----

void queue_starter_state_if_needed(player_id id, chunk_key home) {
    auto& states = starter_states();
    for (const PendingStarterState& state : states) {
        if (state.player_id_ == id) return;
    }
    states.push_back(PendingStarterState{.player_id_ = id, .home_chunk = home});
    (void)ensure_server_chunk_generation(home, id, true);
}

const std::vector<PendingStarterState>& pending_starter_states() { return starter_states(); }

void clear_pending_starter_states() {
    // Answers still to come are dropped when they come.
    for (const PendingStarterState& state : starter_states()) {
        if (state.marker_read != 0) db_async_read_forget(server_db, state.marker_read);
    }
    starter_states().clear();
}
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES + 3, clear_pending_starter_states);

void process_pending_starter_states() {
    auto& states = starter_states();
    std::size_t i = 0;
    while (i < states.size()) {
        if (!issue_starter_state_if_possible(states[i])) {
            i += 1;
            continue;
        }
        states[i] = states.back();
        states.pop_back();
    }
}

bool issue_starter_state_if_possible(PendingStarterState& entry) {
    const player_id id = entry.player_id_;
    // Issued in this run: its marker may still be on its way, and a read
    // now would answer "not issued".
    if (const Player* player = get_player(id); player != nullptr && player->starting_bundle_issued) return true;
    if (!entry.marker_known) {
        // While the connection is down the outage has its own lines; a read
        // now would fail with an error line every frame.
        if (db_connection_down(server_db)) return false;
        const MarkerAnswer marker = poll_stored_marker(entry);
        if (marker.poll == MarkerPoll::WAITING) return false;
        if (marker.poll == MarkerPoll::FAILED) {
            log_error(LOG_TOPIC_DATABASE, "Starter state check failed for player %: %", id, marker.error);
            return false;
        }
        entry.marker_known = true;
        entry.marker_issued = marker.issued;
    }
    if (entry.marker_issued) {
        if (Player* player = get_player(id)) player->starting_bundle_issued = true;
        return true;
    }
    if (!entry.elf_spawned) {
        const PlayerSpawnTile spawn = find_starter_spawn_tile_near_home(id, entry.home_chunk);
        if (!spawn.found) return false;
        const AuthoritativeGameCommandEntry command{
            id, make_spawn_entity_command(static_cast<u8>(ENTITY_TYPE::ELF), spawn.tile)};
        const AuthoritativeGameCommandResult result = execute_authoritative_game_command(command);
        if (!result.ok) {
            log_error(LOG_TOPIC_CONTENT, "Starter Elf spawn failed for player % at %: %", id, spawn.tile,
                      static_cast<s64>(result.error));
            return false;
        }
        entry.elf_spawned = true;
        entry.elf = entity_id{result.object_id};
        entry.elf_tile = spawn.tile;
    }
    // The marker read above answered "not issued" for this entry, and only
    // this process sets it.
    if (!issue_starting_bundle_now(id, entry.elf_tile)) return false;
    const vec2 centre = tile_to_world_center(entry.elf_tile);
    (void)save_player_camera_position(id, centre);
    if (ENetPeer* peer = server_player_session_peer(id)) send_rpc_camera_position_snapshot(peer, centre);
    return true;
}

// ---- spawn tile searches ----

PlayerSpawnTile find_starter_spawn_tile_near_home(player_id /*id*/, chunk_key home) {
    const PlayerSpawnTile at_home = find_traversable_tile_in_ready_chunk(home);
    if (at_home.found) return at_home;
    // The rings are for a home without a walkable tile, which only a READY
    // home can show: asking for them while it is generating would cost every
    // new player eight more chunks (and fill a bounded chunk table).
    if (!chunk_is_ready(get_chunk(home))) return PlayerSpawnTile{};
    for (s64 radius = 1; radius <= STARTER_CHUNK_RING_MAX_RADIUS; ++radius) {
        bool waiting = false;
        PlayerSpawnTile found;
        (void)walk_ring(home.x, home.y, radius, [&](s64 x, s64 y) {
            const chunk_key key{x, y};
            const Chunk* chunk = ensure_server_chunk_generation(key, player_id{}, false);
            if (!chunk_is_ready(chunk)) {
                waiting = true;
                return false;
            }
            found = find_traversable_tile_in_ready_chunk(key);
            return found.found;
        });
        if (found.found) return found;
        // Never widen past a ring still being generated.
        if (waiting) return PlayerSpawnTile{};
    }
    return PlayerSpawnTile{};
}

PlayerSpawnTile find_traversable_tile_in_ready_chunk(chunk_key key) {
    const Chunk* chunk = get_chunk(key);
    if (!chunk_is_ready(chunk)) return PlayerSpawnTile{};
    PlayerSpawnTile found;
    for (s64 radius = 0; radius <= STARTER_CHUNK_TILE_MAX_RADIUS && !found.found; ++radius) {
        (void)walk_ring(STARTER_CHUNK_CENTRE_LOCAL_TILE, STARTER_CHUNK_CENTRE_LOCAL_TILE, radius, [&](s64 x, s64 y) {
            if (x < 0 || y < 0 || x >= CHUNK_SIDE_TILES || y >= CHUNK_SIDE_TILES) return false;
            const local_tile local{x, y};
            if (!is_traversable(chunk, local)) return false;
            found = PlayerSpawnTile{chunk_tile_to_world_tile(key, local), true};
            return true;
        });
    }
    return found;
}

PlayerSpawnTile find_player_spawn_tile(player_id id) {
    const auto [home_x, home_y] =
        spiral_spawn_offset(static_cast<s64>(id.value % static_cast<u64>(SPIRAL_SPAWN_CELL_PERIOD)));
    PlayerSpawnTile found;
    for (s64 radius = 0; radius <= PLAYER_SPAWN_TILE_MAX_RADIUS && !found.found; ++radius) {
        (void)walk_ring(home_x, home_y, radius, [&](s64 x, s64 y) {
            const world_tile tile{x, y};
            if (!chunk_is_ready(get_chunk(tile)) || !is_traversable(tile)) return false;
            found = PlayerSpawnTile{tile, true};
            return true;
        });
    }
    if (found.found) return found;
    return PlayerSpawnTile{world_tile{home_x, home_y}, false};
}

// ---- the starting bundle and its marker ----

bool issue_starting_bundle_if_needed(player_id id, world_tile tile) {
    Player* player = get_player(id);
    if (player == nullptr) return false;
    if (player->starting_bundle_issued) return true;
    const MarkerRead marker = read_starting_bundle_marker(id, STARTING_BUNDLE_READ_REASON);
    if (!marker.attempted) return false;
    if (!marker.read.ok()) {
        log_error(LOG_TOPIC_DATABASE, "Starting bundle check failed for player %: %", id, marker.read.error());
        return false;
    }
    if (marker.read.value()) {
        player->starting_bundle_issued = true;
        return true;
    }
    return issue_starting_bundle_now(id, tile);
}

s64 flush_pending_starting_bundle_markers() {
    auto& list = markers();
    if (list.empty()) return 0;
    // An answered batch that did not hand the marker back committed it.
    std::erase_if(list, [](const PendingStartingBundleMarker& marker) {
        return marker.in_flight && db_async_batch_answered(server_db, marker.batch_id);
    });
    if (server_db.conn == nullptr) return 0;
    s64 sent = 0;
    bool any_written = false;
    for (PendingStartingBundleMarker& marker : list) {
        if (marker.in_flight || marker_held(marker.player)) continue;
        bool done = false;
        if (!send_marker(server_db, marker, done)) continue;
        sent += 1;
        if (done) {
            marker.in_flight = false;
            marker.batch_id = 0;
            marker.player = player_id{};
            any_written = true;
        }
    }
    // Written at once (pipeline off): the entry leaves, the others keep
    // their order.
    if (any_written) std::erase_if(list, [](const PendingStartingBundleMarker& m) { return m.player.value == 0; });
    return sent;
}

void clear_pending_starting_bundle_markers() { markers().clear(); }
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 3, clear_pending_starting_bundle_markers);

const std::vector<PendingStartingBundleMarker>& pending_starting_bundle_markers() { return markers(); }

void starting_bundle_marker_write_failed(player_id id, bool connection_lost) {
    queue_marker(id);
    PendingStartingBundleMarker* marker = find_marker(id);
    marker->in_flight = false;
    marker->batch_id = 0;
    report_marker_failure(*marker, connection_lost ? "the connection was lost before its batch committed"
                                                   : "its batch was rolled back");
}

void write_held_starting_bundle_marker(DbState& db, player_id id) {
    PendingStartingBundleMarker* marker = find_marker(id);
    if (marker == nullptr || marker->in_flight) return;
    bool done = false;
    if (send_marker(db, *marker, done) && done) {
        std::erase_if(markers(), [&](const PendingStartingBundleMarker& m) { return m.player == id; });
    }
}

void install_starter_state() {
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.starting_bundle_marker_failed = &on_marker_failed;
    hooks.write_held_starting_bundle_marker = &on_write_held_marker;
}

}  // namespace tamrik
