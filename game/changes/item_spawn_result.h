// The outcome of spawning or attaching an item stack, shared by the item
// spawners and by the code that publishes or undoes a spawn.
//
// Plain values: no ownership; any thread.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

enum class ItemSpawnOperation : u8 {
    NONE = 0,    // failure
    CREATE = 1,  // a new stack was added
    UPDATE = 2,  // the items were merged into an existing stack
};

enum class ItemSpawnError : u8 {
    NONE = 0,
    INVALID_ITEM_TYPE = 1,
    INVALID_ID = 2,
    INVALID_COUNT = 3,
    COUNT_OVERFLOW = 4,
    IDENTITY_CONFLICT = 5,
    MISSING_CHUNK_GROUP = 6,
    CHUNK_GROUP_MISMATCH = 7,
    STORAGE_INSERT_FAILED = 8,
};

struct ItemSpawnResult {
    u8 ok = 0;
    item_id id{};      // the stack that now holds the items; 0 on failure
    u64 revision = 0;  // that stack's revision right after the operation; 0 on failure
    ItemSpawnOperation operation = ItemSpawnOperation::NONE;
    ItemSpawnError error = ItemSpawnError::NONE;
};

constexpr ItemSpawnResult item_spawn_success(item_id id, ItemSpawnOperation operation, u64 revision) {
    return ItemSpawnResult{1, id, revision, operation, ItemSpawnError::NONE};
}

constexpr ItemSpawnResult item_spawn_failure(ItemSpawnError error) {
    return ItemSpawnResult{0, item_id{}, 0, ItemSpawnOperation::NONE, error};
}

}  // namespace tamrik
