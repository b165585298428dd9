// Type registries: the map between each concrete class of blocks, entities,
// items and tasks and the id of its row in block_types, entity_types,
// item_types or task_types. Rows store those ids, never the one-byte type
// numbers of the wire, and nothing assumes the two agree.
//
// A class is handled here as its family's one-byte type number: the name at
// index i of the family's name list (enum order) is type number i + 1, and
// 0 is the empty class. The name lists come from the class descriptions.
//
// Threads: main thread only. The seeders run synchronous statements on the
// main connection while it is not in pipeline mode (start-up, or inside a
// synchronous barrier); between loads the registries are only read.
#pragma once

#include "game/object/object.h"
#include "server/database/postgres_backend.h"

#include <span>
#include <string_view>

namespace tamrik {

// Inserts every name of the list into the table (an existing name keeps its
// id) and reads the whole table back into the registry: a row whose name is
// in the list maps both ways, any other row is ignored. Labels "seed" and
// "read" with the table name. A failure stops at once; the registry keeps
// what it had. table is one of the four type table names.
DbOutcome db_seed_type_registry(DbState& db, TypeRegistry& registry, std::string_view table,
                                std::span<const std::string_view> names_in_enum_order);

DbOutcome db_seed_entity_types(DbState& db, std::span<const std::string_view> names);
DbOutcome db_seed_block_types(DbState& db, std::span<const std::string_view> names);
DbOutcome db_seed_item_types(DbState& db, std::span<const std::string_view> names);
DbOutcome db_seed_task_types(DbState& db, std::span<const std::string_view> names);

// Database id of a class name; 0 when absent (an empty name is never found).
s64 db_type_registry_id(const TypeRegistry& registry, std::string_view name);
// Type number (1-based enum value) of a database id; 0 (empty) when absent.
u8 db_type_registry_type(const TypeRegistry& registry, s64 id);

// The declared name of a record class; "" for null or a non-record type.
std::string_view type_struct_name(Type type);
std::string_view db_item_type_name(Type type);
std::string_view db_task_type_name(Type type);

// The class names of each family in enum order, from the class descriptions.
std::span<const std::string_view> db_entity_type_names();
std::span<const std::string_view> db_block_type_names();
std::span<const std::string_view> db_item_type_names();
std::span<const std::string_view> db_task_type_names();

// The seeders with the server's own classes.
DbOutcome db_seed_entity_types(DbState& db);
DbOutcome db_seed_block_types(DbState& db);
DbOutcome db_seed_item_types(DbState& db);
DbOutcome db_seed_task_types(DbState& db);

// Class to database id (0 when the class has no entry, for null, Empty and
// classes of other families); database id to class (&type::Empty when the id
// has no entry). One hash probe each; no statement is sent.
s64 db_entity_type_id(const DbState& db, Type type);
s64 db_block_type_id(const DbState& db, Type type);
s64 db_item_type_id(const DbState& db, Type type);
s64 db_task_type_id(const DbState& db, Type type);
Type db_entity_type_from_id(const DbState& db, s64 id);
Type db_block_type_from_id(const DbState& db, s64 id);
Type db_item_type_from_id(const DbState& db, s64 id);
Type db_task_type_from_id(const DbState& db, s64 id);

// Empties all four registries and clears their loaded flags, empties the
// three exchange caches and clears their flag, and empties the five dirty
// queues (under persistence_mutex).
void db_reset_runtime_caches(DbState& db);

}  // namespace tamrik
