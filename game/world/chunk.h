// The loaded world's map: the `Chunk` record with its terrain, block storage
// and occupancy grid, the `Tilemap` that owns the chunks, the block and entity
// indices and the eight chunk groups, the coordinate conversions, the chunk,
// tile and block lookups and the block and entity id counters.
//
// Ownership: the tilemap (one per process, `world_tilemap()`) owns every chunk
// record (held in a bucket array, so a chunk keeps its address while it
// exists), the index tables and the groups. A `Chunk*` stays valid until that
// chunk is removed or the chunk storage is reset; a `ChunkGroup*` for the life
// of the process.
//
// Threads:
// - Geometry and hashing are pure: any thread.
// - The chunk table, the block and entity indices, the id counters and the
//   chunk fields owner_id, chunk_group, group and generation_state are written
//   by the main thread only.
// - The chunk-group threads call the lookups and the walkability test while
//   they run between the group barriers, when the main thread writes nothing.
// - A generation worker writes only the one chunk it generates, while that
//   chunk is GENERATING_TILES; the lookups that matter refuse such chunks.
// No lock is taken anywhere: the barrier schedule keeps the tables consistent.
#pragma once

#include <array>
#include <atomic>
#include <unordered_map>
#include <vector>

#include "engine/math.h"
#include "engine/threading.h"
#include "engine/types.h"
#include "game/item/item_records.h"
#include "game/world/block_step_lists.h"
#include "game/world/chunk_group.h"
#include "game/object/id_counters.h"
#include "game/object/object.h"
#include "generated/world_block_lookups.h"

namespace tamrik {

// Tiles per chunk side and per chunk at level 0.
inline constexpr s64 CHUNK_SIDE_TILES = 32;
inline constexpr s64 CHUNK_TILE_COUNT = CHUNK_SIDE_TILES * CHUNK_SIDE_TILES;
// World units per tile and per chunk side at level 0.
inline constexpr s64 TILE_WORLD_UNITS = 32;
inline constexpr s64 CHUNK_WORLD_UNITS = CHUNK_SIDE_TILES * TILE_WORLD_UNITS;
// Highest level of the geometry operations (tile 1024 units, chunk 1 tile).
inline constexpr s32 WORLD_MAX_LEVEL = 5;
// Most chunks the tilemap holds at once.
inline constexpr s64 TILEMAP_MAX_CHUNKS = 4096;
// Chunk records per bucket of the tilemap's chunk storage.
inline constexpr u32 CHUNK_STORAGE_BUCKET_SLOTS = 4;
// Group threads plus the main thread meet at each group barrier.
inline constexpr s32 CHUNK_GROUP_BARRIER_PARTICIPANTS = CHUNK_GROUP_COUNT + 1;

// The occupancy cell of a block whose id is 0 (ids are unsigned; the cell
// holds the bit pattern of -1). No block ever carries this id.
inline constexpr block_id BLOCK_OCCUPANT_WITHOUT_ID{~u64{0}};
// Bit 62 marks a world-generated block or entity id.
inline constexpr u64 GENERATED_OBJECT_ID_BIT = u64{1} << 62;

enum class TILE_TYPE : u8 {
    NONE = 0,
    WATER = 1,
    GRASS = 2,
};

enum class ChunkGenerationState : u8 {
    EMPTY = 0,
    GENERATING_TILES = 1,
    TILES_READY = 2,
    FINALIZING = 3,
    READY = 4,
};

void append_text(Text_Builder& builder, TILE_TYPE value);
void append_text(Text_Builder& builder, ChunkGenerationState value);

// A tile inside its chunk: both coordinates 0 to side - 1.
struct local_tile {
    s64 x = 0;
    s64 y = 0;
};
constexpr bool operator==(local_tile a, local_tile b) { return a.x == b.x && a.y == b.y; }
void append_text(Text_Builder& builder, local_tile value);

// A count that any thread may change and read (relaxed: it orders nothing);
// copied by value with its record.
struct LiveBlockCount {
    std::atomic<s64> value{0};
    LiveBlockCount() = default;
    LiveBlockCount(const LiveBlockCount& other) : value(other.value.load(std::memory_order_relaxed)) {}
    LiveBlockCount& operator=(const LiveBlockCount& other) {
        value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};

struct Chunk {
    chunk_key key;
    player_id owner_id;
    chunk_group_id chunk_group;
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles{};
    BlockStorage blocks;
    // Index y * 32 + x in chunk-local tiles: 0 free, BLOCK_OCCUPANT_WITHOUT_ID
    // for a block whose id is 0, else the id of the block on the tile.
    std::array<block_id, CHUNK_TILE_COUNT> block_occupants{};
    ChunkGenerationState generation_state = ChunkGenerationState::EMPTY;
    u64 generation_serial = 0;
    u64 terrain_revision = 0;
    // A process-wide unique number, renewed when the record is made and
    // whenever an occupancy cell on the chunk's border changes: the portal
    // cache keeps an answer only while the stamps of both chunks stay.
    u64 edge_stamp = 0;
    ChunkGroup* group = nullptr;
    // The blocks whose step may do something (game/world/block_step_lists.h).
    BlockStepLists step_lists;
    // Stored blocks without the DESTROYED bit: kept by every insertion and
    // removal (block_placement, the generated removal) and by
    // mark_block_destroyed, so a scan can skip a whole chunk by its count.
    LiveBlockCount live_blocks;
};

// Where a loaded chunk lives in the chunk storage.
struct ChunkLocator {
    Chunk* chunk = nullptr;
    BucketLocation where;
};

// Called for every chunk as it is torn down, before its blocks leave the
// indices: the exchange and workshop runtime state, the exchange adapter state
// and the chunk's waiter list belong to subsystems above the world map, which
// install this hook. Main thread.
using ChunkTeardownHook = void (*)(Chunk* chunk);

struct Tilemap {
    // Every loaded chunk by key (hashed with hash_chunk_key).
    std::unordered_map<chunk_key, ChunkLocator> chunk_table;
    BucketArray<Chunk, CHUNK_STORAGE_BUCKET_SLOTS> chunk_storage;
    // The serial the next chunk record receives; never 0.
    u64 next_generation_serial = 1;
    // The group whose entity storage holds each entity.
    std::unordered_map<entity_id, chunk_group_id> entity_index;
    // The chunk whose block storage holds each block with a non-zero id.
    std::unordered_map<block_id, chunk_key> block_index;
    // The pool and index of every pooled item stack; safe for concurrent use
    // (game/item/item_records.h).
    ItemLocatorIndex item_locator_index;
    // Slot i carries id i + 1; records never move.
    std::array<ChunkGroup, CHUNK_GROUP_COUNT> groups;
    // The groups in use, in activation order.
    std::vector<ChunkGroup*> active_groups;
    Barrier group_start_barrier;
    Barrier group_done_barrier;
    // True from init_tilemap until shutdown_chunk_groups: the group threads
    // wait at the start barrier and the main thread may run them.
    bool groups_running = false;
    ChunkTeardownHook chunk_teardown_hook = nullptr;
    // Most chunks init_chunk admits: TILEMAP_MAX_CHUNKS unless a lower limit
    // was set (set_tilemap_chunk_limit). Kept across world resets.
    s64 chunk_limit = TILEMAP_MAX_CHUNKS;

