// Pathfinding over the loaded world map, on two levels: tiles inside one
// chunk (`a_star`, `a_star_multi_goal`) and whole chunks joined by portals
// (`find_chunk_path`), stitched into whole paths (`find_path`) and paths to
// something to work on (`find_interaction_path`).
//
// Path order: every path runs from the goal (first element) back to the start
// (last element), both included; a walker takes its next tile from the end.
//
// Walkable tile: its chunk is READY, its kind is GRASS and it holds no block
// or a WHEAT block (`is_traversable_for_pathfinding`). A search may start on
// any GRASS tile of a READY chunk, even one a block occupies.
//
// Arithmetic: step costs, g and f sums, heuristics and portal scores are f32
// (the build forbids contraction); `h` is `distance(world_tile, world_tile)`.
// Ties keep what was found first (strict comparisons everywhere), so the
// returned paths are fixed by the neighbour orders below.
//
// Limits: a tile search takes at most 1,025 tiles from its heap and warns
// when it stops there; the chunk search at most 4,097 chunks. A tile search
// never leaves the chunk its start lies in.
//
// Logging (topic Pathfinding): the step-limit warnings always; `find_path`
// and `choose_portal_segment` explain themselves in verbose-only lines,
// formatted only when the calling thread runs at VERBOSE or above.
//
// Ownership: every returned path, segment or list belongs to the caller.
// Search state lives in the calling thread's own scratch and is reset before
// the call returns; nothing outlives a call.
//
// Threads: no lock is taken. A search runs on its caller's thread and only
// reads the chunk table, chunk states, tiles, occupancy cells, the membership
// of block storages and each block's kind. The main thread writes those only
// outside the chunk-group step (generation workers write a chunk's tiles
// before it is READY), so searches may run on the chunk-group threads during
// the step, reading chunks of any group, and on the main thread outside it.
// The portal cache (`chunks_share_traversable_portal_cached`) is written on the
// main thread only; other threads read it and fall back to the plain test when
// an entry is missing or stale.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/world/chunk.h"
#include "game/navigation/path_heap.h"

