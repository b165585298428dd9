// Shared set-up of the item tests: a blank world with its journals, the
// items' committed-change lookups installed, the item id counter at 1, and a
// small stockpile table standing in for the stockpiles module (rectangles of
// tiles with one slot per tile in row-major order). Helpers place holders
// (elves, workshops, exchanges, stockpiles) and check every link of every
// pooled stack.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../changes/committed_change_test_support.h"
#include "game/item/item_consumption.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_search.h"
#include "game/item/item_spawning.h"
#include "game/item/item_storage_port.h"
#include "game/world/step_hooks.h"

namespace tamrik {

// ---- the stockpile table ----

struct TestStockpiles {
    std::map<u64, Stockpile> table;
    u64 next_id = 1;
    s64 published_updates = 0;
    bool refuse_updates = false;
};

inline TestStockpiles& test_stockpiles() {
    static TestStockpiles stockpiles;
    return stockpiles;
}

inline s64 test_stockpile_width(const Stockpile* s) { return s ? std::max<s64>(0, s->end.x - s->start.x) : 0; }
inline s64 test_stockpile_height(const Stockpile* s) { return s ? std::max<s64>(0, s->end.y - s->start.y) : 0; }

inline s64 test_stockpile_slot_index(const Stockpile* s, world_tile tile) {
    if (!s) return -1;
    if (tile.x < s->start.x || tile.x >= s->end.x || tile.y < s->start.y || tile.y >= s->end.y) return -1;
    return (tile.y - s->start.y) * test_stockpile_width(s) + (tile.x - s->start.x);
}

inline void test_init_stockpile_slots(Stockpile* s) {
    const s64 width = test_stockpile_width(s);
    const s64 count = width * test_stockpile_height(s);
    s->item_slots.slots.assign(static_cast<std::size_t>(count), ItemSlot{});
    for (s64 i = 0; i < count; ++i) {
        ItemSlot& slot = s->item_slots.slots[static_cast<std::size_t>(i)];
        slot.owner = stockpile_item_owner(s->id);
        slot.index = i;
        slot.pos = world_tile{s->start.x + i % width, s->start.y + i / width};
        slot.state = ITEM_SLOT_STATE::NONE;
    }
}

inline void test_stockpile_recount(Stockpile* s) {
    s->current = 0;
    for (const ItemSlot& slot : s->item_slots.slots) s->current += slot.state != ITEM_SLOT_STATE::NONE ? 1 : 0;
}

inline Stockpile* test_find_stockpile(stockpile_id id) {
    auto found = test_stockpiles().table.find(id.value);
    return found == test_stockpiles().table.end() ? nullptr : &found->second;
}

inline bool test_store_stockpile_slot(Stockpile* s, const ItemSlot& slot) {
    if (!s) return false;
    if (s->item_slots.slots.empty()) test_init_stockpile_slots(s);
    const s64 index = test_stockpile_slot_index(s, slot.pos);
    if (index < 0 || index >= static_cast<s64>(s->item_slots.slots.size())) return false;
    ItemSlot stored = slot;
    stored.owner = stockpile_item_owner(s->id);
    s->item_slots.slots[static_cast<std::size_t>(index)] = stored;
    test_stockpile_recount(s);
    return true;
}

inline void test_bump_stockpile_revision(Stockpile* s) {
    if (!s) return;
    s->revision += 1;
    if (s->revision == 0) s->revision = 1;
}

inline bool test_publish_stockpile_update(Stockpile* s) {
    if (!s || test_stockpiles().refuse_updates) return false;
    test_stockpiles().published_updates += 1;
    return record_stockpile_committed_change(s, CommittedWorldOperation::UPDATE);
}

inline void install_test_stockpiles() {
    test_stockpiles() = TestStockpiles{};
    item_stockpile_services() =
        ItemStockpileServices{&test_find_stockpile, &test_store_stockpile_slot, &test_bump_stockpile_revision,
                              &test_publish_stockpile_update};
}

// A stockpile of the player over [start, end), its tile slots laid out.
inline Stockpile* make_test_stockpile(player_id owner, world_tile start, world_tile end) {
    TestStockpiles& t = test_stockpiles();
    Stockpile stockpile;
    stockpile.id = stockpile_id{t.next_id++};
    stockpile.owner_id = owner;
    stockpile.start = start;
    stockpile.end = end;
    stockpile.revision = 1;
    stockpile.capacity = (end.x - start.x) * (end.y - start.y);
    Stockpile& stored = t.table[stockpile.id.value] = stockpile;
    test_init_stockpile_slots(&stored);
    return &stored;
}

// ---- holders ----

// An elf of the player standing on the tile, in the group of the tile's chunk.
inline Elf* make_elf(world_tile tile, player_id owner = player_id{1}) {
    ChunkGroup* group = get_chunk_group(tile);
    EXPECT_NE(group, nullptr);
    Elf elf;
    elf.id = next_entity_id();
    elf.owner_id = owner;
    elf.p = tile_to_world_center(tile);
    EXPECT_TRUE(entity_storage_add(&group->entities, elf));
    register_entity_in_group(elf.id, group);
    return static_cast<Elf*>(find_entity_by_id(&group->entities, elf.id));
}

template <typename T>
T* place_block(world_tile tile, player_id owner = player_id{1}) {
    T block;
    init_block(block, next_block_id(), owner, tile);
    EXPECT_TRUE(insert_block_into_world_storage(get_chunk(tile), block));
    return static_cast<T*>(get_block_raw(block.id));
}

// ---- the fixture ----

inline void reset_item_state_for_test() {
    reset_committed_change_state_for_test();
    install_item_committed_change_lookups();
    install_test_stockpiles();
    object_id_counters().item.store(OBJECT_FIRST_ID);
}

inline void release_item_state_after_test() {
    reset_item_state_for_test();
    item_stockpile_services() = ItemStockpileServices{};
    release_committed_change_state_after_test();
}

class ItemTest : public ::testing::Test {
protected:
    void SetUp() override { reset_item_state_for_test(); }
    void TearDown() override { release_item_state_after_test(); }
};

// ---- looking at the items ----

inline s64 pooled_stack_count() {
    s64 count = 0;
    for (const ChunkGroup* group : world_tilemap().active_groups) count += static_cast<s64>(group->item_pool.stacks.size());
    return count;
}

// Slot storages of holders that live outside the test world's tables (the
// real stockpile table, in the stockpile tests); null: none.
using ExtraSlotStorages = void (*)(std::vector<ItemSlotStorage*>& storages);
inline ExtraSlotStorages& extra_slot_storages() {
    static ExtraSlotStorages extra = nullptr;
    return extra;
}

// The slot storages of every holder the test world has.
inline std::vector<ItemSlotStorage*> every_slot_storage() {
    std::vector<ItemSlotStorage*> storages;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        storages.push_back(&group->world_item_slots);
        for_each_entity(group->entities, [&](Entity& entity) { storages.push_back(&entity.item_slots); });
    }
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        for (Workshop& workshop : chunk.blocks._workshop) storages.push_back(&workshop.item_slots);
        for (Exchange& exchange : chunk.blocks._exchange) storages.push_back(&exchange.item_slots);
    }
    for (auto& [id, stockpile] : test_stockpiles().table) storages.push_back(&stockpile.item_slots);
    if (extra_slot_storages() != nullptr) extra_slot_storages()(storages);
    return storages;
}

