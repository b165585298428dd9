// Class-default objects: one record per concrete class of the five families
// (blocks, items, entities, orders, tasks) holding the values a new object of
// the class starts from. Each is made from the class initializer and then
// overridden by data/CDO/<Class>.cdo under the game root; a missing or invalid
// file is (re)written from the compiled defaults, a valid file is never
// touched. The file format lives in cdo_json.h.
//
// Registry: one fixed array of slots per family, indexed by the family enum
// value minus 1, filled once by the family's registration and never replaced.
// A getter registers its family on first use and returns null for a class
// outside the family (or Empty). The records live until the process ends (or
// cdo_registry_reset_for_testing); callers only read them and copy them when
// they need an object of their own.
//
// Threads: registration runs on the main thread during start-up, before any
// other thread exists; the registered flags are plain flags, so a first
// registration through a getter while other threads run is not supported.
// After start-up the getters may be called from any thread.
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/object/type_info.h"
#include "generated/object_types.h"

namespace tamrik {

// Folder of the class-default files, relative to the game root.
inline constexpr std::string_view CDO_FOLDER = "data/CDO";

inline constexpr s64 BLOCK_CDO_SLOT_COUNT = 9;
inline constexpr s64 ITEM_CDO_SLOT_COUNT = 11;
inline constexpr s64 ENTITY_CDO_SLOT_COUNT = 3;
inline constexpr s64 ORDER_CDO_SLOT_COUNT = 2;
inline constexpr s64 TASK_CDO_SLOT_COUNT = 16;

// ---- registrations (no-ops after the first call) ----

void register_block_cdos();
void register_item_cdos();
void register_entity_cdos();
void register_order_cdos();
void register_task_cdos();

// The five registrations in start-up order: blocks, items, entities, orders,
// tasks.
void register_startup_cdos();

// ---- getters ----

const Block* block_cdo(Type type);
const Item* item_cdo(Type type);
const Entity* entity_cdo(Type type);
const Order* order_cdo(Type type);
const Task* task_cdo(Type type);

// ---- generic procedures, by class description ----

// "data/CDO/<Class>.cdo", in the calling thread's temporary storage.
std::string_view cdo_file_name(Type type);

// Writes the record (of class `type`) as the class's file, creating the
// folder data/CDO (never its parent) when missing. True when written.
bool cdo_save(const void* record, Type type);

// Loads the class default into `defaults`, a record of class `type` that
// holds the compiled defaults: a missing or invalid file logs its warning and
// is written from `defaults`, which stays unchanged; a valid file's values
// are copied onto it member by member (ignored members keep their values).
void cdo_load(void* defaults, Type type);

// ---- typed forms ----

template <typename T>
std::string_view cdo_file_name() {
    return cdo_file_name(class_type<T>());
}

template <typename T>
bool save_cdo(const T& value) {
    return cdo_save(&value, class_type<T>());
}

// The class default of T as loaded now (not through the registry). The
// optional initializer runs on the compiled defaults before the file is read.
template <typename T>
T load_cdo(void (*initializer)(T*) = nullptr) {
    T defaults{};
    if (initializer != nullptr) initializer(&defaults);
    cdo_load(&defaults, class_type<T>());
    return defaults;
}

// Test seam: frees every registered class default and clears the registered
// flags, so the next registration loads the files again. Main thread only,
// with no reader of a class default running.
void cdo_registry_reset_for_testing();

}  // namespace tamrik
