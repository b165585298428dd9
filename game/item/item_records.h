// The records that hold item stacks, kept apart from the operations on them so
// that the world map can own them: a chunk group's `ItemPool` (its stacks and,
// index for index, where each one sits) and the tilemap's item locator index
// (stack id -> pool and index in that pool). The operations that keep the
// three links of a stack consistent are in game/item/item_pool.h.
//
// Ownership: each `ChunkGroup` owns one `ItemPool` by value; the tilemap owns
// the one `ItemLocatorIndex`. A pointer or reference into a pool's arrays is
// invalidated by the next add to or removal from that pool.
//
// Threads:
// - An `ItemPool` has no lock: its group's thread writes it during the step,
//   the main thread outside the step. A second thread needs the cross-group
//   guard (see docs/ARCHITECTURE.md, "Items").
// - `ItemLocatorIndex` is safe for concurrent use by any number of threads,
//   lookups included: ids are spread over shards; a writer takes its shard's
//   mutex and marks the shard's sequence odd while it writes; a lookup takes
//   no lock and writes nothing shared, it reads the shard between two equal
//   even sequence values and retries otherwise. Tables outgrown while readers
//   may still be in them are kept until `clear`, which must run while no other
//   thread uses the index (the world reset, between frames).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/format.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Where the stack at the same index of a pool sits: its holder and the index
// of its slot in the holder's slot storage.
struct ItemPlacement {
    ItemOwner owner{};
    s64 slot_index = -1;
};

// Every stack held within one chunk group; `placements[i]` belongs to `stacks[i]`.
struct ItemPool {
    std::vector<ItemStack> stacks;
    std::vector<ItemPlacement> placements;
};

// A stack's pool (the chunk group's id) and its index in that pool.
struct ItemLocator {
    chunk_group_id pool_id{};
    s64 stack_index = -1;
};

constexpr bool operator==(ItemLocator a, ItemLocator b) {
    return a.pool_id == b.pool_id && a.stack_index == b.stack_index;
}

// Holders are equal when kind and key are.
constexpr bool item_owner_equal(ItemOwner a, ItemOwner b) { return a.kind == b.kind && a.key == b.key; }

// "(CHUNK_GROUP, 3)".
void append_text(Text_Builder& builder, ItemOwner owner);
void append_text(Text_Builder& builder, ItemLocator locator);

class ItemLocatorIndex {
public:
    // Shards of the id space (a power of two); writers contend per shard.
    static constexpr u32 SHARD_COUNT = 64;
    // Slots a shard's first table holds (a power of two).
    static constexpr u64 FIRST_TABLE_SLOTS = 16;

    ItemLocatorIndex() = default;
    ItemLocatorIndex(const ItemLocatorIndex&) = delete;
    ItemLocatorIndex& operator=(const ItemLocatorIndex&) = delete;
    ~ItemLocatorIndex();

    // The entry of id; nullopt when there is none (always for id 0).
    std::optional<ItemLocator> find(item_id id) const;
    // Inserts or replaces the entry of id. Id 0 and a negative stack index
    // are ignored (no stack carries them).
    void set(item_id id, ItemLocator locator);
    // Removes the entry of id; false when there was none.
    bool remove(item_id id);
    // Entries in the index (each shard's count read once; exact while no
    // writer runs).
    s64 size() const;
    // Drops every entry and releases every table. No other thread may use the
    // index meanwhile.
    void clear();

private:
    struct Slot {
        std::atomic<u64> key{0};    // 0: free
        std::atomic<u64> value{0};  // stack index << 8 | pool id
    };
    struct Table {
        u64 mask = 0;  // slot count - 1
        std::unique_ptr<Slot[]> slots;
    };
    struct alignas(64) Shard {
        std::atomic<u32> sequence{0};  // odd while a writer changes the shard
        std::atomic<Table*> table{nullptr};
        std::atomic<s64> count{0};
        std::mutex write_lock;
        // The table in use and the ones it replaced (see the header comment).
        std::vector<std::unique_ptr<Table>> tables;
    };

    Shard& shard_of(u64 hash) { return shards_[hash >> SHARD_SHIFT]; }
    const Shard& shard_of(u64 hash) const { return shards_[hash >> SHARD_SHIFT]; }
    // Writers only, holding the shard's lock and with its sequence odd.
    static void grow(Shard& shard);
    static void insert_into(Table& table, u64 key, u64 value, u64 hash);

    static constexpr u32 SHARD_SHIFT = 64 - 6;
    static_assert((u64{1} << (64 - SHARD_SHIFT)) == SHARD_COUNT);

    std::array<Shard, SHARD_COUNT> shards_;
};

}  // namespace tamrik