// Every pool validates fully; every pooled stack has its locator entry and
// its slot; every slot holding a stack belongs to exactly one pooled stack;
// the locator index holds exactly the pooled stacks. "" when all holds, else
// the first fault.
inline std::string item_links_fault() {
    s64 pooled = 0;
    std::map<u64, int> slots_of_stack;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        if (!validate_item_pool(group->id)) return sprint("pool % does not validate", group->id);
        for (const ItemStack& stack : group->item_pool.stacks) {
            ++pooled;
            if (!get_item_raw(stack.id)) return sprint("stack % not found by id", stack.id);
            if (!get_item_slot_raw(stack.id)) return sprint("stack % has no slot", stack.id);
        }
    }
    for (ItemSlotStorage* storage : every_slot_storage()) {
        for (const ItemSlot& slot : storage->slots) {
            if (slot.stack_id.value == 0) continue;
            slots_of_stack[slot.stack_id.value] += 1;
            if (slot.state != ITEM_SLOT_STATE::OCCUPIED) return sprint("slot of stack % is not OCCUPIED", slot.stack_id);
            if (slot_get_stack(&slot) == nullptr) return sprint("slot of stack % names no pooled stack", slot.stack_id);
        }
    }
    for (const auto& [id, count] : slots_of_stack) {
        if (count != 1) return sprint("stack % sits in % slots", id, count);
    }
    if (static_cast<s64>(slots_of_stack.size()) != pooled) {
        return sprint("% slots hold stacks, % stacks pooled", slots_of_stack.size(), pooled);
    }
    const s64 located = world_tilemap().item_locator_index.size();
    if (located != pooled) return sprint("% locator entries, % stacks pooled", located, pooled);
    return "";
}

// The change recorded for the item anywhere, or null.
inline const CommittedWorldChange* recorded_item_change(item_id id) {
    if (const CommittedWorldChange* c =
            find_committed_world_change(global_committed_changes(), CommittedWorldObjectKind::ITEM, id.value, 0)) {
        return c;
    }
    for (const ChunkGroup& group : world_tilemap().groups) {
        if (const CommittedWorldChange* c =
                find_committed_world_change(&group.committed_changes, CommittedWorldObjectKind::ITEM, id.value, 0)) {
            return c;
        }
    }
    return nullptr;
}

}  // namespace tamrik
