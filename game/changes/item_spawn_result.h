// The outcome of spawning or attaching an item stack, shared by the item
// spawners and by the code that publishes or undoes a spawn.
//
// Plain values: no ownership; any thread.
#pragma once

#include "engine/format.h"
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

// Value names ("CREATE", "COUNT_OVERFLOW"); the number for any other value.
inline void append_text(Text_Builder& builder, ItemSpawnOperation value) {
    switch (value) {
        case ItemSpawnOperation::NONE: builder.append("NONE"); return;
        case ItemSpawnOperation::CREATE: builder.append("CREATE"); return;
        case ItemSpawnOperation::UPDATE: builder.append("UPDATE"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

inline void append_text(Text_Builder& builder, ItemSpawnError value) {
    switch (value) {
        case ItemSpawnError::NONE: builder.append("NONE"); return;
        case ItemSpawnError::INVALID_ITEM_TYPE: builder.append("INVALID_ITEM_TYPE"); return;
        case ItemSpawnError::INVALID_ID: builder.append("INVALID_ID"); return;
        case ItemSpawnError::INVALID_COUNT: builder.append("INVALID_COUNT"); return;
        case ItemSpawnError::COUNT_OVERFLOW: builder.append("COUNT_OVERFLOW"); return;
        case ItemSpawnError::IDENTITY_CONFLICT: builder.append("IDENTITY_CONFLICT"); return;
        case ItemSpawnError::MISSING_CHUNK_GROUP: builder.append("MISSING_CHUNK_GROUP"); return;
        case ItemSpawnError::CHUNK_GROUP_MISMATCH: builder.append("CHUNK_GROUP_MISMATCH"); return;
        case ItemSpawnError::STORAGE_INSERT_FAILED: builder.append("STORAGE_INSERT_FAILED"); return;
    }
    append_text(builder, static_cast<u8>(value));
}

constexpr ItemSpawnResult item_spawn_success(item_id id, ItemSpawnOperation operation, u64 revision) {
    return ItemSpawnResult{1, id, revision, operation, ItemSpawnError::NONE};
}

constexpr ItemSpawnResult item_spawn_failure(ItemSpawnError error) {
    return ItemSpawnResult{0, item_id{}, 0, ItemSpawnOperation::NONE, error};
}

}  // namespace tamrik
