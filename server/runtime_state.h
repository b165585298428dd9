// The server's world-wide state record and the session counter that start-up,
// the frame loop and shutdown keep.
//
// Ownership: `server_state` is one process-wide record, initialised
// statically (its values exist before main runs). The tilemap it refers to is
// the world map's own (game/world/chunk.h, `world_tilemap()`); the server state only
// points at it.
//
// Threads: the timing fields, the world clock and its two time stamps are
// written by the main thread only, in the begin phase of a frame, while the
// chunk-group threads wait at their start barrier; group threads may read the
// clock during their run without a lock (nothing writes it then). The id
// counters are advanced by atomic fetch-and-add from any thread; start-up and
// the world reset set them with plain stores while no other thread allocates.
// `logged_in_player_count` is main-thread only.
#pragma once

#include <enet/enet.h>

#include <atomic>

#include "engine/types.h"
#include "game/object/id_counters.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world_clock.h"
#include "server/database/postgres_backend.h"

namespace tamrik {

// Length of one simulation step of the chunk groups: the float nearest 1/240 s.
constexpr f32 SERVER_FIXED_STEP_SECONDS = 1.0f / 240.0f;
// Replication runs once per this much clamped frame time.
constexpr f64 SERVER_REPLICATION_INTERVAL_SECONDS = 0.1;
// Seed of world generation; nothing changes it at run time.
constexpr s64 SERVER_WORLD_SEED = 1337;
// Every id counter hands out this id first.
constexpr u64 SERVER_FIRST_ID = 1;

struct ServerState {
    f32 fixed_step = SERVER_FIXED_STEP_SECONDS;
    // Real seconds since start: the sum of the measured (unclamped) frame
    // durations. Every periodic timer except replication runs on it.
    f64 server_time = 0.0;
    f64 time_scale = 1.0;
    // Clamped frame time gathered since the last replication pass.
    f64 replication_accumulator = 0.0;
    f64 replication_interval = SERVER_REPLICATION_INTERVAL_SECONDS;
    f64 raw_frame_dt = 0.0;  // the last frame as measured
    f64 frame_dt = 0.0;      // the same, clamped
    u64 frame_counter = 0;   // frames finished
    WorldClockSettings& world_clock = tamrik::world_clock();
    f64 last_world_clock_broadcast = 0.0;  // server_time of the last broadcast
    f64 last_world_clock_persist = 0.0;    // server_time of the last successful write
    // Each holds the next id to hand out. The object counters belong to the
    // world (game/object/id_counters.h), the account counters to the player
    // table (game/player.h); the server state refers to them.
    std::atomic<u64>& entity_id_counter = object_id_counters().entity;
    std::atomic<u64>& block_id_counter = object_id_counters().block;
    std::atomic<u64>& item_id_counter = object_id_counters().item;
    std::atomic<u64>& task_id_counter = object_id_counters().task;
    std::atomic<u64>& player_id_counter = tamrik::player_id_counter();
    std::atomic<u64>& subscription_id_counter = tamrik::subscription_id_counter();
    std::atomic<u64> craft_order_id_counter{SERVER_FIRST_ID};
    s64 live_craft_order_count = 0;
    Tilemap* tilemap = &world_tilemap();
    s64 world_seed = SERVER_WORLD_SEED;
    // The inbound packet queue, the chunk-subscription list, the pending
    // starter states and the pending starting-bundle markers join this record
    // with network intake, replication and login.
};

extern ServerState server_state;

// The client host (null when absent) and the main connection to the
// database (no connection until start-up connects and after shutdown). Both
// belong to the main thread.
extern ENetHost* server_host;
extern DbState server_db;

// Number of logged-in players; set by login and logout, zeroed with the
// connections (engine/lifetime.h).
extern s64 logged_in_player_count;
void reset_logged_in_player_count();

// Raises an id counter so that it hands out ids above stored_max (it never
// lowers one).
void server_raise_id_counter(std::atomic<u64>& counter, u64 stored_max);

// Raises the block, entity and item counters above the largest ids stored
// (those objects load with their chunks, not with the persistent state), the
// task and stockpile counters above every stored row (the load keeps rows it
// cannot use), and logs the next ids. Main thread, synchronous statements on server_db, while
// no other thread allocates ids.
DbOutcome server_raise_object_id_counters();

// Chunks held by the tilemap.
s64 server_tilemap_chunk_count();


}  // namespace tamrik
