#include "server/adapters/world_clock_sync.h"

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/world_clock.h"
#include "server/adapters/login.h"
#include "generated/rpc_events.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/world_clock_records.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// A write of the row is owed: the last one did not land, or could not go out.
struct ClockWrite {
    bool owed = false;
};

ClockWrite& clock_write() {
    static ClockWrite instance;
    return instance;
}

bool database_connected() { return server_db.conn != nullptr; }

bool held_by_flush() { return persistence_is_held(PersistKey{PersistKind::WORLD_CLOCK, WORLD_CLOCK_ROW_ID}); }

void report_failure(std::string_view error) {
    log_error(LOG_TOPIC_DATABASE, "World-clock persistence failed: %", error);
}

// Sends the clock as it is now; a refusal is logged and leaves the write owed.
bool write_now(DbState& db) {
    clock_write().owed = false;
    const DbOutcome written = db_upsert_world_clock(db, server_state.world_clock.elapsed_game_seconds);
    if (written.ok) return true;
    clock_write().owed = true;
    report_failure(written.error);
    return false;
}

// A write handed back by its batch. Writes in flight together fail together:
// one line, and one write again, for all of them.
void on_write_failed(bool connection_lost) {
    ClockWrite& w = clock_write();
    if (w.owed) return;
    w.owed = true;
    report_failure(connection_lost ? "the connection was lost before its batch committed"
                                   : "its batch was rolled back");
}

void on_write_held(DbState& db) { (void)write_now(db); }

s64 world_clock_writes_waiting() { return clock_write().owed && !held_by_flush() ? 1 : 0; }
PERSISTENCE_BACKLOG_COUNTER(PersistenceBacklogUnit::STATEMENTS, world_clock_writes_waiting);

}  // namespace

void update_world_clock(f64 dt) {
    const WorldClockFrameActions due = world_clock_frame_step(
        &server_state.world_clock, dt, server_state.server_time, server_state.last_world_clock_broadcast,
        server_state.last_world_clock_persist, database_connected());
    if (due.broadcast) broadcast_world_clock_snapshot();
    const bool owed_and_possible = clock_write().owed && database_connected() && !held_by_flush();
    if (due.persist || owed_and_possible) (void)persist_world_clock();
}

void broadcast_world_clock_snapshot() {
    broadcast_rpc_world_clock_snapshot(server_state.world_clock.elapsed_game_seconds,
                                                     server_state.world_clock.rate);
    server_state.last_world_clock_broadcast = server_state.server_time;
}

bool persist_world_clock() {
    if (!database_connected() || held_by_flush()) {
        clock_write().owed = true;
        return false;
    }
    // A refusal leaves the time stamp, so the next frame tries again.
    if (!write_now(server_db)) return false;
    server_state.last_world_clock_persist = server_state.server_time;
    return true;
}

void install_world_clock_persistence() {
    PersistenceFlushHooks& hooks = persistence_flush_hooks();
    hooks.world_clock_write_failed = &on_write_failed;
    hooks.write_held_world_clock = &on_write_held;
}

void reset_world_clock_persistence() { clock_write() = ClockWrite{}; }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 1, reset_world_clock_persistence);

}  // namespace tamrik
