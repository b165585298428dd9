/*
 * Builds and sends rows of the blocks table. db_write_block_row turns a live Block into a
 * BlockRowParts: the type id from the database state, the needed materials and specialization as
 * JSON text, and the build progress as float text. send_block_row then binds the thirteen
 * parameters through build_params and hands them to db_send_or_exec_params. block_row_retry_from
 * copies what a later statement needs into owning strings, so db_send_block_row_retry can send the
 * plain delete or the tombstone row after the block is gone. The two needed-materials functions
 * convert between the slot array and the column text.
 */
#include "server/database/block_records.h"

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/float_text.h"
#include "game/world/chunk.h"
#include "generated/object_rows.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

#include <nlohmann/json.hpp>

namespace tamrik {

namespace {

// Must equal both the placeholders $1 to $13 of BLOCK_UPSERT_SQL and the number of add_ calls in
// build_params.
constexpr s32 BLOCK_ROW_PARAMS = 13;

// The parts of one blocks row, in placeholder order.
struct BlockRowParts {
    u64 id = 0;
    s64 block_type_id = 0;
    s64 owner = 0;
    // When set, $3 is bound as NULL and owner is not bound; the failure context line then prints 0
    // for the owner.
    bool owner_null = false;
    s64 x = 0;
    s64 y = 0;
    s64 health = 0;
    s64 state = 0;
    // The three texts are views into buffers the caller owns (locals of db_write_block_row, or the
    // strings of a BlockRowRetry), so those buffers must outlive the call to send_block_row.
    std::string_view build_progress;
    std::string_view needed_materials;
    std::string_view data;
    bool generated = false;
    bool deleted = false;
};

// The order of the add_ calls is the placeholder order, so parameter index i is placeholder
// $(i+1): index 7 is build_progress and index 12 is generator_version.
void build_params(DbParams<BLOCK_ROW_PARAMS>& params, const BlockRowParts& row) {
    params.add_id(row.id);
    params.add_int8(row.block_type_id);
    if (row.owner_null) {
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    } else {
        params.add_int8(row.owner);
    }
    params.add_int8(row.x);
    params.add_int8(row.y);
    params.add_int8(row.health);
    params.add_int8(row.state);
    params.add_text(row.build_progress);
    params.add_json(row.needed_materials);
    params.add_json(row.data);
    params.add_bool(row.generated);
    params.add_bool(row.deleted);
    // Only generated rows record the generator version; a player's block stores NULL in that
    // column.
    if (row.generated) {
        params.add_int8(BLOCK_GENERATOR_VERSION);
    } else {
        params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    }
    static constexpr const char* length_labels[] = {
        "upsert.blocks build_progress length mismatch", "upsert.blocks needed_materials length mismatch",
        "upsert.blocks data length mismatch", "upsert.blocks generated length mismatch",
        "upsert.blocks deleted length mismatch"};
    // Indexes 7 to 11 (build_progress through deleted) must be non-null and NUL-terminated exactly
    // at their bound length. A value with an embedded NUL or a length that disagrees with it trips
    // the assert, labelled by length_labels[i - 7].
    for (s32 i = 7; i <= 11; ++i) {
        tamrik_assert(params.values[i] != nullptr &&
                          static_cast<std::size_t>(params.lengths[i]) == std::char_traits<char>::length(params.values[i]),
                      length_labels[i - 7]);
    }
    db_assert_params_valid("upsert.blocks", BLOCK_ROW_PARAMS, params.values, params.lengths, params.formats);
}

// Queues or runs one blocks row. type_name and pos feed the log lines.
DbOutcome send_block_row(DbState& db, const BlockRowParts& row, std::string_view type_name, world_tile pos) {
    DbParams<BLOCK_ROW_PARAMS> params;
    build_params(params, row);
    std::string_view param_text;
    // The parameter summary is formatted only for very verbose logging; otherwise an empty view is
    // passed.
    if (db_very_verbose_enabled()) {
        param_text = tprint("id=% type=% pos=% generated=% deleted=%", row.id, type_name, pos, row.generated,
                            row.deleted);
    }
    DbWrite write{.op = "upsert", .table = "blocks", .object_id = row.id, .sql = BLOCK_UPSERT_SQL,
                  .start_params = param_text, .finish_rows = 1};
    DbOutcome outcome = db_send_or_exec_params(db, write, params);
    // A statement the database refused: the row's context follows its line.
    if (!outcome.ok && !outcome.queued) {
        // The JSON texts appear as their full sizes plus a hex preview of at most
        // BLOCK_CONTEXT_HEX_BYTES (64) bytes each; a NULL owner is printed as 0.
        log_error(LOG_TOPIC_DATABASE,
                  "upsert.blocks context id=% type=% owner=% pos=% generated=% deleted=% needed_materials_len=% "
                  "needed_materials_hex=% data_len=% data_hex=%",
                  row.id, type_name, row.owner_null ? s64{0} : row.owner, pos, row.generated, row.deleted,
                  row.needed_materials.size(), db_hex_preview(row.needed_materials, BLOCK_CONTEXT_HEX_BYTES),
                  row.data.size(), db_hex_preview(row.data, BLOCK_CONTEXT_HEX_BYTES));
    }
    return outcome;
}

}  // namespace

// True exactly when GENERATED_OBJECT_ID_BIT is set in the id; the other bits do not matter.
bool block_id_is_generated(block_id id) { return (id.value & GENERATED_OBJECT_ID_BIT) != 0; }

DbOutcome db_write_block_row(DbState& db, const Block* block, bool generated, bool deleted) {
    tamrik_assert(block != nullptr, "db_upsert_block_row needs a block");
    s64 type_id = db_block_type_id(db, block->block_type);
    // A type id of 0 means the block type has no seeded row: the failure is returned and nothing
    // is sent or queued.
    if (type_id == 0) {
        std::string error = sprint("upsert.blocks: unknown block_type % (not seeded)", block->block_type);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    std::string needed = block_needed_materials_to_json(block);
    std::string data = block_specialization_to_json(block);
    // One byte beyond the longest float text, for the NUL terminator that the length check in
    // build_params reads up to.
    char progress[FLOAT_TEXT_MAX_LENGTH + 1];
    std::size_t progress_length = float_text_write(progress, block->build_progress);
    progress[progress_length] = '\0';

    BlockRowParts row;
    row.id = block->id.value;
    row.block_type_id = type_id;
    // The owner is NULL exactly for generated rows, both overrides and tombstones.
    row.owner_null = generated;
    row.owner = db_checked_signed(block->owner_id.value);
    row.x = block->pos.x;
    row.y = block->pos.y;
    row.health = block->health;
    // Going through u8 keeps the stored state between 0 and 255 whatever the enum's underlying
    // type is.
    row.state = static_cast<s64>(static_cast<u8>(block->state));
    row.build_progress = std::string_view(progress, progress_length);
    row.needed_materials = needed;
    row.data = data;
    row.generated = generated;
    row.deleted = deleted;
    return send_block_row(db, row, type_struct_name(block->block_type), block->pos);
}

// A delete needs only the id, so it returns early. A tombstone copies every column into owning
// strings, because the Block will no longer exist when db_send_block_row_retry runs. No owner is
// kept, since tombstones are sent with a NULL owner.
BlockRowRetry block_row_retry_from(const DbState& db, const Block* block, bool tombstone) {
    BlockRowRetry row;
    row.tombstone = tombstone;
    row.id = block->id.value;
    if (!tombstone) return row;
    row.block_type_id = db_block_type_id(db, block->block_type);
    row.x = block->pos.x;
    row.y = block->pos.y;
    row.health = block->health;
    row.state = static_cast<s64>(static_cast<u8>(block->state));
    row.build_progress = float_text(block->build_progress);
    row.needed_materials = block_needed_materials_to_json(block);
    row.data = block_specialization_to_json(block);
    row.type_name = std::string(type_struct_name(block->block_type));
    return row;
}

DbOutcome db_send_block_row_retry(DbState& db, const BlockRowRetry& row) {
    // A tombstone is always sent as generated and deleted with a NULL owner, so it also binds
    // BLOCK_GENERATOR_VERSION. Its tile comes from the stored x and y.
    if (row.tombstone) {
        BlockRowParts parts;
        parts.id = row.id;
        parts.block_type_id = row.block_type_id;
        parts.owner_null = true;
        parts.x = row.x;
        parts.y = row.y;
        parts.health = row.health;
        parts.state = row.state;
        parts.build_progress = row.build_progress;
        parts.needed_materials = row.needed_materials;
        parts.data = row.data;
        parts.generated = true;
        parts.deleted = true;
        return send_block_row(db, parts, row.type_name, world_tile{row.x, row.y});
    }
    // A plain delete binds one parameter, the id, and uses the same send path as the upsert.
    DbParams<1> params;
    params.add_id(row.id);
    std::string_view param_text = db_very_verbose_enabled() ? tprint("id=%", row.id) : std::string_view{};
    return db_send_or_exec_params(
        db, DbWrite{.op = "delete", .table = "blocks", .object_id = row.id, .sql = BLOCK_DELETE_SQL,
                    .start_params = param_text},
        params);
}

// Slots with amount 0 or a material without a struct name are skipped, so the array packs toward
// the front. For slots {A 3, empty 0, B 2} the text is
// [{"material":"A","amount":3},{"material":"B","amount":2}].
std::string block_needed_materials_to_json(const Block* block) {
    nlohmann::json rows = nlohmann::json::array();
    for (const NeededMaterial& slot : block->needed_materials) {
        if (slot.amount == 0) continue;
        std::string_view name = type_struct_name(slot.material);
        if (name.empty()) continue;
        rows.push_back({{"material", std::string(name)}, {"amount", slot.amount}});
    }
    return rows.dump();
}

// Parsing does not throw: malformed text is detected through is_discarded. Entries after the
// eighth are ignored. A missing or non-string material reads as an empty name, and a missing or
// non-integer amount reads as 0. Slots fill from index 0, matching the packed order the writer
// produces.
DbRead<std::array<NeededMaterial, 8>> block_needed_materials_from_json(std::string_view text) {
    using Read = DbRead<std::array<NeededMaterial, 8>>;
    std::array<NeededMaterial, 8> slots{};
    if (text.empty()) return Read::success(slots);
    nlohmann::json rows = nlohmann::json::parse(text, nullptr, false);
    if (rows.is_discarded() || !rows.is_array()) return Read::failure("needed_materials is not a JSON array");
    std::size_t i = 0;
    for (const nlohmann::json& row : rows) {
        if (i >= slots.size()) break;
        // A non-object entry fails the whole read, naming its zero-based index.
        if (!row.is_object()) return Read::failure(sprint("needed_materials entry % is not an object", i));
        auto material = row.find("material");
        auto amount = row.find("amount");
        std::string name = (material != row.end() && material->is_string()) ? material->get<std::string>() : "";
        s32 count = (amount != row.end() && amount->is_number_integer()) ? amount->get<s32>() : 0;
        slots[i] = NeededMaterial{item_type_from_name(name), count};
        ++i;
    }
    return Read::success(slots);
}

}  // namespace tamrik
