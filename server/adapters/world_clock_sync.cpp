#include "server/adapters/world_clock_sync.h"

#include "engine/definitions.h"
#include "game/world_clock.h"
#include "server/adapters/login.h"
#include "generated/rpc_events.h"
#include "server/database/world_clock_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

bool database_connected() { return server_db.conn != nullptr; }

}  // namespace

void update_world_clock(f64 dt) {
    const WorldClockFrameActions due = world_clock_frame_step(
        &server_state.world_clock, dt, server_state.server_time, server_state.last_world_clock_broadcast,
        server_state.last_world_clock_persist, database_connected());
    if (due.broadcast) broadcast_world_clock_snapshot();
    if (due.persist) (void)persist_world_clock();
}

void broadcast_world_clock_snapshot() {
    broadcast_rpc_world_clock_snapshot(server_state.world_clock.elapsed_game_seconds,
                                                     server_state.world_clock.rate);
    server_state.last_world_clock_broadcast = server_state.server_time;
}

bool persist_world_clock() {
    if (!database_connected()) return false;
    DbOutcome written = db_upsert_world_clock(server_db, server_state.world_clock.elapsed_game_seconds);
    if (!written.ok) {
        // The time stamp stays, so the next frame tries again.
        log_error(LOG_TOPIC_DATABASE, "World-clock persistence failed: %", written.error);
        return false;
    }
    server_state.last_world_clock_persist = server_state.server_time;
    return true;
}

}  // namespace tamrik
