#include "server/runtime_state.h"

#include "engine/assert.h"
#include "game/chunk.h"

namespace tamrik {

// Only the address is taken, so the order of static initialisation between
// this file and the world map's does not matter.
Tilemap* server_world_tilemap() { return &world_tilemap(); }

ServerState server_state;

s64 logged_in_player_count = 0;

f64 current_game_seconds() { return server_state.world_clock.elapsed_game_seconds; }

void server_raise_id_counter(std::atomic<u64>& counter, u64 stored_max) {
    const u64 next = stored_max + 1;
    u64 current = counter.load(std::memory_order_relaxed);
    while (current < next && !counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
    }
}

u64 allocate_player_id() {
    const u64 id = server_state.player_id_counter.fetch_add(1, std::memory_order_relaxed);
    tamrik_assert(static_cast<s64>(id) > 0, "player id counter out of range: %", id);
    return id;
}

u64 allocate_subscription_id() {
    const u64 id = server_state.subscription_id_counter.fetch_add(1, std::memory_order_relaxed);
    tamrik_assert(static_cast<s64>(id) > 0, "subscription id counter out of range: %", id);
    return id;
}

void server_reset_object_id_counters() {
    server_state.entity_id_counter.store(SERVER_FIRST_ID, std::memory_order_relaxed);
    server_state.block_id_counter.store(SERVER_FIRST_ID, std::memory_order_relaxed);
    server_state.item_id_counter.store(SERVER_FIRST_ID, std::memory_order_relaxed);
    server_state.task_id_counter.store(SERVER_FIRST_ID, std::memory_order_relaxed);
}

void server_clear_tilemap() { reset_tilemap_chunks(); }

s64 server_tilemap_chunk_count() { return static_cast<s64>(server_state.tilemap->chunk_table.size()); }

}  // namespace tamrik
