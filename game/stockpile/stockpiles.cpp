/*
 * Keeps the table of stockpiles: a function-static map from id to record, plus the next id. A
 * stockpile covers the rectangle from start (inclusive) to end (exclusive), with one ItemSlot per
 * tile in row-major order; capacity is the area and current counts the slots that are not NONE. A
 * slot change is stored in memory, then the revision is bumped, then the UPDATE is published
 * (stockpile_set_slot does all three). Creation rolls back if its CREATE cannot be published, and
 * removal is refused while any slot holds a stack. A lifetime reset empties the table.
 */
#include "game/stockpile/stockpiles.h"

#include <algorithm>
#include <limits>

#include "engine/lifetime.h"
#include "engine/math.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_pool.h"
#include "game/item/item_storage_port.h"
#include "game/world/chunk.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace stockpile_detail {
StockpileTable& table() {
    static StockpileTable t;
    return t;
}
}  // namespace stockpile_detail

namespace {

using stockpile_detail::table;

ItemSlot fresh_slot(const Stockpile* stockpile, s64 index, s64 width) {
    ItemSlot slot{};
    slot.owner = stockpile_item_owner(stockpile->id);
    slot.index = index;
    // Row-major: index 7 at width 3 gives start.x + 1, start.y + 2.
    slot.pos = world_tile{stockpile->start.x + index % width, stockpile->start.y + index / width};
    slot.state = ITEM_SLOT_STATE::NONE;
    slot.pool_index = -1;
    return slot;
}

}  // namespace

s64 stockpile_width(const Stockpile* stockpile) {
    // Clamped at 0, so reversed corners give zero width rather than a negative one.
    return stockpile ? std::max<s64>(0, stockpile->end.x - stockpile->start.x) : 0;
}

s64 stockpile_height(const Stockpile* stockpile) {
    return stockpile ? std::max<s64>(0, stockpile->end.y - stockpile->start.y) : 0;
}

s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile) {
    if (stockpile == nullptr) return STOCKPILE_NO_SLOT;
    if (tile.x < stockpile->start.x || tile.x >= stockpile->end.x || tile.y < stockpile->start.y ||
        tile.y >= stockpile->end.y) {
        return STOCKPILE_NO_SLOT;
    }
    // Example: start (10,20), end (13,22), tile (12,21) gives 1*3 + 2 = 5.
    return (tile.y - stockpile->start.y) * stockpile_width(stockpile) + (tile.x - stockpile->start.x);
}

void init_stockpile_slots(Stockpile* stockpile) {
    if (stockpile == nullptr) return;
    const s64 width = stockpile_width(stockpile);
    // A zero-width or zero-height rectangle gives no slots.
    const s64 count = width * stockpile_height(stockpile);
    std::vector<ItemSlot>& slots = stockpile->item_slots.slots;
    slots.clear();
    slots.reserve(static_cast<std::size_t>(count));
    for (s64 i = 0; i < count; ++i) slots.push_back(fresh_slot(stockpile, i, width));
}

void init_stockpile(Stockpile* stockpile, player_id owner, world_tile start, world_tile end) {
    // The id is taken from the counter at once, so a stockpile that is later refused still spends
    // it.
    stockpile->id = stockpile_id{table().next_id++};
    stockpile->owner_id = owner;
    stockpile->start = start;
    stockpile->end = end;
    stockpile->revision = 1;
    stockpile->capacity = (end.x - start.x) * (end.y - start.y);
    init_stockpile_slots(stockpile);
}

world_tile make_world_tile(s64 x, s64 y) { return world_tile{x, y}; }

Stockpile* find_stockpile_by_id(stockpile_id id) {
    auto found = table().records.find(id.value);
    return found == table().records.end() ? nullptr : &found->second;
}

s64 stockpile_count() { return static_cast<s64>(table().records.size()); }

Stockpile* stockpile_table_insert(const Stockpile& stockpile) {
    // Any record with the same id is overwritten.
    Stockpile& stored = table().records[stockpile.id.value];
    stored = stockpile;
    return &stored;
}

Stockpile* create_stockpile_in_world(player_id owner, world_tile start, world_tile end) {
    Stockpile stockpile;
    init_stockpile(&stockpile, owner, start, end);
    // Corners on one row or column give zero area and no stockpile.
    if (stockpile.capacity <= 0) return nullptr;
    const stockpile_id id = stockpile.id;
    table().records.emplace(id.value, std::move(stockpile));
    Stockpile* stored = find_stockpile_by_id(id);
    if (stored == nullptr) return nullptr;
    if (!stockpile_publish_create(stored)) {
        // The record is erased if its CREATE cannot be recorded; the id stays spent.
        table().records.erase(id.value);
        return nullptr;
    }
    return stored;
}

StockpileRemovalHook& stockpile_removal_hook() {
    static StockpileRemovalHook hook = nullptr;
    return hook;
}

