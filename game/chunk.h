// The loaded world's chunks: the `Chunk` record with its block storage and
// occupancy grid, the `Tilemap` that owns the chunks and the block index, and
// the chunk and block lookups that the object storages stand on.
//
// Ownership: the tilemap owns every chunk (held in a bucket array, so a chunk
// keeps its address while it exists) and the index tables. Pointers to a
// chunk stay valid until the tilemap's chunks are reset.
// Threads: the chunk table, the occupancy grids and the block index are
// written by the main thread only (a generation worker writes only the chunk
// it generates before it is entered in the table); the lookups may run on the
// chunk-group threads while the main thread waits at the group barrier.
#pragma once

#include <array>
#include <unordered_map>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// Tiles per chunk side and per chunk.
inline constexpr s64 CHUNK_SIDE_TILES = 32;
inline constexpr s64 CHUNK_TILE_COUNT = CHUNK_SIDE_TILES * CHUNK_SIDE_TILES;
// Most chunks the tilemap holds at once.
inline constexpr s64 TILEMAP_MAX_CHUNKS = 4096;
// Chunk records per bucket of the tilemap's chunk storage.
inline constexpr u32 CHUNK_STORAGE_BUCKET_SLOTS = 4;

// The occupancy cell of a block whose id is 0 (ids are unsigned; the cell
// holds the bit pattern of -1).
inline constexpr block_id BLOCK_OCCUPANT_WITHOUT_ID{~u64{0}};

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
    ChunkGroup* group = nullptr;
};

struct Tilemap {
    std::unordered_map<chunk_key, Chunk*> chunk_table;
    BucketArray<Chunk, CHUNK_STORAGE_BUCKET_SLOTS> chunk_storage;
    u64 next_generation_serial = 1;
    std::unordered_map<entity_id, chunk_group_id> entity_index;
    // The chunk whose block storage holds each block with a non-zero id.
    std::unordered_map<block_id, chunk_key> block_index;
};

// The world's tilemap.
Tilemap& world_tilemap();

// Destroys every chunk and empties the tables; every chunk pointer becomes invalid.
void reset_tilemap_chunks();

// Floor division of a tile coordinate by the chunk side.
chunk_key world_tile_to_chunk_key(world_tile tile);
// The chunk-local index (y * 32 + x) of a tile, whichever chunk holds it.
s64 chunk_local_index(world_tile tile);

// The chunk at key (or containing the tile), or null. No side effects; the
// generation state is not looked at.
Chunk* get_chunk(chunk_key key);
Chunk* get_chunk(world_tile tile);

// The existing chunk at key, or a new EMPTY chunk record; null when the map
// already holds TILEMAP_MAX_CHUNKS chunks.
Chunk* init_chunk(chunk_key key);

// Clears the tile's occupancy cell when it holds id (BLOCK_OCCUPANT_WITHOUT_ID
// for id 0). False, changing nothing, for a null chunk, a tile outside the
// chunk or a cell holding anything else.
bool release_block_tile(Chunk* chunk, world_tile pos, block_id id);

// The tile's occupancy cell; 0 for a null chunk or a tile outside it.
block_id get_block_occupant_id(Chunk* chunk, world_tile tile);

// Block lookups without a state filter (destroyed blocks included).
Block* get_block_from_pos_raw(world_tile tile);
Block* get_block_raw(block_id id);
Block* get_block_from_chunk_raw(world_tile tile, block_id id);

}  // namespace tamrik
