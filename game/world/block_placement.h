// Blocks on tiles: the occupancy grid of a chunk, the placement tests, the
// insertion of a block into its chunk's storage and the block index, the spawn
// pipeline that turns a spawn request into a stored block with its build cost,
// and the entry through which world generation adds natural blocks.
//
// Grid encoding (Chunk.block_occupants): 0 free, BLOCK_OCCUPANT_WITHOUT_ID (-1)
// for a block whose id is 0, else the id of the block on the tile. The
// occupancy operations take an id of 0 as -1, both where they compare and
// where they write.
//
// A block of a kind whose step can change it (bush, tree, wheat, iron ore) is
// listed in its chunk's step lists as it is inserted (block_step_lists.h).
//
// Every refusal is a result (false, or a BlockSpawnResult with its error);
// nothing here logs, and no refusal leaves a partial block: storage, grid and
// index are as before. The one lasting effect of a failed spawn is the id it
// took from the counter.
//
// Threads: main thread for everything that writes the block index or the id
// counter (insert, spawn, clear). A generation worker may call
// add_generated_block_to_chunk and the occupancy reads on the one chunk it is
// generating (natural blocks carry id 0, so the index is never touched).
// Group threads only read the grid.
#pragma once

#include "engine/math.h"
#include "engine/types.h"
#include "game/world/chunk.h"
#include "game/object/object.h"

