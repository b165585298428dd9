/*
 * Keeps the world's chunk table and the block state shared across chunks. Tile geometry converts
 * between world positions, world tiles, chunk keys and chunk-local tiles using floor division, so
 * negative coordinates fall into the chunk with the lower key. init_chunk and remove_chunk add and
 * drop chunks in a bucket storage, with a key table holding locators into it. Teardown clears a
 * chunk's block-index entries, storage, step lists and live count. Block lookups go either through
 * the global block index (id to chunk key) or through a chunk's occupancy grid, and
 * register_block_in_chunk keeps the two in agreement.
 */
#include "game/world/chunk.h"

#include <algorithm>
#include <cmath>

#include "engine/lifetime.h"
#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/world/block_placement.h"
#include "game/world/home_claims.h"

namespace tamrik {

namespace {
// The one tilemap behind world_tilemap(); every lookup here reads its chunk_table and block_index.
Tilemap the_tilemap;
// Source of Chunk.edge_stamp; never reset, so a stamp is never seen twice.
std::atomic<u64> the_edge_stamp_source{0};

constexpr std::size_t cell_index(s64 index) { return static_cast<std::size_t>(index); }

// Levels run from 0 to WORLD_MAX_LEVEL; each geometry call asserts this before shifting by the
// level.
void check_level(s32 level) {
    tamrik_assert(level >= 0 && level <= WORLD_MAX_LEVEL, "geometry level % out of range", level);
}

// Floor division for a positive divisor: t >= 0 gives t / d, t < 0 gives
// (t + 1) / d - 1 with truncating division.
constexpr s64 floor_div(s64 t, s64 d) { return t >= 0 ? t / d : (t + 1) / d - 1; }

constexpr u64 FNV_OFFSET_BASIS = 0xCBF29CE484222325ull;
constexpr u64 FNV_PRIME = 0x100000001B3ull;

// Mixes the eight bytes of x, low byte first, then those of y, with FNV-1a steps (xor a byte, then
// multiply). It folds the 64-bit result to 32 bits by xor-ing the high half into the low half.
u32 hash_pair(s64 x, s64 y) {
    u64 h = FNV_OFFSET_BASIS;
    for (u64 part : {static_cast<u64>(x), static_cast<u64>(y)}) {
        for (int byte = 0; byte < 8; ++byte) h = (h ^ ((part >> (8 * byte)) & 0xFF)) * FNV_PRIME;
    }
    return static_cast<u32>((h >> 32) ^ h);
}

bool is_generated_id(u64 id) { return (id & GENERATED_OBJECT_ID_BIT) != 0; }

// remember_object_id is given only ids without GENERATED_OBJECT_ID_BIT, so a generated id never
// moves a counter.
void remember_id(std::atomic<u64>& counter, u64 id) {
    if (!is_generated_id(id)) remember_object_id(counter, id);
}

// The non-raw lookups filter through this: a block flagged DESTROYED reads as null, just as a
// missing one does.
Block* drop_destroyed(Block* block) { return block && has_flag(block->state, BLOCK_STATE::DESTROYED) ? nullptr : block; }
}  // namespace

void append_text(Text_Builder& builder, TILE_TYPE value) {
    switch (value) {
        case TILE_TYPE::NONE: builder.append("NONE"); return;
        case TILE_TYPE::WATER: builder.append("WATER"); return;
        case TILE_TYPE::GRASS: builder.append("GRASS"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

void append_text(Text_Builder& builder, ChunkGenerationState value) {
    switch (value) {
        case ChunkGenerationState::EMPTY: builder.append("EMPTY"); return;
        case ChunkGenerationState::GENERATING_TILES: builder.append("GENERATING_TILES"); return;
        case ChunkGenerationState::TILES_READY: builder.append("TILES_READY"); return;
        case ChunkGenerationState::FINALIZING: builder.append("FINALIZING"); return;
        case ChunkGenerationState::READY: builder.append("READY"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

void append_text(Text_Builder& builder, local_tile value) { append_text(builder, vec2l{value.x, value.y}); }

Tilemap::Tilemap() {
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i].id = chunk_group_id{static_cast<u64>(i + 1)};
}

Tilemap::~Tilemap() {
    if (groups_running) shutdown_chunk_groups();
}

Tilemap& world_tilemap() { return the_tilemap; }

// ---- geometry ----

s64 level_tile_size(s32 level) {
    // Each level doubles the tile size while level_chunk_side halves the tiles per side, so a
    // chunk covers the same world extent at every level; with a 32-tile side, level 1 gives 16
    // tiles, each twice as wide.
    check_level(level);
    return TILE_WORLD_UNITS << level;
}

s64 level_chunk_side(s32 level) {
    check_level(level);
    return CHUNK_SIDE_TILES >> level;
}

// Uses floor rather than truncation, so a point at x = -0.5 tile widths lands in tile -1, not tile
// 0.
world_tile world_to_tile(world_pos pos, s32 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    return world_tile{static_cast<s64>(std::floor(pos.x / size)), static_cast<s64>(std::floor(pos.y / size))};
}

// floor_div makes tiles -1 down to -side belong to chunk -1 rather than chunk 0. Example with side
// 32: tile -1 gives key -1, and tile -33 gives key -2.
chunk_key world_tile_to_chunk_key(world_tile tile, s32 level) {
    const s64 side = level_chunk_side(level);
    return chunk_key{floor_div(tile.x, side), floor_div(tile.y, side)};
}

chunk_key world_to_chunk(world_pos pos) { return world_tile_to_chunk_key(world_to_tile(pos)); }

// The local tile is the offset from the chunk's first tile and lies in [0, side). Example with
// side 32: tile (-1, 5) has key (-1, 0) and local (31, 5).
local_tile world_tile_to_chunk_tile(world_tile tile, s32 level) {
    const s64 side = level_chunk_side(level);
    const chunk_key key = world_tile_to_chunk_key(tile, level);
    const local_tile local{tile.x - side * key.x, tile.y - side * key.y};
    tamrik_assert(local.x >= 0 && local.x < side && local.y >= 0 && local.y < side,
                  "local tile % of tile % out of range", local, tile);
    return local;
}

world_tile chunk_tile_to_world_tile(chunk_key key, local_tile local, s32 level) {
    const s64 side = level_chunk_side(level);
    tamrik_assert(local.x >= 0 && local.x < CHUNK_SIDE_TILES && local.y >= 0 && local.y < CHUNK_SIDE_TILES,
                  "local tile % out of range", local);
    return world_tile{key.x * side + local.x, key.y * side + local.y};
}

world_pos tile_to_world(world_tile tile, s32 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    return world_pos{static_cast<f32>(tile.x) * size, static_cast<f32>(tile.y) * size};
}

world_pos tile_to_world_center(world_tile tile, s32 level) {
    const f32 half = static_cast<f32>(level_tile_size(level)) / 2.0f;
    const world_pos corner = tile_to_world(tile, level);
    return world_pos{corner.x + half, corner.y + half};
}

world_pos tile_to_world_bottom_middle(world_tile tile, s32 level) {
    const f32 half = static_cast<f32>(level_tile_size(level)) / 2.0f;
    const world_pos center = tile_to_world_center(tile, level);
    return world_pos{center.x, center.y + half};
}

world_pos chunk_tile_to_world(chunk_key key, local_tile local, s32 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    const f32 side = static_cast<f32>(level_chunk_side(level));
    return world_pos{(static_cast<f32>(key.x) * side + static_cast<f32>(local.x)) * size,
                     (static_cast<f32>(key.y) * side + static_cast<f32>(local.y)) * size};
}

world_pos chunk_key_world_origin(chunk_key key) {
    return world_pos{static_cast<f32>(key.x * CHUNK_WORLD_UNITS), static_cast<f32>(key.y * CHUNK_WORLD_UNITS)};
}

world_tile world_tile_add(world_tile a, world_tile b) { return world_tile{a.x + b.x, a.y + b.y}; }

f32 distance(world_tile a, world_tile b) {
    const f32 dx = static_cast<f32>(b.x - a.x);
    const f32 dy = static_cast<f32>(b.y - a.y);
    const f32 sum = dx * dx + dy * dy;
    return static_cast<f32>(std::sqrt(static_cast<f64>(sum)));
}

// Row-major cell index within the tile's own chunk: with a 32-tile side, local (31, 5) gives 5 *
// 32 + 31 = 191.
s64 chunk_local_index(world_tile tile) {
    const local_tile local = world_tile_to_chunk_tile(tile);
    return local.y * CHUNK_SIDE_TILES + local.x;
}

TILE_TYPE chunk_local_tile_type(const Chunk* chunk, local_tile local) {
    const s64 index = local.y * CHUNK_SIDE_TILES + local.x;
    tamrik_assert(index >= 0 && index < CHUNK_TILE_COUNT, "tile index % out of range", index);
    return chunk->tiles[cell_index(index)];
}

u32 hash_chunk_key(chunk_key key) { return hash_pair(key.x, key.y); }
u32 hash_world_tile(world_tile tile) { return hash_pair(tile.x, tile.y); }
u32 hash_local_tile(local_tile local) { return hash_pair(local.x, local.y); }

// ---- the chunk table ----

void init_tilemap(Tilemap& tilemap) {
    if (tilemap.groups_running) shutdown_chunk_groups();
    tilemap.next_generation_serial = 1;
    init_barrier(tilemap.group_start_barrier, CHUNK_GROUP_BARRIER_PARTICIPANTS);
    init_barrier(tilemap.group_done_barrier, CHUNK_GROUP_BARRIER_PARTICIPANTS);
    for (s32 i = 0; i < CHUNK_GROUP_COUNT; ++i) {
        ChunkGroup& group = tilemap.groups[static_cast<std::size_t>(i)];
        group.id = chunk_group_id{static_cast<u64>(i + 1)};
        init_chunk_group(group);
    }
    tilemap.groups_running = true;
}

// Null for a key not in the table; the locator's chunk pointer points into chunk_storage.
Chunk* get_chunk(chunk_key key) {
    const auto& table = world_tilemap().chunk_table;
    auto found = table.find(key);
    return found == table.end() ? nullptr : found->second.chunk;
}

Chunk* get_chunk(world_tile tile) { return get_chunk(world_tile_to_chunk_key(tile)); }
Chunk* get_chunk(world_pos pos) { return get_chunk(world_to_tile(pos)); }

ChunkGroup* get_chunk_group(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? chunk->group : nullptr;
}

ChunkGroup* get_chunk_group(world_pos pos) {
    Chunk* chunk = get_chunk(pos);
    return chunk ? chunk->group : nullptr;
}

// An existing chunk is returned as is, so two calls for the same key give the same chunk. A new
// chunk is refused (null) once the table holds chunk_limit chunks. Each new chunk takes the next
// generation serial, which skips 0 on wrap, so chunk_generation_matches can tell a recreated chunk
// from the one it replaced.
Chunk* init_chunk(chunk_key key) {
    if (Chunk* existing = get_chunk(key)) return existing;
    Tilemap& map = world_tilemap();
    if (static_cast<s64>(map.chunk_table.size()) >= map.chunk_limit) return nullptr;
    ChunkLocator locator;
    locator.chunk = map.chunk_storage.add(Chunk{}, &locator.where);
    Chunk* chunk = locator.chunk;
    chunk->key = key;
    chunk->owner_id = player_id{};
    chunk->generation_serial = map.next_generation_serial;
    chunk->terrain_revision = 1;
    renew_chunk_edge_stamp(chunk);
    map.next_generation_serial += 1;
    if (map.next_generation_serial == 0) map.next_generation_serial = 1;
    apply_chunk_claim_owner(chunk);
    map.chunk_table.emplace(key, locator);
    return chunk;
}

// True for a key that is already loaded, even at the limit, since loading it again adds nothing.
bool tilemap_chunk_admissible(chunk_key key) {
    const Tilemap& map = world_tilemap();
    return map.chunk_table.contains(key) || static_cast<s64>(map.chunk_table.size()) < map.chunk_limit;
}

void set_tilemap_chunk_limit(s64 limit) { world_tilemap().chunk_limit = std::clamp<s64>(limit, 1, TILEMAP_MAX_CHUNKS); }

// Refuses a missing key or a chunk still generating. The bucket location is read before the table
// entry is erased, and the contents are torn down while the entry still exists; the storage slot
// is freed last.
bool remove_chunk(chunk_key key) {
    Tilemap& map = world_tilemap();
    auto found = map.chunk_table.find(key);
    if (found == map.chunk_table.end()) return false;
    Chunk* chunk = found->second.chunk;
    if (!chunk) return false;
    if (chunk_generation_in_progress(chunk)) return false;
    const BucketLocation where = found->second.where;
    deinit_chunk_contents(chunk);
    map.chunk_table.erase(found);
    map.chunk_storage.remove(where);
    return true;
}

// The teardown hook runs first, while blocks and indices are intact. Index clearing walks the
// stored blocks, so it must come before reset_block_storage. The step lists are emptied next,
// since their bits refer to slots of the storage just reset.
void deinit_chunk_contents(Chunk* chunk) {
    if (!chunk) return;
    if (ChunkTeardownHook hook = world_tilemap().chunk_teardown_hook) hook(chunk);
    clear_chunk_block_world_indices(chunk);
    reset_block_storage(&chunk->blocks);
    block_step_lists_reset(chunk->step_lists);
    chunk->live_blocks.value.store(0, std::memory_order_relaxed);
}

// Destroyed blocks never count as live, so entering or leaving with DESTROYED set leaves the count
// unchanged; a null chunk is ignored.
void note_block_entered_chunk(Chunk* chunk, const Block& block) {
    if (chunk == nullptr || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
    chunk->live_blocks.value.fetch_add(1, std::memory_order_relaxed);
}

void note_block_left_chunk(Chunk* chunk, const Block& block) {
    if (chunk == nullptr || has_flag(block.state, BLOCK_STATE::DESTROYED)) return;
    chunk->live_blocks.value.fetch_sub(1, std::memory_order_relaxed);
}

// Returns false when the block is already destroyed, so it is never subtracted twice. The chunk is
// found from block.pos, and with no chunk loaded the count does not change.
bool mark_block_destroyed(Block& block) {
    if (has_flag(block.state, BLOCK_STATE::DESTROYED)) return false;
    block.state |= BLOCK_STATE::DESTROYED;
    if (Chunk* chunk = get_chunk(block.pos)) chunk->live_blocks.value.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Adjusts live_blocks only on a real transition: false to true subtracts 1, and true to false adds
// 1.
void note_block_destroyed_change(Chunk* chunk, bool was_destroyed, bool is_destroyed) {
    if (chunk == nullptr || was_destroyed == is_destroyed) return;
    chunk->live_blocks.value.fetch_add(is_destroyed ? -1 : 1, std::memory_order_relaxed);
}

s64 chunk_live_block_count(const Chunk* chunk) {
    return chunk == nullptr ? 0 : chunk->live_blocks.value.load(std::memory_order_relaxed);
}

void reset_tilemap_chunk_storage() {
    Tilemap& map = world_tilemap();
    for (Chunk& chunk : map.chunk_storage) deinit_chunk_contents(&chunk);
    map.chunk_storage.reset();
    map.chunk_table.clear();
}

// Also empties the block and entity indices and restarts generation serials at 1; registered below
// to run at the WORLD lifetime reset.
void reset_tilemap_chunks() {
    reset_tilemap_chunk_storage();
    Tilemap& map = world_tilemap();
    map.block_index.clear();
    map.entity_index.clear();
    map.next_generation_serial = 1;
}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_MAP, reset_tilemap_chunks);

// Both must match: a chunk recreated at the same key gets a new serial from init_chunk, so a stale
// serial fails here.
bool chunk_generation_matches(const Chunk* chunk, chunk_key key, u64 serial) {
    return chunk && chunk->key == key && chunk->generation_serial == serial;
}

bool chunk_is_ready(const Chunk* chunk) { return chunk && chunk->generation_state == ChunkGenerationState::READY; }

bool chunk_generation_in_progress(const Chunk* chunk) {
    if (!chunk) return false;
    switch (chunk->generation_state) {
        case ChunkGenerationState::GENERATING_TILES:
        case ChunkGenerationState::TILES_READY:
        case ChunkGenerationState::FINALIZING: return true;
        default: return false;
    }
}

// ---- tiles ----

TILE_TYPE get_tile(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) {
        log_error(LOG_TOPIC_CONTENT, "get_tile: chunk % missing for tile %", world_tile_to_chunk_key(tile), tile);
        return TILE_TYPE::NONE;
    }
    return chunk_local_tile_type(chunk, world_tile_to_chunk_tile(tile));
}

// A tile is walkable only in a READY chunk, on grass, and either free or held by a block whose
// kind is traversable.
bool is_traversable(const Chunk* chunk, local_tile local) {
    if (!chunk_is_ready(chunk)) return false;
    if (!is_grass_tile(chunk_local_tile_type(chunk, local))) return false;
    const block_id occupant = get_block_occupant_id(chunk, chunk_tile_to_world_tile(chunk->key, local));
    if (occupant.value == 0) return true;
    // The mark of a block without id names no block: not walkable.
    Block* block = find_block_by_id(const_cast<BlockStorage*>(&chunk->blocks), occupant);
    return block && block_type_is_traversable(block_type_of(block->block_type));
}

bool is_traversable(world_tile tile) {
    const Chunk* chunk = get_chunk(tile);
    if (!chunk_is_ready(chunk)) return false;
    return is_traversable(chunk, world_tile_to_chunk_tile(tile));
}

// ---- blocks ----

block_id get_block_occupant_id(const Chunk* chunk, world_tile pos) {
    // Reads 0 for a null chunk or a tile of another chunk, the same value as a free cell.
    if (!chunk || !(world_tile_to_chunk_key(pos) == chunk->key)) return block_id{};
    return chunk->block_occupants[cell_index(chunk_local_index(pos))];
}

// Frees the cell only when it holds exactly id, with 0 mapped to the no-id mark as on reservation;
// any other content is left as is and false is returned.
bool release_block_tile(Chunk* chunk, world_tile pos, block_id id) {
    if (!chunk || !(world_tile_to_chunk_key(pos) == chunk->key)) return false;
    block_id& cell = chunk->block_occupants[cell_index(chunk_local_index(pos))];
    const block_id expected = id.value == 0 ? BLOCK_OCCUPANT_WITHOUT_ID : id;
    if (!(cell == expected)) return false;
    cell = block_id{};
    note_block_occupancy_change(chunk, pos);
    return true;
}

void renew_chunk_edge_stamp(Chunk* chunk) {
    // The first stamp is 1 and each renewal across all chunks adds 1, so 0 is never a stamp.
    if (chunk) chunk->edge_stamp = the_edge_stamp_source.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Only the border ring renews the edge stamp, meaning local x or y equal to 0 or side - 1. Example
// with side 32: local (31, 5) renews it, and local (5, 5) does not.
void note_block_occupancy_change(Chunk* chunk, world_tile pos) {
    if (!chunk || !(world_tile_to_chunk_key(pos) == chunk->key)) return;
    const local_tile local = world_tile_to_chunk_tile(pos);
    const s64 last = CHUNK_SIDE_TILES - 1;
    if (local.x == 0 || local.y == 0 || local.x == last || local.y == last) renew_chunk_edge_stamp(chunk);
}

// Searches only the chunk containing tile, so a block stored in another chunk is not found even
// with a valid id.
Block* get_block_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? find_block_by_id(&chunk->blocks, id) : nullptr;
}

Block* get_block_from_chunk(world_tile tile, block_id id) { return drop_destroyed(get_block_from_chunk_raw(tile, id)); }

Block* get_block_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return nullptr;
    const block_id occupant = get_block_occupant_id(chunk, tile);
    if (occupant.value == 0) return nullptr;
    // A block without id is found by its tile (only chunks still being
    // finished hold such blocks).
    if (occupant == BLOCK_OCCUPANT_WITHOUT_ID) return find_block_in_storage_by_pos(&chunk->blocks, tile);
    return find_block_by_id(&chunk->blocks, occupant);
}

Block* get_block_from_pos(world_tile tile) { return drop_destroyed(get_block_from_pos_raw(tile)); }

// Two steps: the block index gives the chunk key, then that chunk's storage is searched; the
// result is null if the id is unindexed or its chunk is unloaded.
Block* get_block_raw(block_id id) {
    const auto& index = world_tilemap().block_index;
    auto found = index.find(id);
    if (found == index.end()) return nullptr;
    Chunk* chunk = get_chunk(found->second);
    return chunk ? find_block_by_id(&chunk->blocks, id) : nullptr;
}

Block* get_block(block_id id) { return drop_destroyed(get_block_raw(id)); }

// Brings the grid in line with the id before the index is written. A no-id mark is handed to the
// id and a free cell is reserved for it; a cell held by some id must already hold this one, or the
// assert trips. The index entry is written even when the chunk or block is not found. Id 0 is
// ignored.
void register_block_in_chunk(block_id id, chunk_key key) {
    if (id.value == 0) return;
    if (Chunk* chunk = get_chunk(key)) {
        if (Block* block = find_block_by_id(&chunk->blocks, id)) {
            const block_id occupant = get_block_occupant_id(chunk, block->pos);
            bool agreed = true;
            if (occupant == BLOCK_OCCUPANT_WITHOUT_ID) {
                agreed = replace_block_tile_reservation(chunk, block->pos, block_id{}, id);
            } else if (occupant.value == 0) {
                agreed = reserve_block_tile(chunk, block->pos, id);
            } else {
                agreed = occupant == id;
            }
            tamrik_assert(agreed, "block occupancy disagrees while registering id=% pos=% chunk=%", id, block->pos,
                          key);
        }
    }
    world_tilemap().block_index[id] = key;
}

void register_block_in_chunk(block_id id, Chunk* chunk) {
    if (!chunk) return;
    register_block_in_chunk(id, chunk->key);
}

std::string_view block_type_name(BLOCK_TYPE t) {
    // The class table answers &type::Empty for NONE and for values outside the enum.
    const Type kind = block_type_from_id(static_cast<u8>(t));
    return kind == &type::Empty ? std::string_view{} : kind->name;
}

// ---- entities ----

void register_entity_in_group(entity_id id, const ChunkGroup* group) {
    // A null group is ignored; the entity index maps an id to a group id, not to a chunk.
    if (!group) return;
    world_tilemap().entity_index[id] = group->id;
}

bool is_entity_in_chunk(const Entity* entity, chunk_key key) {
    if (!entity) return false;
    return get_chunk(world_to_tile(entity->p)) == get_chunk(key);
}

// ---- id counters ----

block_id next_block_id() { return block_id{object_id_counters().block.fetch_add(1, std::memory_order_relaxed)}; }
// The counter is raised past a kept id, so later next_block_id calls do not hand it out again;
// remember_id skips generated ids.
void remember_block_id(block_id id) { remember_id(object_id_counters().block, id.value); }
entity_id next_entity_id() { return entity_id{object_id_counters().entity.fetch_add(1, std::memory_order_relaxed)}; }
void remember_entity_id(entity_id id) { remember_id(object_id_counters().entity, id.value); }

}  // namespace tamrik
