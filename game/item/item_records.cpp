#include "game/item/item_records.h"

#include <thread>

#include "engine/assert.h"

namespace tamrik {

namespace {

// A locator travels in one word: the stack index above the pool id.
constexpr u32 LOCATOR_POOL_BITS = 8;
constexpr u64 LOCATOR_POOL_MASK = (u64{1} << LOCATOR_POOL_BITS) - 1;
// A table is grown before it would be more than half full.
constexpr u64 TABLE_LOAD_DIVISOR = 2;

// The finaliser of SplitMix64: item ids are consecutive, and both the shard
// (top bits) and the slot (low bits) need all of an id's bits mixed in.
u64 mix_id(u64 x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

u64 pack(ItemLocator locator) {
    return (static_cast<u64>(locator.stack_index) << LOCATOR_POOL_BITS) | locator.pool_id.value;
}

ItemLocator unpack(u64 value) {
    return ItemLocator{chunk_group_id{value & LOCATOR_POOL_MASK}, static_cast<s64>(value >> LOCATOR_POOL_BITS)};
}

// Whether home lies cyclically in (gap, probe]: an entry there may not move
// back into the gap, or a lookup starting at its home would miss it.
bool home_between(u64 home, u64 gap, u64 probe) {
    if (gap <= probe) return home > gap && home <= probe;
    return home > gap || home <= probe;
}

// The writer's side of a shard's sequence: odd while it changes the shard.
// Slots are stored with release and loaded with acquire rather than fenced:
// a reader that sees a new slot value therefore sees the odd sequence too,
// and its closing sequence load cannot move before its slot loads. (The
// thread sanitizer understands orderings on the atomics, not fences; on x86
// both forms are plain moves.)
class ShardWrite {
public:
    explicit ShardWrite(std::atomic<u32>& sequence) : sequence_(sequence) {
        start_ = sequence_.load(std::memory_order_relaxed);
        sequence_.store(start_ + 1, std::memory_order_relaxed);
    }
    ~ShardWrite() { sequence_.store(start_ + 2, std::memory_order_release); }
    ShardWrite(const ShardWrite&) = delete;
    ShardWrite& operator=(const ShardWrite&) = delete;

private:
    std::atomic<u32>& sequence_;
    u32 start_ = 0;
};

}  // namespace

void append_text(Text_Builder& builder, ItemOwner owner) { format_into(builder, "(%, %)", owner.kind, owner.key); }

void append_text(Text_Builder& builder, ItemLocator locator) {
    format_into(builder, "(%, %)", locator.pool_id, locator.stack_index);
}

ItemLocatorIndex::~ItemLocatorIndex() = default;

std::optional<ItemLocator> ItemLocatorIndex::find(item_id id) const {
    if (id.value == 0) return std::nullopt;
    const u64 hash = mix_id(id.value);
    const Shard& shard = shard_of(hash);
    for (;;) {
        const u32 before = shard.sequence.load(std::memory_order_acquire);
        if (before & 1u) {
            std::this_thread::yield();
            continue;
        }
        bool found = false;
        u64 value = 0;
        if (const Table* table = shard.table.load(std::memory_order_acquire)) {
            u64 i = hash & table->mask;
            // Bounded: a table seen halfway through a write may hold no free slot.
            for (u64 probes = 0; probes <= table->mask; ++probes) {
                const u64 key = table->slots[i].key.load(std::memory_order_acquire);
                if (key == 0) break;
                if (key == id.value) {
                    value = table->slots[i].value.load(std::memory_order_acquire);
                    found = true;
                    break;
                }
                i = (i + 1) & table->mask;
            }
        }
        if (shard.sequence.load(std::memory_order_relaxed) != before) continue;
        if (!found) return std::nullopt;
        return unpack(value);
    }
}

void ItemLocatorIndex::insert_into(Table& table, u64 key, u64 value, u64 hash) {
    u64 i = hash & table.mask;
    for (;;) {
        const u64 held = table.slots[i].key.load(std::memory_order_relaxed);
        if (held == 0 || held == key) {
            table.slots[i].value.store(value, std::memory_order_release);
            table.slots[i].key.store(key, std::memory_order_release);
            return;
        }
        i = (i + 1) & table.mask;
    }
}

void ItemLocatorIndex::grow(Shard& shard) {
    const Table* old = shard.table.load(std::memory_order_relaxed);
    const u64 slots = old ? (old->mask + 1) * 2 : FIRST_TABLE_SLOTS;
    auto grown = std::make_unique<Table>();
    grown->mask = slots - 1;
    grown->slots = std::make_unique<Slot[]>(slots);
    if (old) {
        for (u64 i = 0; i <= old->mask; ++i) {
            const u64 key = old->slots[i].key.load(std::memory_order_relaxed);
            if (key != 0) insert_into(*grown, key, old->slots[i].value.load(std::memory_order_relaxed), mix_id(key));
        }
    }
    shard.table.store(grown.get(), std::memory_order_release);
    shard.tables.push_back(std::move(grown));
}

void ItemLocatorIndex::set(item_id id, ItemLocator locator) {
    if (id.value == 0 || locator.stack_index < 0) return;
    tamrik_assert(locator.pool_id.value <= LOCATOR_POOL_MASK, "item locator pool % out of range", locator.pool_id);
    const u64 hash = mix_id(id.value);
    Shard& shard = shard_of(hash);
    std::lock_guard lock(shard.write_lock);
    ShardWrite write(shard.sequence);
    Table* table = shard.table.load(std::memory_order_relaxed);
    const u64 count = static_cast<u64>(shard.count.load(std::memory_order_relaxed));
    if (!table || (count + 1) * TABLE_LOAD_DIVISOR > table->mask + 1) {
        grow(shard);
        table = shard.table.load(std::memory_order_relaxed);
    }
    u64 i = hash & table->mask;
    for (;;) {
        const u64 held = table->slots[i].key.load(std::memory_order_relaxed);
        if (held == id.value) {
            table->slots[i].value.store(pack(locator), std::memory_order_release);
            return;
        }
        if (held == 0) {
            table->slots[i].value.store(pack(locator), std::memory_order_release);
            table->slots[i].key.store(id.value, std::memory_order_release);
            shard.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        i = (i + 1) & table->mask;
    }
}

bool ItemLocatorIndex::remove(item_id id) {
    if (id.value == 0) return false;
    const u64 hash = mix_id(id.value);
    Shard& shard = shard_of(hash);
    std::lock_guard lock(shard.write_lock);
    Table* table = shard.table.load(std::memory_order_relaxed);
    if (!table) return false;
    u64 gap = hash & table->mask;
    for (;;) {
        const u64 held = table->slots[gap].key.load(std::memory_order_relaxed);
        if (held == 0) return false;
        if (held == id.value) break;
        gap = (gap + 1) & table->mask;
    }
    ShardWrite write(shard.sequence);
    // Backward shift: later entries of the run move into the gap unless their
    // home lies between the gap and where they stand.
    u64 probe = gap;
    for (;;) {
        probe = (probe + 1) & table->mask;
        const u64 key = table->slots[probe].key.load(std::memory_order_relaxed);
        if (key == 0) break;
        if (home_between(mix_id(key) & table->mask, gap, probe)) continue;
        table->slots[gap].value.store(table->slots[probe].value.load(std::memory_order_relaxed),
                                      std::memory_order_release);
        table->slots[gap].key.store(key, std::memory_order_release);
        gap = probe;
    }
    table->slots[gap].key.store(0, std::memory_order_release);
    table->slots[gap].value.store(0, std::memory_order_release);
    shard.count.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

s64 ItemLocatorIndex::size() const {
    s64 total = 0;
    for (const Shard& shard : shards_) total += shard.count.load(std::memory_order_relaxed);
    return total;
}

void ItemLocatorIndex::clear() {
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.write_lock);
        ShardWrite write(shard.sequence);
        shard.table.store(nullptr, std::memory_order_relaxed);
        shard.tables.clear();
        shard.tables.shrink_to_fit();
        shard.count.store(0, std::memory_order_relaxed);
    }
}

}  // namespace tamrik
