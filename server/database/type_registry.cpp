/*
 * Keeps, for each of the four type families, a two-way map between a class's one-byte type number
 * and the id of its row in that family's database table. A seeder inserts every class name of the
 * family, reads the whole table back, fills the registry's by_name and by_id maps, and then sets
 * its loaded flag. The id lookups only probe those maps and send no statement. Each family's name
 * list comes from walking its class-id map upward from number 1. db_reset_runtime_caches empties
 * all four registries together with the exchange caches and dirty queues.
 */
#include "server/database/type_registry.h"

#include "engine/definitions.h"

#include <vector>

namespace tamrik {

namespace {

// Pairs a type table's name with fixed insert and select texts, so any statement sent for a type
// table is one of these texts.
struct TypeTableStatements {
    std::string_view table;
    const char* insert;
    const char* select;
};

// Statement texts per table; the table name is never taken from input.
constexpr TypeTableStatements TYPE_TABLES[] = {
    {"entity_types", "INSERT INTO entity_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
     "SELECT id, name FROM entity_types"},
    {"block_types", "INSERT INTO block_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
     "SELECT id, name FROM block_types"},
    {"item_types", "INSERT INTO item_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
     "SELECT id, name FROM item_types"},
    {"task_types", "INSERT INTO task_types(name) VALUES ($1) ON CONFLICT (name) DO NOTHING",
     "SELECT id, name FROM task_types"},
};

// Linear scan of the four entries. An unknown name gives nullptr, and the seeder turns that into a
// failure before any statement is sent.
const TypeTableStatements* statements_for(std::string_view table) {
    for (const TypeTableStatements& s : TYPE_TABLES) {
        if (s.table == table) return &s;
    }
    return nullptr;
}

}  // namespace

DbOutcome db_seed_type_registry(DbState& db, TypeRegistry& registry, std::string_view table,
                                std::span<const std::string_view> names) {
    const TypeTableStatements* statements = statements_for(table);
    if (statements == nullptr) return DbOutcome::failure(sprint("seed.% failed: not a type table", table));

    // Empty names are skipped, so they neither create a row nor get a mapping. ON CONFLICT DO
    // NOTHING leaves a name already in the table alone, so seeding twice with the same list keeps
    // every existing id. The first failing insert returns at once, leaving the registry untouched.
    for (std::string_view name : names) {
        if (name.empty()) continue;
        DbParams<1> params;
        params.add_text(name);
        PgResult result = db_wait_exec_params(db, statements->insert, params.count, params.types, params.values,
                                              params.lengths, params.formats, DB_FORMAT_TEXT);
        DbOutcome outcome = db_result_ok(result.get(), PGRES_COMMAND_OK, "seed", table);
        if (!outcome.ok) return outcome;
    }

    f64 start = db_log_begin("read", table, statements->select, "");
    // The select reads every row of the table. Rows whose names are not in the list match nothing
    // below and are dropped.
    PgResult owned = db_wait_exec_params(db, statements->select, 0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_BINARY);
    const PGresult* result = owned.get();
    DbOutcome outcome = db_result_ok(result, PGRES_TUPLES_OK, "read", table);
    if (!outcome.ok) return outcome;
    int id_column = PQfnumber(result, "id");
    int name_column = PQfnumber(result, "name");
    int rows = PQntuples(result);
    // Each row is matched against the list by name, and the list index gives the type number. For
    // names {"Stone", "Dirt"} and a row (id 7, "Dirt"), the match is at index 1, so
    // by_name["Dirt"] = 7 and by_id[7] = 2. The break stops at the first match, so a name listed
    // twice maps to its first index. Entries are added or overwritten here, never removed.
    for (int row = 0; row < rows; ++row) {
        s64 id = db_binary_int8(result, row, id_column);
        std::string_view stored = db_text_value(result, row, name_column);
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty() || names[i] != stored) continue;
            registry.by_name[std::string(names[i])] = id;
            registry.by_id[id] = static_cast<u8>(i + 1);
            break;
        }
    }
    registry.loaded = true;
    db_log_finish("read", table, start, rows, "");
    return DbOutcome::success();
}

DbOutcome db_seed_entity_types(DbState& db, std::span<const std::string_view> names) {
    return db_seed_type_registry(db, db.entity_registry, "entity_types", names);
}
DbOutcome db_seed_block_types(DbState& db, std::span<const std::string_view> names) {
    return db_seed_type_registry(db, db.block_registry, "block_types", names);
}
DbOutcome db_seed_item_types(DbState& db, std::span<const std::string_view> names) {
    return db_seed_type_registry(db, db.item_registry, "item_types", names);
}
DbOutcome db_seed_task_types(DbState& db, std::span<const std::string_view> names) {
    return db_seed_type_registry(db, db.task_registry, "task_types", names);
}

