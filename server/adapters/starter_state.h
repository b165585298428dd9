// A player's start: one starter elf and one starting bundle near the centre
// of the player's home chunk, once per player across restarts.
//
// Every full login queues a pending starter state (player, home chunk); the
// integrate phase tries each entry once per frame until it completes. An
// entry reads the player's stored marker once (a failed read is tried again
// next frame; not tried while the main connection is down) and keeps the
// answer. While the pipeline runs the read goes through it and the entry
// looks for the answer in later frames, so a database that does not answer
// holds the entry, never the frame. A player whose in-memory flag is already
// set completes at once. Once a walkable tile is found near home, the elf is
// spawned there through the command dispatcher, once per entry: later
// attempts of the same entry retry only the bundle and the camera on the
// tile the entry kept.
//
// The stored marker (users.starting_bundle_issued) is not written on the
// spot: a bundle issued in memory puts its player on the pending markers,
// and the publish phase queues each marker into the frame batch right before
// the frame flush, which writes the bundle's stacks (marked dirty by the
// world-change consumers in the same frame): stacks and marker commit or
// roll back together. A marker stays pending until its batch is known to
// have committed; one handed back by a rolled-back or lost batch is queued
// again, and the player's in-memory flag keeps the bundle from being issued
// a second time meanwhile. A marker that keeps failing on its own is kept
// apart and retried by the frame flush's failure mode like any other write
// (PersistKind::STARTING_BUNDLE_MARKER). Markers not known to be written
// count into the persistence backlog (the shutdown's "not written" figure).
//
// Threads: main thread only (logins and the spawn-elf request in the command
// phase, the attempts in the integrate phase, the markers in the publish
// phase). Nothing here locks. References into the pending lists are valid
// until the next call that changes them.
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct DbState;

// The local tile a search inside one chunk starts from, and the rings of
// tiles it walks around it (radius 16 reaches every tile of the chunk).
inline constexpr s64 STARTER_CHUNK_CENTRE_LOCAL_TILE = 16;
inline constexpr s64 STARTER_CHUNK_TILE_MAX_RADIUS = 16;
// Rings of chunks around the home chunk searched for a spawn tile.
inline constexpr s64 STARTER_CHUNK_RING_MAX_RADIUS = 4;
// Rings of tiles searched around the player's home spiral cell.
inline constexpr s64 PLAYER_SPAWN_TILE_MAX_RADIUS = 32;

struct PlayerSpawnTile {
    world_tile tile{};
    bool found = false;
};

// ---- pending starter states ----

struct PendingStarterState {
    player_id player_id_{};
    chunk_key home_chunk{};
    // The stored marker, once read for this entry, and the read of it in
    // flight in the pipeline (its ticket; 0: none).
    bool marker_known = false;
    bool marker_issued = false;
    u64 marker_read = 0;
    // The starter elf this entry spawned, and its tile.
    bool elf_spawned = false;
    entity_id elf{};
    world_tile elf_tile{};
};

// Appends an entry for the player unless one exists (whatever its chunk),
// and asks for the home chunk's generation with the player as its waiter.
void queue_starter_state_if_needed(player_id id, chunk_key home);
const std::vector<PendingStarterState>& pending_starter_states();
void clear_pending_starter_states();

// Integrate phase: one attempt per entry; completed entries leave (the last
// entry moves into their place).
void process_pending_starter_states();
// One attempt of the entry; true when the entry is complete.
bool issue_starter_state_if_possible(PendingStarterState& entry);

// ---- spawn tile searches (READY chunks only) ----

// The home chunk, then, once the home is READY without a walkable tile, the
// rings of chunks of radius 1 to 4 around it, each walked row by row; every
// chunk of a ring is asked for (no waiter), and the search does not widen
// past a ring holding a chunk not ready yet. Not found: tile (0, 0).
PlayerSpawnTile find_starter_spawn_tile_near_home(player_id id, chunk_key home);
// The first walkable tile on the rings of radius 0 to 16 around local tile
// (16, 16) of a READY chunk, each ring row by row (y, then x ascending).
PlayerSpawnTile find_traversable_tile_in_ready_chunk(chunk_key key);
// The first traversable tile of a loaded, ready chunk on the rings of
// radius 0 to PLAYER_SPAWN_TILE_MAX_RADIUS around the player's home spiral
// cell (each ring row by row, y then x ascending); the home cell, not found,
// when there is none. Requests no chunk.
PlayerSpawnTile find_player_spawn_tile(player_id id);

// ---- the starting bundle and its marker ----

// Issues the player's starting bundle at the tile unless it was issued
// before (in memory, or by the stored marker, read under a barrier); false
// when the player is unknown, the read failed or the items could not be
// spawned. An issued bundle puts its player on the pending markers.
bool issue_starting_bundle_if_needed(player_id id, world_tile tile);

// Publish phase, right before the frame flush (and at shutdown): queues the
// marker of every pending player not yet in flight and not held by the
// flush's failure mode into the open batch (run at once when the pipeline is
// off), and drops the markers whose batch committed. The number of markers
// sent (queued or written).
s64 flush_pending_starting_bundle_markers();
void clear_pending_starting_bundle_markers();

// A marker write that did not reach the database comes back here (from the
// persistence routing): it is queued again by the next flush. The warning
// line is written on the first failure of a marker only.
void starting_bundle_marker_write_failed(player_id id, bool connection_lost);
// The frame flush's write of one held marker into its probe batch.
void write_held_starting_bundle_marker(DbState& db, player_id id);

struct PendingStartingBundleMarker {
    player_id player{};
    // Queued into this batch; its outcome is not known yet.
    bool in_flight = false;
    u64 batch_id = 0;
    // Its warning line is written.
    bool reported = false;
};
const std::vector<PendingStartingBundleMarker>& pending_starting_bundle_markers();

// Installs the marker's routes into the frame flush. Called by init.
void install_starter_state();

}  // namespace tamrik