namespace tamrik {

// Logs per build-cost row of the kinds placed by players.
inline constexpr s32 BED_BUILD_COST_LOGS = 16;
inline constexpr s32 WALL_BUILD_COST_LOGS = 16;
inline constexpr s32 EXCHANGE_BUILD_COST_LOGS = 16;
inline constexpr s32 WORKSHOP_MILL_BUILD_COST_LOGS = 12;
inline constexpr s32 WORKSHOP_BAKERY_BUILD_COST_LOGS = 20;
inline constexpr s32 WORKSHOP_DEFAULT_BUILD_COST_LOGS = 16;

enum class BlockSpawnError : u8 {
    NONE = 0,
    INVALID_BLOCK_TYPE = 1,
    INVALID_ID = 2,
    MISSING_CHUNK = 3,
    CANNOT_PLACE = 4,
    STORAGE_INSERT_FAILED = 5,
};
void append_text(Text_Builder& builder, BlockSpawnError value);

struct BlockSpawnSpec {
    BLOCK_TYPE block_type = BLOCK_TYPE::NONE;
    block_id id;  // 0: take the next block id
    player_id owner_id;
    world_tile pos;
};

struct BlockSpawnResult {
    bool ok = false;
    block_id id;     // 0 on failure
    world_tile pos;  // (0, 0) on failure
    BlockSpawnError error = BlockSpawnError::NONE;
};

BlockSpawnResult block_spawn_success(block_id id, world_tile pos);
BlockSpawnResult block_spawn_failure(BlockSpawnError error);

// ---- occupancy ----

// local.y * 32 + local.x of pos in its own chunk; no chunk is consulted.
s64 block_occupancy_index(world_tile pos);
// The cell is not 0 (-1 counts as held); false for a null chunk or a tile outside it.
bool block_tile_is_occupied(const Chunk* chunk, world_tile pos);
// Takes a free tile for id; false when the tile is held or outside.
bool reserve_block_tile(Chunk* chunk, world_tile pos, block_id id);
// Hands a tile held by old_id to new_id; false when it holds anything else.
bool replace_block_tile_reservation(Chunk* chunk, world_tile pos, block_id old_id, block_id new_id);
// (release_block_tile and get_block_occupant_id live in game/world/chunk.h.)

// ---- placement tests ----

// Chunk given, pos in it, tile free; no readiness or terrain test.
bool can_place_block(const Chunk* chunk, world_tile pos);
// Chunk given and READY, pos in it, GRASS, tile free.
bool can_place_block_at(const Chunk* chunk, world_tile pos);
// The loaded chunk containing pos, then the test above.
bool can_place_block_at(world_tile pos);

// ---- storage and indices ----

// Stores a copy of the block in its chunk, with its tile and, for a non-zero
// id, its block-index entry. False (nothing changed) for a null chunk, a pos
// outside it, the all-ones id, an id already indexed anywhere, or a held tile.
bool insert_block_into_world_storage(Chunk* chunk, const Bed& block);
bool insert_block_into_world_storage(Chunk* chunk, const Bush& block);
bool insert_block_into_world_storage(Chunk* chunk, const Door& block);
bool insert_block_into_world_storage(Chunk* chunk, const Exchange& block);
bool insert_block_into_world_storage(Chunk* chunk, const Tree& block);
bool insert_block_into_world_storage(Chunk* chunk, const Wall& block);
bool insert_block_into_world_storage(Chunk* chunk, const Wheat& block);
bool insert_block_into_world_storage(Chunk* chunk, const Workshop& block);
bool insert_block_into_world_storage(Chunk* chunk, const IronOre& block);

// A natural block (id 0, owner 0, built) of the kind on a free tile of the
// chunk; false when the tile is held or outside. T is Bush, Tree or IronOre.
template <typename T>
bool add_generated_block_to_chunk(Chunk* chunk, world_tile pos);

// Re-keying a stored block: block_storage_set_id (generated/object_storage.h)
// gives it a new id in place and keeps the chunk storage's id index in step.
// It does not touch the grid or the block index: register_block_in_chunk does
// that.

// Drops the chunk's blocks from the block index and frees its whole grid; the
// records stay in chunk.blocks. Nothing for null.
void clear_chunk_block_world_indices(Chunk* chunk);

// ---- kinds ----

// Sets id, owner and tile and adds BUILDING.
void init_block(Block& block, block_id id, player_id owner_id, world_tile pos);
// The natural kinds' set-up: init_block, then BUILDING removed (a generated
// natural block exists already built).
void init(Bush& block, block_id id, player_id owner_id, world_tile pos);
void init(Tree& block, block_id id, player_id owner_id, world_tile pos);
void init(IronOre& block, block_id id, player_id owner_id, world_tile pos);

// Build costs: each writes row 0 only. The workshop's depends on its type,
// which must be set first.
void set_bed_needed_materials(Bed& block);
void set_wall_needed_materials(Wall& block);
void set_exchange_needed_materials(Exchange& block);
void set_wheat_needed_materials(Wheat& block);
void set_workshop_needed_materials(Workshop& block);

// ---- spawn pipeline; T is Bed, Exchange, Wall, Wheat or Workshop ----

template <typename T>
BlockSpawnSpec make_block_spawn_spec(player_id owner_id, world_tile pos, block_id id);
// The kind's defaults, then apply_block_spawn_spec.
template <typename T>
T create_block_from_spawn_spec(const BlockSpawnSpec& spec);
// init_block with the spec, block_type := the kind, the kind's build cost.
template <typename T>
void apply_block_spawn_spec(T& block, const BlockSpawnSpec& spec);
// Checks (chunk, id, tile) and inserts a made block.
template <typename T>
BlockSpawnResult attach_block_to_world(Chunk* chunk, const T& block);
// The whole pipeline for one spec. A given id is used as is and raises the
// counter past it; id 0 takes the next id. The kind check and the chunk
// lookup come first and take no id.
template <typename T>
BlockSpawnResult spawn_block_in_world_from_spec(const BlockSpawnSpec& spec);
template <typename T>
BlockSpawnResult spawn_block_in_world(player_id owner_id, world_tile pos);

BlockSpawnResult spawn_bed(player_id owner_id, world_tile pos);
BlockSpawnResult spawn_wall(player_id owner_id, world_tile pos);
BlockSpawnResult spawn_wheat(player_id owner_id, world_tile pos);
// Removes the block of the kind with the id from the chunk containing pos
// (destroyed ones included); false when there is none.
bool remove_bed_from_world(world_tile pos, block_id id);
bool remove_wall_from_world(world_tile pos, block_id id);
bool remove_wheat_from_world(world_tile pos, block_id id);

}  // namespace tamrik