s64 db_type_registry_id(const TypeRegistry& registry, std::string_view name) {
    if (name.empty()) return 0;
    auto it = registry.by_name.find(name);
    return it == registry.by_name.end() ? 0 : it->second;
}

u8 db_type_registry_type(const TypeRegistry& registry, s64 id) {
    auto it = registry.by_id.find(id);
    return it == registry.by_id.end() ? 0 : it->second;
}

std::string_view type_struct_name(Type type) {
    if (type == nullptr || type->kind != TypeKind::RECORD) return {};
    return type->name;
}
std::string_view db_item_type_name(Type type) { return type_struct_name(type); }
std::string_view db_task_type_name(Type type) { return type_struct_name(type); }

namespace {

// Names of the classes numbered 1, 2, ... by a family's class-id map, up to
// the first number without a class.
std::vector<std::string_view> family_names(Type (*from_id)(u8)) {
    std::vector<std::string_view> names;
    // The counter is unsigned rather than u8 so that it can pass 255 and end the loop; a u8
    // counter would wrap to 0. The walk stops at the first number that gives null or Empty, so a
    // gap hides every class after it.
    for (unsigned id = 1; id <= 255; ++id) {
        Type type = from_id(static_cast<u8>(id));
        if (type == nullptr || type == &type::Empty) break;
        names.push_back(type_struct_name(type));
    }
    return names;
}

s64 registry_id(const TypeRegistry& registry, Type type) { return db_type_registry_id(registry, type_struct_name(type)); }

}  // namespace

std::span<const std::string_view> db_entity_type_names() {
    static const std::vector<std::string_view> names = family_names(&entity_type_from_id);
    return names;
}
std::span<const std::string_view> db_block_type_names() {
    static const std::vector<std::string_view> names = family_names(&block_type_from_id);
    return names;
}
std::span<const std::string_view> db_item_type_names() {
    static const std::vector<std::string_view> names = family_names(&item_type_from_id);
    return names;
}
std::span<const std::string_view> db_task_type_names() {
    static const std::vector<std::string_view> names = family_names(&task_type_from_id);
    return names;
}

DbOutcome db_seed_entity_types(DbState& db) { return db_seed_entity_types(db, db_entity_type_names()); }
DbOutcome db_seed_block_types(DbState& db) { return db_seed_block_types(db, db_block_type_names()); }
DbOutcome db_seed_item_types(DbState& db) { return db_seed_item_types(db, db_item_type_names()); }
DbOutcome db_seed_task_types(DbState& db) { return db_seed_task_types(db, db_task_type_names()); }

s64 db_entity_type_id(const DbState& db, Type type) {
    // The family check comes first, so a class from another family yields 0 even if its name also
    // appears in this registry.
    return entity_type_of(type) == ENTITY_TYPE::NONE ? 0 : registry_id(db.entity_registry, type);
}
s64 db_block_type_id(const DbState& db, Type type) {
    return block_type_of(type) == BLOCK_TYPE::NONE ? 0 : registry_id(db.block_registry, type);
}
s64 db_item_type_id(const DbState& db, Type type) {
    return item_type_of(type) == ITEM_TYPE::NONE ? 0 : registry_id(db.item_registry, type);
}
s64 db_task_type_id(const DbState& db, Type type) {
    return task_type_of(type) == TASK_TYPE::NONE ? 0 : registry_id(db.task_registry, type);
}
Type db_entity_type_from_id(const DbState& db, s64 id) {
    // An id not in the registry gives type number 0, which is passed on to the family's class-id
    // map.
    return entity_type_from_id(db_type_registry_type(db.entity_registry, id));
}
Type db_block_type_from_id(const DbState& db, s64 id) {
    return block_type_from_id(db_type_registry_type(db.block_registry, id));
}
Type db_item_type_from_id(const DbState& db, s64 id) {
    return item_type_from_id(db_type_registry_type(db.item_registry, id));
}
Type db_task_type_from_id(const DbState& db, s64 id) {
    return task_type_from_id(db_type_registry_type(db.task_registry, id));
}

void db_reset_runtime_caches(DbState& db) {
    for (TypeRegistry* registry : {&db.entity_registry, &db.block_registry, &db.item_registry, &db.task_registry}) {
        registry->by_name.clear();
        registry->by_id.clear();
        registry->loaded = false;
    }
    db.bid_order_cache = {};
    db.ask_order_cache = {};
    db.transaction_cache = {};
    db.exchange_caches_loaded = false;
    // The lock_guard holds persistence_mutex until the function returns. It covers only the five
    // dirty-queue clears; the registry and exchange-cache resets above run without it.
    std::lock_guard lock(db.persistence_mutex);
    db.task_dirty_ids.clear();
    db.stockpile_dirty_ids.clear();
    db.entity_dirty_ids.clear();
    db.item_dirty_ids.clear();
    db.block_dirty_ids.clear();
}

}  // namespace tamrik
