/*
 * Runs the hauling scan once per call. Each active group that has an elf whose owner had a free
 * tile is walked slot by slot: a haulable Log goes to the owner of its nearest elf, and that
 * owner's nearest stockpile with a free tile is picked. The installed transaction then reserves
 * the tile and the stack. A function-static HaulScan, cleared when each scan starts, keeps hints
 * that stay valid because a scan only takes tiles. find_stockpile_haul_target runs the same search
 * without hints.
 */
#include "game/stockpile/stockpile_hauling.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/math.h"
#include "game/entity/elf.h"
#include "game/item/item_pool.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// The hints of one scan; kept between scans so a steady scan allocates nothing.
struct HaulScan {
    // (stockpile id, the first slot that may still be free); flat, so a
    // steady scan allocates nothing.
    std::vector<std::pair<u64, s64>> first_free;

    // Linear search over the flat list; the first lookup of a stockpile adds it with hint 0.
    s64* hint_of(stockpile_id id) {
        for (auto& [key, index] : first_free) {
            if (key == id.value) return &index;
        }
        first_free.emplace_back(id.value, 0);
        return &first_free.back().second;
    }
    // Owners found without a free tile.
    std::vector<u64> owners_without_tile;
    // Owners with a free tile when the scan began (a scan only takes tiles).
    std::vector<u64> owners_with_tile;

    void clear() {
        first_free.clear();
        owners_without_tile.clear();
        owners_with_tile.clear();
    }
    bool owner_had_tile(player_id owner) const {
        return std::find(owners_with_tile.begin(), owners_with_tile.end(), owner.value) != owners_with_tile.end();
    }
    bool owner_has_no_tile(player_id owner) const {
        return std::find(owners_without_tile.begin(), owners_without_tile.end(), owner.value) !=
               owners_without_tile.end();
    }
};

// Function-static, so the vectors keep their capacity between scans.
HaulScan& scan_hints() {
    static HaulScan scan;
    return scan;
}

bool any_free_stockpile_tile() {
    bool any = false;
    for_each_stockpile([&](Stockpile& stockpile) { any = any || stockpile.current < stockpile.capacity; });
    return any;
}

void note_owners_with_tiles(HaulScan* scan) {
    for_each_stockpile([&](Stockpile& stockpile) {
        // Each owner is recorded at most once, however many stockpiles it has.
        if (stockpile.current < stockpile.capacity && !scan->owner_had_tile(stockpile.owner_id)) {
            scan->owners_with_tile.push_back(stockpile.owner_id.value);
        }
    });
}

// Whatever elf of the group stands nearest, its owner has nowhere to haul to.
bool group_has_no_haulers(const HaulScan& scan, ChunkGroup& group) {
    // Example: a group with elves of owners 3 and 5, where only owner 5 had a free tile, is not
    // skipped.
    for (const Elf& elf : group.entities._elf) {
        if (scan.owner_had_tile(elf.owner_id)) return false;
    }
    return true;
}

// get_next_stockpile_tile, from the scan's hint on.
std::optional<world_tile> next_free_tile(HaulScan* scan, Stockpile& stockpile) {
    if (stockpile.item_slots.slots.empty()) init_stockpile_slots(&stockpile);
    const std::vector<ItemSlot>& slots = stockpile.item_slots.slots;
    s64* hint = scan != nullptr ? scan->hint_of(stockpile.id) : nullptr;
    // Starts at the hint: slots before it were found taken earlier in this scan, and nothing frees
    // them until the scan ends.
    for (s64 i = hint != nullptr ? *hint : 0; i < static_cast<s64>(slots.size()); ++i) {
        if (slots[static_cast<std::size_t>(i)].state != ITEM_SLOT_STATE::NONE) continue;
        // The hint stays on the free slot itself, not past it, because the offer may be refused
        // and the tile stay free.
        if (hint != nullptr) *hint = i;
        return slots[static_cast<std::size_t>(i)].pos;
    }
    // A full stockpile's hint is set to its size, so later calls skip the loop.
    if (hint != nullptr) *hint = static_cast<s64>(slots.size());
    return std::nullopt;
}

