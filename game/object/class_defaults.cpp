/*
 * Keeps one class-default record per class id in five fixed families, each a slot array where
 * class id i lives in slot i-1. Registering a family walks its ids, creates each record through
 * the class's value operations, lets cdo_load overlay that class's file, and stores the pointer.
 * The typed getters map a Type to its family id and register the family on first use. cdo_load
 * parses the file into a scratch record and copies it onto the defaults only when parsing
 * succeeds; otherwise it rewrites the file. Each load restores a temporary-storage mark, so the
 * names and text it builds do not pile up.
 */
#include "game/object/class_defaults.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/definitions.h"
#include "engine/runtime_paths.h"
#include "game/object/cdo_json.h"

namespace tamrik {

namespace {

// Largest family (tasks).
constexpr s64 CDO_MAX_SLOT_COUNT = 16;

// One family's registry: slots[i] holds the record for class id i+1, or null when that class has
// no create operation. class_from_id turns an id back into its Type, and registered stops a second
// load.
struct Cdo_Family {
    const s64 slot_count;
    Type (*const class_from_id)(u8 id);
    bool registered = false;
    std::array<void*, CDO_MAX_SLOT_COUNT> slots{};
};

// Each family is bounded by its own slot count, so cdo_slot returns null for ids above it even
// though the array always holds 16 entries.
Cdo_Family cdo_blocks{BLOCK_CDO_SLOT_COUNT, &block_type_from_id};
Cdo_Family cdo_items{ITEM_CDO_SLOT_COUNT, &item_type_from_id};
Cdo_Family cdo_entities{ENTITY_CDO_SLOT_COUNT, &entity_type_from_id};
Cdo_Family cdo_orders{ORDER_CDO_SLOT_COUNT, &order_type_from_id};
Cdo_Family cdo_tasks{TASK_CDO_SLOT_COUNT, &task_type_from_id};

// The loops in register and reset index slots up to slot_count - 1, so a family larger than 16
// would write past the array.
static_assert(BLOCK_CDO_SLOT_COUNT <= CDO_MAX_SLOT_COUNT && ITEM_CDO_SLOT_COUNT <= CDO_MAX_SLOT_COUNT &&
              ENTITY_CDO_SLOT_COUNT <= CDO_MAX_SLOT_COUNT && ORDER_CDO_SLOT_COUNT <= CDO_MAX_SLOT_COUNT &&
              TASK_CDO_SLOT_COUNT <= CDO_MAX_SLOT_COUNT);

void cdo_register_family(Cdo_Family& family) {
    if (family.registered) return;
    // The flag is set before the loop, so a nested registration of this family while its files are
    // loading returns at once instead of loading again.
    family.registered = true;  // before anything is loaded
    // Id 0 is skipped. For blocks, ids 1 to 9 fill slots[0] to slots[8].
    for (s64 value = 1; value <= family.slot_count; ++value) {
        Type type = family.class_from_id(static_cast<u8>(value));
        const CdoValueOps* ops = cdo_value_ops(type);
        // A class without operations or without create keeps a null slot, and its getter answers
        // null.
        if (ops == nullptr || ops->create == nullptr) continue;
        void* record = ops->create();
        cdo_load(record, type);
        family.slots[static_cast<std::size_t>(value - 1)] = record;
    }
}

const void* cdo_slot(Cdo_Family& family, u8 value) {
    cdo_register_family(family);
    // For orders, value 3 exceeds the count of 2 and gives null, and so does value 0.
    if (value < 1 || value > family.slot_count) return nullptr;
    return family.slots[static_cast<std::size_t>(value - 1)];
}

// Each filled slot is destroyed through its class's destroy operation when there is one, and
// cleared either way. Clearing registered makes the next registration read the files again.
void cdo_reset_family(Cdo_Family& family) {
    for (s64 value = 1; value <= family.slot_count; ++value) {
        void*& slot = family.slots[static_cast<std::size_t>(value - 1)];
        if (slot == nullptr) continue;
        const CdoValueOps* ops = cdo_value_ops(family.class_from_id(static_cast<u8>(value)));
        if (ops != nullptr && ops->destroy != nullptr) ops->destroy(slot);
        slot = nullptr;
    }
    family.registered = false;
}

// The whole content of a file; false when it cannot be opened or read.
bool cdo_read_file(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char buffer[4096];
    bool ok = true;
    while (true) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, got);
        // A short read means end of file or an error, and ferror tells which. A file whose length
        // is an exact multiple of 4096 needs one more zero-byte read. The text appended so far
        // stays in the string even when the read fails.
        if (got < sizeof buffer) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    return ok;
}

}  // namespace