bool remove_stockpile_from_world(stockpile_id id) {
    Stockpile* stockpile = find_stockpile_by_id(id);
    if (stockpile == nullptr) return false;
    for (const ItemSlot& slot : stockpile->item_slots.slots) {
        // A slot with a stack id, or one marked OCCUPIED, blocks removal; a RESERVED slot without
        // a stack does not.
        if (slot.stack_id.value != 0 || slot.state == ITEM_SLOT_STATE::OCCUPIED) return false;
    }
    table().records.erase(id.value);
    if (find_stockpile_by_id(id) != nullptr) return false;
    // The hook runs only after the record is gone.
    if (stockpile_removal_hook() != nullptr) stockpile_removal_hook()(id);
    return true;
}

void deinit_authoritative_stockpiles() {
    table().records.clear();
    table().next_id = STOCKPILE_FIRST_ID;
}
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES + 1, deinit_authoritative_stockpiles);

void bump_next_stockpile_id(stockpile_id id) {
    // Keeps the counter above every known id: with id 7 and next_id 5, next_id becomes 8.
    if (id.value >= table().next_id) table().next_id = id.value + 1;
}

u64 next_stockpile_id() { return table().next_id; }

bool stockpile_store_slot_in_memory(Stockpile* stockpile, const ItemSlot& slot) {
    if (stockpile == nullptr) return false;
    world_guard_check_write("stockpile slots");
    if (stockpile->item_slots.slots.empty()) init_stockpile_slots(stockpile);
    const s64 index = stockpile_slot_index(stockpile, slot.pos);
    if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) return false;
    ItemSlot stored = slot;
    // The owner is always restamped, so whatever owner the caller put in the slot is ignored.
    stored.owner = stockpile_item_owner(stockpile->id);
    stockpile->item_slots.slots[static_cast<std::size_t>(index)] = stored;
    // Recounts the whole vector on every store, so current always matches the slot states.
    stockpile_recount(stockpile);
    return true;
}

bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot) {
    if (!stockpile_store_slot_in_memory(stockpile, slot)) return false;
    stockpile_bump_revision(stockpile);
    return stockpile_publish_update(stockpile);
}

void stockpile_recount(Stockpile* stockpile) {
    if (stockpile == nullptr) return;
    s64 used = 0;
    for (const ItemSlot& slot : stockpile->item_slots.slots) used += slot.state != ITEM_SLOT_STATE::NONE ? 1 : 0;
    stockpile->current = used;
}

void stockpile_bump_revision(Stockpile* stockpile) {
    if (stockpile == nullptr) return;
    stockpile->revision += 1;
    // If the revision wraps around, it becomes 1 instead of 0.
    if (stockpile->revision == 0) stockpile->revision = 1;
}

std::optional<world_tile> get_next_stockpile_tile(stockpile_id id) {
    Stockpile* stockpile = find_stockpile_by_id(id);
    if (stockpile == nullptr) return std::nullopt;
    if (stockpile->item_slots.slots.empty()) init_stockpile_slots(stockpile);
    for (const ItemSlot& slot : stockpile->item_slots.slots) {
        // Returns the first NONE slot in row-major order, which is the answer that
        // next_free_tile's hint reproduces.
        if (slot.state == ITEM_SLOT_STATE::NONE) return slot.pos;
    }
    return std::nullopt;
}

Stockpile* find_best_stockpile_for_owner(player_id owner, world_tile tile) {
    Stockpile* best = nullptr;
    f32 best_distance = std::numeric_limits<f32>::max();
    const world_pos from = tile_to_world(tile);
    for (auto& [key, stockpile] : table().records) {
        if (stockpile.owner_id != owner || stockpile.current >= stockpile.capacity) continue;
        const std::optional<world_tile> free = get_next_stockpile_tile(stockpile.id);
        if (!free) continue;
        const f32 d = distance(from, tile_to_world(*free));
        // Ties go to the lower id whatever order the map iterates in.
        if (best == nullptr || d < best_distance || (d == best_distance && stockpile.id.value < best->id.value)) {
            best = &stockpile;
            best_distance = d;
        }
    }
    return best;
}

bool stockpile_publish_create(Stockpile* stockpile) {
    return stockpile != nullptr && record_stockpile_committed_change(stockpile, CommittedWorldOperation::CREATE);
}

bool stockpile_publish_update(Stockpile* stockpile) {
    return stockpile != nullptr && record_stockpile_committed_change(stockpile, CommittedWorldOperation::UPDATE);
}

void install_stockpile_item_services() {
    // Gives the item code these four functions through item_stockpile_services, without it calling
    // into this file directly.
    item_stockpile_services() = ItemStockpileServices{&find_stockpile_by_id, &stockpile_store_slot_in_memory,
                                                      &stockpile_bump_revision, &stockpile_publish_update};
}

}  // namespace tamrik
