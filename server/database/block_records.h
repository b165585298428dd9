// Rows of the blocks table: player-made blocks (ordinary rows), overrides of
// world-generated blocks (generated rows) and their tombstones (generated,
// deleted rows), and the delete of a player-made block's row.
//
// Writers: with the pipeline active the statement is queued into the open
// batch and the result tells whether it was queued; with the pipeline off it
// runs synchronously. When a write is made (dirty marks, the retry payload a
// queued delete leaves behind) is the persistence module's business
// (server/adapters/persistence/object_writes.h).
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include "game/world/chunk.h"
#include "game/object/object.h"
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

// Everything a row statement of a destroyed block needs once the block has
// left memory: a plain delete needs only the id; a tombstone is a full row
// (a world-generated id is a hash: its tile cannot be recovered from it).
struct BlockRowRetry {
    bool tombstone = false;
    u64 id = 0;
    s64 block_type_id = 0;
    s64 x = 0;
    s64 y = 0;
    s64 health = 0;
    s64 state = 0;
    std::string build_progress;
    std::string needed_materials;
    std::string data;
    std::string type_name;  // for log lines
};

// One blocks row of the block: a player's block (generated false), the
// override of a world-generated block, or (deleted) its tombstone.
DbOutcome db_write_block_row(DbState& db, const Block* block, bool generated, bool deleted);

// The row retry of a destroyed block: its delete (tombstone false) or its
// tombstone row, built from the block before it leaves memory.
BlockRowRetry block_row_retry_from(const DbState& db, const Block* block, bool tombstone);
// Sends a row retry: the delete, or the tombstone row.
DbOutcome db_send_block_row_retry(DbState& db, const BlockRowRetry& row);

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

// The needed_materials column: [{"material": "<item class>", "amount": n}, ...]
// for the slots with an amount and a class, in slot order.
std::string block_needed_materials_to_json(const Block* block);
// The slots of a stored needed_materials text (empty text: no materials; at
// most eight are read; an unknown class reads as Empty). Fails for text that
// is not a JSON array of objects.
DbRead<std::array<NeededMaterial, 8>> block_needed_materials_from_json(std::string_view text);

}  // namespace tamrik
