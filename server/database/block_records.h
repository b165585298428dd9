// Rows of the blocks table: player-made blocks (ordinary rows), overrides of
// world-generated blocks (generated rows) and their tombstones (generated,
// deleted rows), and the delete of a player-made block's row.
//
// Writer paths (every writer): with the pipeline active inside a frame
// flush the statement is queued and the result tells whether it was queued;
// with the pipeline active outside a flush an upsert only marks the block
// dirty and succeeds, while a delete or a tombstone is queued at once (it
// joins the open batch, closed by the next flush); with the pipeline off the
// statement runs synchronously. A queued delete or tombstone leaves its retry
// payload with the persistence state, so a rolled-back write comes back even
// though the block has left memory.
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include "game/chunk.h"
#include "game/object/object.h"
#include "server/adapters/persistence_state.h"
#include "server/database/postgres_backend.h"

#include <array>
#include <string>
#include <string_view>

namespace tamrik {

// Version of the world generator written with generated rows.
static constexpr s64 BLOCK_GENERATOR_VERSION = 1;
// Bytes of each JSON text shown in the failure context line.
static constexpr s64 BLOCK_CONTEXT_HEX_BYTES = 64;

inline constexpr const char* BLOCK_UPSERT_SQL =
    "INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
    "generated, deleted, generator_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
    "ON CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, "
    "x = EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, "
    "build_progress = EXCLUDED.build_progress, needed_materials = EXCLUDED.needed_materials, "
    "data = EXCLUDED.data, generated = EXCLUDED.generated, deleted = EXCLUDED.deleted, "
    "generator_version = EXCLUDED.generator_version";
inline constexpr const char* BLOCK_DELETE_SQL = "DELETE FROM blocks WHERE id = $1";

// Bit 62 of the id: a world-generated block.
bool block_id_is_generated(block_id id);

DbOutcome db_upsert_block_row(DbState& db, const Block* block, bool generated, bool deleted);
DbOutcome db_upsert_block(DbState& db, const Block* block);
DbOutcome db_upsert_generated_block_override(DbState& db, const Block* block);
DbOutcome db_tombstone_generated_block(DbState& db, const Block* block);
DbOutcome db_delete_block(DbState& db, block_id id);

// The row retry of a destroyed block: its delete (tombstone false) or its
// tombstone row, built from the block before it leaves memory.
BlockRowRetry block_row_retry_from(const DbState& db, const Block* block, bool tombstone);
// Sends a row retry (delete or tombstone) by the writer paths above.
DbOutcome db_write_block_row_retry(DbState& db, const BlockRowRetry& row);

// ---- stored rows to live blocks (chunk hydration; main thread) ----

// One blocks row as the readers hand it over; data is the specialization
// JSON text (empty for NULL; malformed text is passed on and fails its read).
struct BlockRowValues {
    Type block_type = nullptr;
    block_id id;
    player_id owner_id;
    world_tile pos;
    s32 health = 0;
    BLOCK_STATE state{};
    f32 build_progress = 0.0f;
    std::array<NeededMaterial, 8> needed_materials{};
    std::string_view data;
};

// Builds the block of the row's class from its class defaults, the data JSON
// (kept at the defaults when it does not read) and the row columns (which
// always win), and stores it in the chunk; raises the block id counter. False,
// changing nothing, for an occupied tile, a tile outside the chunk or a class
// outside the family. The caller marks the stored block saved.
bool db_inject_block(Chunk* chunk, const BlockRowValues& row);

// Applies a stored override onto the live block of that class and id in the
// chunk (a world-generated block regenerated from noise): the row's
// replicated values replace the live ones; the live block keeps its revision,
// its persistence state and every member noted NoNetworking. False, changing
// nothing, when no such block stands at the row's tile.
bool db_apply_block_to_existing(Chunk* chunk, const BlockRowValues& row);

// The needed_materials column: [{"material": "<item class>", "amount": n}, ...]
// for the slots with an amount and a class, in slot order.
std::string block_needed_materials_to_json(const Block* block);
struct NeededMaterialsRead {
    std::array<NeededMaterial, 8> slots{};
    bool ok = true;
};
NeededMaterialsRead block_needed_materials_from_json(std::string_view text);

}  // namespace tamrik