void register_block_cdos() { cdo_register_family(cdo_blocks); }
void register_item_cdos() { cdo_register_family(cdo_items); }
void register_entity_cdos() { cdo_register_family(cdo_entities); }
void register_order_cdos() { cdo_register_family(cdo_orders); }
void register_task_cdos() { cdo_register_family(cdo_tasks); }

void register_startup_cdos() {
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();
}

// Each getter converts the Type to its family's enum value. cdo_slot then returns null when that
// value is outside 1..slot_count or the slot stayed empty.
const Block* block_cdo(Type type) {
    return static_cast<const Block*>(cdo_slot(cdo_blocks, static_cast<u8>(block_type_of(type))));
}
const Item* item_cdo(Type type) {
    return static_cast<const Item*>(cdo_slot(cdo_items, static_cast<u8>(item_type_of(type))));
}
const Entity* entity_cdo(Type type) {
    return static_cast<const Entity*>(cdo_slot(cdo_entities, static_cast<u8>(entity_type_of(type))));
}
const Order* order_cdo(Type type) {
    return static_cast<const Order*>(cdo_slot(cdo_orders, static_cast<u8>(order_type_of(type))));
}
const Task* task_cdo(Type type) {
    return static_cast<const Task*>(cdo_slot(cdo_tasks, static_cast<u8>(task_type_of(type))));
}

std::string_view cdo_file_name(Type type) {
    // A null type yields an empty class name in the path. The view points into temporary storage,
    // so it is only valid until that storage is restored to an earlier mark.
    return tprint("%/%.cdo", CDO_FOLDER, type != nullptr ? type->name : std::string_view{});
}

bool cdo_save(const void* record, Type type) {
    // Only the last folder is created: without the game's data folder this
    // fails, and so does the write below.
    std::error_code ignored;
    // The error_code overload keeps a failure from throwing. The result is not checked because a
    // failure shows up again when fopen fails below.
    std::filesystem::create_directory(data_path(CDO_FOLDER), ignored);

    const std::string path = data_path(cdo_file_name(type));
    const std::string text = cdo_write_json(record, type);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // fclose is checked as well because buffered bytes can fail to flush. Both the write and the
    // close must succeed for true.
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

void cdo_load(void* defaults, Type type) {
    Temporary_Storage* storage = context().temporary_storage;
    // Every return below restores this mark, which frees the file name and any JSON text made
    // during the load.
    const Temporary_Storage::Mark mark = storage->mark();
    const std::string_view name = cdo_file_name(type);
    const std::string path = data_path(name);

    std::error_code error;
    // With an error_code, exists returns false when the query fails, so such a file is treated as
    // missing and rewritten.
    if (!std::filesystem::exists(path, error)) {
        log_warning(LOG_TOPIC_CONTENT, "Missing CDO %, writing initializer defaults.", name);
        // The save result is ignored; defaults keeps its compiled values either way.
        cdo_save(defaults, type);
        storage->restore(mark);
        return;
    }

    bool valid = false;
    std::string text;
    const CdoValueOps* ops = cdo_value_ops(type);
    if (!cdo_read_file(path, text)) {
        log_error(LOG_TOPIC_CONTENT, "CDO %: the file cannot be read", name);
    } else if (ops == nullptr || ops->create == nullptr || ops->destroy == nullptr) {
        log_error(LOG_TOPIC_CONTENT, "CDO %: the class has no record operations", name);
    } else {
        // Read into a second record that starts from the compiled defaults, so
        // a rejected file leaves the class default untouched.
        void* read = ops->create();
        valid = cdo_read_json(text, read, type, name);
        // defaults changes only after a successful parse. A failed parse leaves every member at
        // its compiled value.
        if (valid) cdo_copy_json_fields(defaults, read, type);
        ops->destroy(read);
    }
    // All three failures rewrite the file from defaults, including an existing file that could not
    // be read.
    if (!valid) {
        log_warning(LOG_TOPIC_CONTENT, "Invalid CDO %, regenerating from initializer defaults.", name);
        cdo_save(defaults, type);
    }
    storage->restore(mark);
}

void cdo_registry_reset_for_testing() {
    cdo_reset_family(cdo_blocks);
    cdo_reset_family(cdo_items);
    cdo_reset_family(cdo_entities);
    cdo_reset_family(cdo_orders);
    cdo_reset_family(cdo_tasks);
}

}  // namespace tamrik
