/*
 * Writes and deletes rows of the entities table, and checks a read result for an entity id.
 * db_write_entity_row turns the entity's type into its seeded database id, turns its
 * specialization into JSON and passes seven parameters to db_send_or_exec_params, which queues the
 * upsert or runs it now. db_delete_entity sends a soft delete for ids with the generated bit and a
 * hard delete for all others.
 */
#include "server/database/entity_records.h"

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/world/chunk.h"
#include "generated/object_rows.h"
#include "server/database/pipeline.h"
#include "server/database/type_registry.h"

namespace tamrik {

// Any nonzero masked value means the id carries GENERATED_OBJECT_ID_BIT, whatever its other bits
// are.
bool entity_id_is_generated(entity_id id) { return (id.value & GENERATED_OBJECT_ID_BIT) != 0; }

DbOutcome db_write_entity_row(DbState& db, const Entity* entity) {
    tamrik_assert(entity != nullptr, "db_upsert_entity needs an entity");
    s64 type_id = db_entity_type_id(db, entity->entity_type);
    // A type id of 0 means the type was never seeded; the write is refused before any parameter is
    // built, and the same error text is both logged and returned.
    if (type_id == 0) {
        std::string error = sprint("upsert.entities: unknown entity_type % (not seeded)", entity->entity_type);
        log_error(LOG_TOPIC_DATABASE, "%", error);
        return DbOutcome::failure(std::move(error));
    }
    std::string data = entity_specialization_to_json(entity);
    // The seven parameters follow $1..$7 of ENTITY_UPSERT_SQL: id, type id, owner, x, y, health,
    // JSON data. The statement sets deleted to false itself, so writing a soft-deleted row brings
    // it back.
    DbParams<7> params;
    params.add_id(entity->id.value);
    params.add_int8(type_id);
    params.add_id(entity->owner_id.value);
    params.add_float(entity->p.x);
    params.add_float(entity->p.y);
    params.add_int8(entity->health);
    params.add_json(data);
    std::string_view param_text;
    // The parameter text is only formatted when very verbose logging is on; otherwise an empty
    // view is passed.
    if (db_very_verbose_enabled()) {
        param_text = tprint("id=% type=% p=%", entity->id, type_struct_name(entity->entity_type), entity->p);
    }
    return db_send_or_exec_params(db,
                                  DbWrite{.op = "upsert", .table = "entities", .object_id = entity->id.value,
                                          .sql = ENTITY_UPSERT_SQL, .start_params = param_text},
                                  params);
}

DbOutcome db_delete_entity(DbState& db, entity_id id) {
    const char* sql = entity_id_is_generated(id) ? ENTITY_SOFT_DELETE_SQL : ENTITY_DELETE_SQL;
    DbParams<1> params;
    params.add_id(id.value);
    std::string_view param_text = db_very_verbose_enabled() ? tprint("id=%", id) : std::string_view{};
    return db_send_or_exec_params(
        db, DbWrite{.op = "delete", .table = "entities", .object_id = id.value, .sql = sql, .start_params = param_text},
        params);
}

bool db_entity_result_contains_id(const PGresult* result, entity_id id) {
    // Id 0 never counts as a match, even if a row holds 0.
    if (result == nullptr || id.value == 0) return false;
    const s32 column = PQfnumber(result, "id");
    if (column < 0) return false;
    const s32 rows = PQntuples(result);
    for (s32 row = 0; row < rows; ++row) {
        // Each row's id is read as binary int8 and compared by its unsigned bit pattern.
        if (static_cast<u64>(db_binary_int8(result, row, column)) == id.value) return true;
    }
    return false;
}

}  // namespace tamrik