// find_best_stockpile_for_owner with the scan's hints (the same answer).
Stockpile* best_stockpile(HaulScan* scan, player_id owner, world_tile tile, world_tile* free_tile) {
    Stockpile* best = nullptr;
    world_tile best_tile{};
    f32 best_distance = std::numeric_limits<f32>::max();
    const world_pos from = tile_to_world(tile);
    for_each_stockpile([&](Stockpile& stockpile) {
        if (stockpile.owner_id != owner || stockpile.current >= stockpile.capacity) return;
        const std::optional<world_tile> free = next_free_tile(scan, stockpile);
        if (!free) return;
        const f32 d = distance(from, tile_to_world(*free));
        // Equal distances go to the lower stockpile id, as in find_best_stockpile_for_owner, so
        // the hints do not change which stockpile is chosen.
        if (best == nullptr || d < best_distance || (d == best_distance && stockpile.id.value < best->id.value)) {
            best = &stockpile;
            best_distance = d;
            best_tile = *free;
        }
    });
    // free_tile is written only when a stockpile is found.
    if (best != nullptr) *free_tile = best_tile;
    return best;
}

std::optional<StockpileHaulTarget> haul_target(HaulScan* scan, const ItemSlot& slot) {
    if (!stack_is_haulable(slot_get_stack(&slot))) return std::nullopt;
    const Elf* elf = get_closest_elf(slot.pos);
    // When the nearest elf is destroyed or has no owner, no other elf is tried.
    if (elf == nullptr || (elf->lifecycle_state & ENTITY_STATE::DESTROYED) == ENTITY_STATE::DESTROYED ||
        elf->owner_id.value == 0) {
        return std::nullopt;
    }
    // An owner already found without a tile is skipped before the stockpile search.
    if (scan != nullptr && scan->owner_has_no_tile(elf->owner_id)) return std::nullopt;
    Player* player = get_player(elf->owner_id);
    if (player == nullptr || player->task_manager == nullptr) return std::nullopt;
    world_tile tile{};
    Stockpile* target = best_stockpile(scan, player->id, slot.pos, &tile);
    if (target == nullptr) {
        // This push happens only after owner_has_no_tile returned false, so each owner is listed
        // once.
        if (scan != nullptr) scan->owners_without_tile.push_back(player->id.value);
        return std::nullopt;
    }
    return StockpileHaulTarget{player, target, tile};
}

}  // namespace

StockpileHaulCallSites& stockpile_haul_call_sites() {
    static StockpileHaulCallSites sites;
    return sites;
}

bool stack_is_haulable(const ItemStack* stack) {
    return stack != nullptr && stack->item_type == &type::Log && stack->count >= 1 &&
           (stack->state & (ITEM_STATE::DESTROYED | ITEM_STATE::RESERVED)) == ITEM_STATE::NONE;
}

std::optional<StockpileHaulTarget> find_stockpile_haul_target(const ItemSlot& slot) {
    return haul_target(nullptr, slot);
}

s64 schedule_stockpile_hauling() {
    // With no free tile anywhere, not a single stack is looked at.
    if (!any_free_stockpile_tile()) return 0;
    HaulScan& scan = scan_hints();
    scan.clear();
    note_owners_with_tiles(&scan);
    const StockpileHaulCallSites& sites = stockpile_haul_call_sites();
    s64 count = 0;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        if (group_has_no_haulers(scan, *group)) continue;
        // Index-based: a transaction may add to no group's world slots, but
        // the loop keeps no reference across it.
        for (std::size_t i = 0; i < group->world_item_slots.slots.size(); ++i) {
            const ItemSlot& slot = group->world_item_slots.slots[i];
            const std::optional<StockpileHaulTarget> target = haul_target(&scan, slot);
            // With no transaction installed, candidates are still found but nothing is made.
            if (!target || sites.schedule_transaction == nullptr) continue;
            ItemStack* stack = slot_get_stack(&slot);
            if (sites.schedule_transaction(target->player, stack, target->stockpile, target->tile) != nullptr) {
                count += 1;
            }
        }
        // Checked after each group, not after each slot, so the rest of a group is still walked
        // once the tiles are gone.
        if (!any_free_stockpile_tile()) break;
    }
    return count;
}

}  // namespace tamrik