namespace tamrik {

class Text_Builder;

// Most tiles a tile search takes from its heap before it gives up: the
// number of tiles in one chunk (the limit is tested before each extraction,
// so 1,025 are taken at most).
inline constexpr s64 TILE_SEARCH_STEP_LIMIT = CHUNK_TILE_COUNT;
// The same for the chunk search (4,097 chunks taken at most).
inline constexpr s64 CHUNK_SEARCH_STEP_LIMIT = TILEMAP_MAX_CHUNKS;
// Room for the goals a multi-goal search uses; further goals are dropped.
inline constexpr s64 MULTI_GOAL_CAPACITY = 8;
// Cost of moving from one chunk to an edge-adjacent one.
inline constexpr f32 CHUNK_STEP_COST = 1.0f;

using Path = std::vector<world_tile>;
using ChunkPath = std::vector<chunk_key>;

struct PathResult {
    Path path;
    bool ok = false;
};

struct GoalPathResult {
    Path path;
    world_tile reached;  // (0, 0) on failure
    bool ok = false;
};

struct ChunkPathResult {
    ChunkPath path;
    bool ok = false;
};

// One crossing between edge-adjacent chunks: exit is the edge tile of the
// chunk left, entry the facing edge tile of the chunk entered.
struct ChunkPortal {
    world_tile exit;
    world_tile entry;
};

struct PortalSegmentResult {
    Path segment;        // from the portal's exit back to the current tile
    world_tile entry;    // (0, 0) on failure
    bool ok = false;
};

// ---- traversability ----

// The chunk at key when it is loaded and READY, else null.
Chunk* get_generated_chunk_for_pathfinding(chunk_key key);
// Walkable: READY chunk, GRASS, no occupant or a WHEAT occupant.
bool is_traversable_generated_tile(world_tile tile);
// The same test, the entry point of behaviour nodes and creature updates.
bool is_traversable_for_pathfinding(world_tile tile);
// READY chunk and GRASS; the occupant is not looked at.
bool is_valid_pathfinding_origin(world_tile tile);

// ---- geometry ----

// Euclidean distance in tiles, f32.
f32 h(world_tile a, world_tile b);
world_tile world_tile_sub(world_tile a, world_tile b);
chunk_key chunk_key_add(chunk_key a, chunk_key b);
// Euclidean distance between chunk keys, in chunks, f32.
f32 chunk_path_h(chunk_key a, chunk_key b);

// ---- tile searches (inside one chunk) ----

// The path from end back to start, or an empty path and false. Fails silently
// for an invalid origin, an end that is not walkable, start and end in
// different chunks and an exhausted heap; warns at the step limit.
PathResult a_star(world_tile start, world_tile end);

// The smallest h(tile, goal); PATH_SCORE_MISSING for no goal.
f32 nearest_goal_distance(world_tile tile, std::span<const world_tile> goals);
// The path from the first goal taken from the heap back to start, that goal,
// and true. Only goals in start's chunk that are walkable take part, at most
// MULTI_GOAL_CAPACITY of them in list order.
GoalPathResult a_star_multi_goal(world_tile start, std::span<const world_tile> goals);

// ---- chunk routes ----

// The portals between two READY edge-adjacent chunks, along the shared edge
// in ascending row or column; empty otherwise.
std::vector<ChunkPortal> find_portals_between_chunks(chunk_key from, chunk_key to);
// Whether at least one such portal exists.
bool chunks_share_traversable_portal(chunk_key from, chunk_key to);
// The same answer, kept per chunk edge (see the portal cache below).
bool chunks_share_traversable_portal_cached(chunk_key from, chunk_key to);
// The chunks from end back to start through READY chunks joined by portals;
// the edge test goes through the portal cache.
ChunkPathResult find_chunk_path(chunk_key start, chunk_key end);
// The same search with the plain edge test (the cache's reference).
ChunkPathResult find_chunk_path_uncached(chunk_key start, chunk_key end);
// a == b: whether that chunk is READY; otherwise whether find_chunk_path
// succeeds. Never logs except through the chunk search's step limit.
bool generated_chunk_route_exists(chunk_key a, chunk_key b);

// ---- the portal cache ----
//
// One answer per shared edge, with the facts it was computed from (each
// chunk's record, serial and occupancy revision); an answer whose facts moved
// is never used. Entries are written on the main thread only (during a query
// there, or by `refresh_portal_cache`); a group thread that finds no fresh
// entry runs the plain test. Debug builds check every cached answer against
// the plain test.

// Recomputes the entries of the chunk's four edges (main thread, outside the
// chunk-group step). Optional: queries on the main thread fill entries too.
void refresh_portal_cache_around(chunk_key key);
// Drops every entry (main thread; with a world reset).
void reset_portal_cache();
// Entries held (tests and benchmarks).
s64 portal_cache_entry_count();

// ---- whole paths ----

// A path between any two tiles: one a_star inside one chunk, else a chunk
// route crossed through one portal per boundary, never backtracking.
PathResult find_path(world_tile start, world_tile end);
// The segment from current to the best-scoring portal exit of the edge
// (segment length plus h(entry, target); the earlier portal on ties).
PortalSegmentResult choose_portal_segment(world_tile current, chunk_key from_chunk, chunk_key to_chunk,
                                          world_tile target);
// Appends the segment in walking order (its last element first), leaving out
// a tile equal to the forward path's current last tile.
void append_path_segment_forward(Path& forward, const Path& segment);
// The tiles in reverse order, as a new array.
Path reverse_forward_path(const Path& forward);

// A path to target or, when it cannot be stood on or reached, to one of its
// neighbours (the four straight ones; the diagonals too when asked). A
// nonzero group id restricts target and neighbours to that chunk group.
GoalPathResult find_interaction_path(world_tile start, world_tile target, chunk_group_id group,
                                     bool include_diagonals);

// ---- log text ----

// A distance with at most two decimals, trailing zeros and a bare point
// dropped ("1.41", "3", "2.5").
struct TwoDecimals {
    f32 value = 0;
};
void append_text(Text_Builder& builder, TwoDecimals value);

// Tiles as "[(x, y), (x, y)]".
struct TileList {
    std::span<const world_tile> tiles;
};
void append_text(Text_Builder& builder, TileList value);

}  // namespace tamrik
