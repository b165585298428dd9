// The debug world reset (and what a failed one restores) and the elf spawn
// with its spawn-tile choice; and the check that every request fits the
// transport's limit.
#include "generated/rpc_dispatch.h"

#include <algorithm>

#include "engine/definitions.h"
#include "engine/logging.h"
#include "game/economy/order_books.h"
#include "game/economy/player_contracts.h"
#include "game/simulation/authoritative_commands.h"
#include "game/world/chunk.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/economy/economy_port.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/adapters/rpc/world_reset.h"
#include "server/adapters/starter_state.h"
#include "server/database/id_watermarks.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

constexpr s64 largest_fixed_rpc_argument_bytes() {
    s64 largest = 0;
    for (const s64 bytes : RPC_CLIENT_ARGUMENT_BYTES) largest = std::max(largest, bytes);
    return largest;
}
// Every other request fits in the largest one, so the transport's limit
// never refuses a request the protocol allows.
static_assert(SERVER_MAX_REQUEST_BYTES >= PACKET_TYPE_BYTES + RPC_ID_BYTES + largest_fixed_rpc_argument_bytes());
static_assert(SERVER_MAX_REQUEST_BYTES == PACKET_TYPE_BYTES + RPC_ID_BYTES +
                                              RPC_CLIENT_ARGUMENT_BYTES[static_cast<u16>(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT)] +
                                              PACKET_MAX_READ_COUNT * RPC_CONTRACT_TERM_WIRE_BYTES);

// The schema is rebuilt from nothing; the server's role owns the new one,
// and PUBLIC gets no right on it.
constexpr const char* DEBUG_WORLD_RESET_DDL[] = {"DROP SCHEMA public CASCADE", "CREATE SCHEMA public"};

// Steps 6 to 8: the persistent state, the economy and the application ids,
// from what the database holds; false at the first failure (logged).
bool load_stored_state(const RpcWorldResetServices& services) {
    if (!services.load_persistent_server_state(true)) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to reload fresh persistent state.");
        return false;
    }
    if (!server_load_economy_state()) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to initialize fresh economy state.");
        return false;
    }
    DbApplicationIdCounters counters;
    counters.next_player = &server_state.player_id_counter;
    counters.next_subscription = &server_state.subscription_id_counter;
    counters.next_ask_order = &ask_order_id_counter();
    counters.next_bid_order = &bid_order_id_counter();
    counters.next_transaction = &transaction_id_counter();
    counters.next_player_contract = &player_contract_id_counter();
    const DbOutcome ids = db_initialize_application_ids(server_db, counters);
    if (!ids.ok) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to initialize application IDs: %", ids.error);
        return false;
    }
    return true;
}

// Steps 3 to 9 of the reset; false at the first failure (logged).
bool rebuild_world_and_schema(const RpcWorldResetServices& services) {
    services.reset_world_state();
    for (const char* statement : DEBUG_WORLD_RESET_DDL) {
        if (!db_exec_ddl(server_db, statement)) return false;
    }
    const DbOutcome migrated = run_migrations(server_db);
    if (!migrated.ok) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: migration failed after schema reset: %", migrated.error);
        return false;
    }
    if (!load_stored_state(services)) return false;
    if (!start_server_chunk_generation(services.database_url)) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to restart chunk-generation database workers.");
        return false;
    }
    log_info(LOG_TOPIC_DATABASE, "debug_clear_world: reset complete.");
    return true;
}

// A reset that failed after the world was cleared left it empty and the
// generation workers stopped, and the next chunk request would stop the
// process. The world is loaded again from what the database holds now (all
// of it when the schema was not dropped), with the object id counters above
// its rows, and chunk generation runs again; workers that cannot connect run
// without connections, the stored rows then read on the main connection.
void recover_from_failed_reset(const RpcWorldResetServices& services) {
    log_warning(LOG_TOPIC_DATABASE,
                "debug_clear_world: reset failed; reloading the stored state and restarting chunk generation.");
    if (load_stored_state(services)) {
        const DbOutcome raised = server_raise_object_id_counters();
        if (!raised.ok) {
            log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to initialize application IDs: %", raised.error);
        }
    }
    if (start_server_chunk_generation(services.database_url)) return;
    log_error(LOG_TOPIC_DATABASE, "debug_clear_world: failed to restart chunk-generation database workers.");
    log_warning(LOG_TOPIC_DATABASE,
                "debug_clear_world: chunk generation runs without worker connections; stored rows are read on the "
                "main connection.");
    start_server_chunk_generation_without_database(true);
}

// A cursor tile an elf may spawn on: a ready chunk holds it, and it is
// traversable (tested only once the chunk test passed).
bool spawn_tile_usable(world_tile tile) { return chunk_is_ready(get_chunk(tile)) && is_traversable(tile); }

}  // namespace

RpcWorldResetServices& rpc_world_reset_services() {
    static RpcWorldResetServices services;
    return services;
}

// Wipes every player's world: only with the debug switch on.
void handle_rpc_debug_clear_world() {
    const Client_Context& client = server_thread_context().network_client;
    if (!debug_requests_enabled()) {
        if (peer_warning_allowed(client.peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Refused debug request % from player % (debug requests %).",
                        "DEBUG_CLEAR_WORLD", client.id, "disabled");
        }
        return;
    }
    log_info(LOG_TOPIC_DATABASE, "debug_clear_world: resetting world state and schema.");
    const RpcWorldResetServices& services = rpc_world_reset_services();
    if (services.reset_world_state == nullptr || services.load_persistent_server_state == nullptr) {
        log_error(LOG_TOPIC_DATABASE, "debug_clear_world: the world reset is not installed.");
        return;
    }
    const bool barrier = server_db.pipeline_active;
    if (barrier && !db_sync_barrier_begin(server_db, DEBUG_WORLD_RESET_BARRIER_REASON)) return;
    if (!rebuild_world_and_schema(services)) recover_from_failed_reset(services);
    if (barrier) (void)db_sync_barrier_end(server_db, DEBUG_WORLD_RESET_BARRIER_REASON);
}

void handle_rpc_spawn_elf(world_tile cursor) {
    const player_id id = server_thread_context().network_client.id;
    world_tile spawn = cursor;
    if (!spawn_tile_usable(cursor)) {
        const PlayerSpawnTile found = find_player_spawn_tile(id);
        if (!found.found) {
            // Not found, the search answers the player's home spiral cell.
            log_warning(LOG_TOPIC_CONTENT,
                        "[Server SpawnElf] cursor tile % invalid and no generated traversable spawn tile near % for "
                        "player %",
                        cursor, found.tile, id);
            return;
        }
        spawn = found.tile;
    }
    log_info("[Server SpawnElf] request: player=%, cursor=%, spawn=%, chunk=%, world_center=%", id, cursor, spawn,
             world_tile_to_chunk_key(spawn), tile_to_world_center(spawn));
    (void)enqueue_authoritative_game_command(id, make_spawn_entity_command(static_cast<u8>(ENTITY_TYPE::ELF), spawn));
    // Issued now, before the spawn executes; a spawn that later fails does
    // not take it back.
    (void)issue_starting_bundle_if_needed(id, spawn);
}

}  // namespace tamrik