    // Slot i carries id i + 1 from the start; init_tilemap sets it again.
    Tilemap();
    Tilemap(const Tilemap&) = delete;
    Tilemap& operator=(const Tilemap&) = delete;
    // Stops group threads still running, so process exit never blocks on them.
    ~Tilemap();
};

// The world's tilemap.
Tilemap& world_tilemap();

// ---- geometry (pure; level 0 to WORLD_MAX_LEVEL, a higher level stops the process) ----

// World units per tile and tiles per chunk side at a level.
s64 level_tile_size(s32 level);
s64 level_chunk_side(s32 level);

world_tile world_to_tile(world_pos pos, s32 level = 0);
chunk_key world_tile_to_chunk_key(world_tile tile, s32 level = 0);
chunk_key world_to_chunk(world_pos pos);
// A result outside 0..side-1 stops the process.
local_tile world_tile_to_chunk_tile(world_tile tile, s32 level = 0);
// A local coordinate outside 0..31 stops the process.
world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s32 level = 0);
world_pos tile_to_world(world_tile tile, s32 level = 0);
world_pos tile_to_world_center(world_tile tile, s32 level = 0);
world_pos tile_to_world_bottom_middle(world_tile tile, s32 level = 0);
world_pos chunk_tile_to_world(chunk_key key, local_tile local, s32 level = 0);
world_pos chunk_key_world_origin(chunk_key key);
world_tile world_tile_add(world_tile a, world_tile b);
// Euclidean distance in tiles (differences in s64, sum of squares in f32,
// square root in f64).
f32 distance(world_tile a, world_tile b);
// The chunk-local index (y * 32 + x) of a tile in its own chunk.
s64 chunk_local_index(world_tile tile);
// chunk.tiles[local.y * 32 + local.x]; an index outside 0..1023 stops the process.
TILE_TYPE chunk_local_tile_type(const Chunk* chunk, local_tile local);
constexpr bool is_grass_tile(TILE_TYPE t) { return t == TILE_TYPE::GRASS; }
// Wheat is the only block an entity can walk through.
constexpr bool block_type_is_traversable(BLOCK_TYPE t) { return t == BLOCK_TYPE::WHEAT; }

// FNV-1a 64 over the 16 little-endian bytes (x then y), folded to 32 bits.
u32 hash_chunk_key(chunk_key key);
u32 hash_world_tile(world_tile tile);
u32 hash_local_tile(local_tile local);

// ---- the chunk table (main thread; lookups also on group threads during the run) ----

// Prepares the tilemap and starts the eight group threads (stopping any that
// still run first). Main thread, at start-up and after a world reset.
void init_tilemap(Tilemap& tilemap);

// The chunk at key (or containing the tile / position), or null. No side
// effects; the generation state is not looked at.
Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(world_tile tile);
Chunk* get_chunk(world_pos pos);
ChunkGroup* get_chunk_group(world_tile tile);
ChunkGroup* get_chunk_group(world_pos pos);

// The existing chunk at key, or a new EMPTY chunk record; null when the map
// already holds its limit of chunks (TILEMAP_MAX_CHUNKS unless lowered).
Chunk* init_chunk(chunk_key key);
// True when init_chunk(key) would not return null: the chunk exists or the
// table has room.
bool tilemap_chunk_admissible(chunk_key key);
// Lowers (or restores) the table's limit, clamped to 1..TILEMAP_MAX_CHUNKS;
// chunks already held stay. For tests that fill the table, and for small
// machines.
void set_tilemap_chunk_limit(s64 limit);
// Removes a loaded chunk that no generation step owns; false otherwise.
bool remove_chunk(chunk_key key);
// Releases what a chunk record holds; nothing for null.
void deinit_chunk_contents(Chunk* chunk);
// Tears down every chunk and empties the chunk table and storage; every
// chunk pointer becomes invalid. next_generation_serial keeps its value.
void reset_tilemap_chunk_storage();
// reset_tilemap_chunk_storage, then the index tables and the serial back to
// their initial values. For tests and tools that need a blank map; the groups
// are untouched.
void reset_tilemap_chunks();

bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial);
bool chunk_is_ready(const Chunk* chunk);
bool chunk_generation_in_progress(const Chunk* chunk);

// ---- tiles ----

// The tile's terrain; NONE, with an error line, when its chunk is not loaded.
TILE_TYPE get_tile(world_tile tile);
// Whether an entity may stand on the tile: a READY chunk, GRASS, and no block
// or a wheat block on it.
bool is_traversable(const Chunk* chunk, local_tile local);
bool is_traversable(world_tile tile);

// ---- blocks ----

// The tile's occupancy cell; 0 for a null chunk or a tile outside it.
block_id get_block_occupant_id(const Chunk* chunk, world_tile pos);
// Renews chunk.edge_stamp when pos lies on the chunk's border (any thread
// that may write the chunk's cells; the stamp source is atomic).
void note_block_occupancy_change(Chunk* chunk, world_tile pos);
// Renews chunk.edge_stamp whatever changed.
void renew_chunk_edge_stamp(Chunk* chunk);
// Clears the tile's cell when it holds id (BLOCK_OCCUPANT_WITHOUT_ID for id 0).
// False, changing nothing, for a null chunk, a tile outside the chunk or a
// cell holding anything else.
bool release_block_tile(Chunk* chunk, world_tile pos, block_id id);

// Block lookups. The _raw forms also return blocks flagged DESTROYED. The
// per-kind lookups (get_tree_from_pos, ...) and remove_block_from_world are
// generated from the block classes (generated/world_block_lookups.h, included
// above).
Block* get_block_from_chunk_raw(world_tile tile, block_id id);
Block* get_block_from_chunk(world_tile tile, block_id id);
Block* get_block_from_pos_raw(world_tile tile);
Block* get_block_from_pos(world_tile tile);
Block* get_block_raw(block_id id);
Block* get_block(block_id id);

// Live-block counts (Chunk::live_blocks). A block entered or left the chunk's
// storage (counted when it is not DESTROYED); any thread that may write the
// chunk's storage.
void note_block_entered_chunk(Chunk* chunk, const Block& block);
void note_block_left_chunk(Chunk* chunk, const Block& block);
// Sets DESTROYED on a stored block and, when it was live, takes it off its
// chunk's count (the chunk under its tile). Any thread that may write the
// block; true when the bit was newly set. Every writer of the DESTROYED bit of
// a stored block goes through here or note_block_destroyed_change.
bool mark_block_destroyed(Block& block);
// A stored block's state was overwritten (a copy of stored fields): adjusts
// the count when the DESTROYED bit changed.
void note_block_destroyed_change(Chunk* chunk, bool was_destroyed, bool is_destroyed);
s64 chunk_live_block_count(const Chunk* chunk);

// Makes the occupancy grid and the block index agree with a stored block that
// has just received its id. A disagreeing grid stops the process.
void register_block_in_chunk(block_id id, chunk_key key);
void register_block_in_chunk(block_id id, Chunk* chunk);

// The class name ("Bed", "Bush", ...) of each block kind; "" for any other value.
std::string_view block_type_name(BLOCK_TYPE t);

// ---- entities ----

void register_entity_in_group(entity_id id, const ChunkGroup* group);
// The chunk under the entity's position and the chunk at key are the same
// record (two absent chunks compare equal).
bool is_entity_in_chunk(const Entity* entity, chunk_key key);

// ---- block and entity ids (game/object/id_counters.h; generated ids never move a counter) ----

block_id next_block_id();
void remember_block_id(block_id id);
entity_id next_entity_id();
void remember_entity_id(entity_id id);

}  // namespace tamrik
