/*
 * Each search takes the guard over every active group and the world, scans the active groups,
 * picks one stack by the key comparisons and reserves it before the guard is released. The stack
 * search keeps the best candidate in a single scan of world slots. The owned-item and tool
 * searches instead fill a scratch list sized to what they scan, sort it, and run their path or
 * route test in that order until one candidate passes. The amount queries sum matching stack
 * counts pool by pool and take no guard.
 */
#include "game/item/item_search.h"

#include <algorithm>
#include <span>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/item/item_guard.h"
#include "game/item/item_pool.h"
#include "game/item/tools.h"
#include "game/navigation/pathfinding.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

// The least number of items a log haul takes.
constexpr s64 LOG_MINIMUM_COUNT = 1;
// A stack's interaction path ends next to it on one of the four straight sides.
constexpr bool INTERACTION_INCLUDES_DIAGONALS = false;

// Null, DESTROYED or RESERVED stacks never qualify; otherwise the count decides: with
// minimum_count 3, a stack of 2 is refused and a stack of 3 qualifies.
bool reservable(const ItemStack* stack, s64 minimum_count) {
    return stack && !has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(stack->state, ITEM_STATE::RESERVED) &&
           stack->count >= minimum_count;
}

// RESERVED, a new revision and an ITEM UPDATE; a refused recording stops the
// process with the search's own message.
item_id reserve(ItemStack* stack, std::string_view failure) {
    // The flag and the new revision are set before the change is recorded, so the recording comes
    // last; the assert passes the stack id to fill the message's placeholder.
    stack->state |= ITEM_STATE::RESERVED;
    bump_item_stack_revision(stack);
    const bool recorded = record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
    tamrik_assert(recorded, failure, stack->id);
    return stack->id;
}

// A candidate list in the calling thread's temporary storage, handed back
// when the search returns.
template <typename T>
class ScratchList {
public:
    // The mark is taken before the allocation, so restoring it in the destructor puts the storage
    // back where it stood before the list. The whole capacity is claimed at once and never grows.
    explicit ScratchList(std::size_t capacity)
        : storage_(context().temporary_storage), mark_(storage_->mark()),
          items_(static_cast<T*>(storage_->allocate(capacity * sizeof(T), alignof(T)))), capacity_(capacity) {}
    ~ScratchList() { storage_->restore(mark_); }
    // Copies are refused because each copy would restore the same mark when destroyed.
    ScratchList(const ScratchList&) = delete;
    ScratchList& operator=(const ScratchList&) = delete;

    void push(const T& value) {
        // Callers size the capacity to the number of entries they scan and push at most once per
        // entry, so while that holds a push never passes the capacity.
        tamrik_assert(size_ < capacity_, "item search candidates overflow % entries", capacity_);
        items_[size_++] = value;
    }
    std::span<T> view() { return {items_, size_}; }

private:
    Temporary_Storage* storage_;
    Temporary_Storage::Mark mark_;
    T* items_;
    std::size_t capacity_;
    std::size_t size_ = 0;
};

// One owned-stack candidate: its sort key, the tile its slot sits on (the target of the
// interaction path), and the id of the group covering that tile, which the path search is given.
struct OwnedItemCandidate {
    ItemKey key;
    world_tile tile;
    chunk_group_id group;
};

// One tool candidate: its sort key and the chunk of its slot's tile, the middle point of the two
// route tests.
struct ToolCandidate {
    ToolKey key;
    chunk_key chunk;
};

}  // namespace

namespace {

// A search reads every pool and world slot and may reserve a stack of any
// group, or one lying in a stockpile: it holds every group and the world.
void add_search_locks(GroupGuardSet& set) {
    set.add_all_groups();
    set.add_world();
}

}  // namespace

// The sign of the difference decides, so a NaN difference yields 0 because both tests fail; for
// example, (2.5, 1.0) gives 1 and (1.0, 2.5) gives -1.
int compare_float_keys(f32 a, f32 b) {
    const f32 d = a - b;
    if (d < 0.0f) return -1;
    if (d > 0.0f) return 1;
    return 0;
}

int compare_itemkeys(const ItemKey& a, const ItemKey& b) { return compare_float_keys(a.distance, b.distance); }

int compare_owned_itemkeys(const ItemKey& a, const ItemKey& b) {
    // Equal distances fall back to the id, so the sort has one order: with distances 3 and 3 and
    // ids 7 and 9, stack 7 sorts first. A NaN distance fails the == test and then makes
    // compare_float_keys return 0, so the ids are not reached.
    if (!(a.distance == b.distance)) return compare_float_keys(a.distance, b.distance);
    if (a.id.value < b.id.value) return -1;
    if (a.id.value > b.id.value) return 1;
    return 0;
}

int compare_toolkeys(const ToolKey& a, const ToolKey& b) {
    if (!(a.work_rate_multiplier == b.work_rate_multiplier)) {
        // The arguments are swapped so the larger multiplier sorts first: for 1.5 against 1.0 this
        // computes compare_float_keys(1.0, 1.5) = -1, so the 1.5 tool leads.
        return compare_float_keys(b.work_rate_multiplier, a.work_rate_multiplier);
    }
    return compare_float_keys(a.distance, b.distance);
}

f32 item_search_distance(world_tile a, world_tile b) { return distance(tile_to_world(a), tile_to_world(b)); }

namespace {
// Only stacks lying in world slots are scanned, and nothing is sorted. The strict < keeps the
// earlier of two equally distant stacks, so ties go to the first one in group order and then in
// slot order.
std::optional<item_id> find_best_stack_in_guard(Type item_type, world_tile from, s64 minimum_count) {
    ItemStack* best = nullptr;
    ItemKey best_key;
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            ItemStack* stack = slot_get_stack(&slot);
            if (!stack || stack->item_type != item_type || !reservable(stack, minimum_count)) continue;
            const ItemKey key{stack->id, item_search_distance(slot.pos, from)};
            if (!best || compare_itemkeys(key, best_key) < 0) {
                best = stack;
                best_key = key;
            }
        }
    }
    if (!best) return std::nullopt;
    // The reservation happens while the guard is still held, so the stack is claimed before
    // another search can inspect it.
    return reserve(best, "item reservation publication failed stack=%");
}
}  // namespace

std::optional<item_id> find_best_stack(Type item_type, world_tile from, s64 minimum_count) {
    return with_group_guard(add_search_locks, [&] { return find_best_stack_in_guard(item_type, from, minimum_count); });
}

std::optional<item_id> find_best_log(world_tile from) { return find_best_stack(&type::Log, from, LOG_MINIMUM_COUNT); }

std::optional<item_id> find_best_item(Type item_type, world_tile from, s64 minimum_count) {
    return find_best_stack(item_type, from, minimum_count);
}

namespace {
// Candidates come from every active pool, whatever holds the stack. The slot lookup then keeps
// only stacks lying in the world or in a stockpile that have a group under their tile. The list
// capacity is the total of all pool sizes, which allows one push per pooled stack.
std::optional<item_id> find_best_owned_item_in_guard(Type item_type, player_id owner, world_tile seeker, s64 minimum_count) {
    const std::vector<ChunkGroup*>& groups = world_tilemap().active_groups;
    std::size_t pooled = 0;
    for (const ChunkGroup* group : groups) pooled += group->item_pool.stacks.size();
    ScratchList<OwnedItemCandidate> candidates(pooled);
    for (ChunkGroup* group : groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack.item_type != item_type || stack.owner_id != owner || !reservable(&stack, minimum_count)) continue;
            const ItemSlot* slot = get_item_slot(stack.id);
            if (!slot) continue;
            if (slot->owner.kind != OWNER_KIND::CHUNK_GROUP && slot->owner.kind != OWNER_KIND::STOCKPILE) continue;
            // The interaction path is searched in the group under the slot's tile, not in the
            // group whose pool holds the stack.
            const ChunkGroup* tile_group = get_chunk_group(slot->pos);
            if (!tile_group) continue;
            candidates.push(
                OwnedItemCandidate{ItemKey{stack.id, item_search_distance(slot->pos, seeker)}, slot->pos, tile_group->id});
        }
    }
    std::span<OwnedItemCandidate> ordered = candidates.view();
    std::sort(ordered.begin(), ordered.end(), [](const OwnedItemCandidate& a, const OwnedItemCandidate& b) {
        return compare_owned_itemkeys(a.key, b.key) < 0;
    });
    // The first candidate that an interaction path reaches is the one tried.
    for (const OwnedItemCandidate& candidate : ordered) {
        if (!find_interaction_path(seeker, candidate.tile, candidate.group, INTERACTION_INCLUDES_DIAGONALS).ok) continue;
        // Path tests run in key order, so the chosen stack is the nearest reachable one. If its
        // record no longer resolves, the search ends with nullopt instead of trying the next
        // candidate.
        ItemStack* stack = get_item(candidate.key.id);
        if (!stack) return std::nullopt;
        return reserve(stack, "owned item reservation publication failed stack=%");
    }
    return std::nullopt;
}
}  // namespace

std::optional<item_id> find_best_owned_item(Type item_type, player_id owner, world_tile seeker, s64 minimum_count) {
    return with_group_guard(add_search_locks, [&] { return find_best_owned_item_in_guard(item_type, owner, seeker, minimum_count); });
}

namespace {
// Only world slots are scanned, so the capacity is the total world slot count. A stack qualifies
// when the player owns it, it is neither DESTROYED nor RESERVED, and its kind offers a capability
// for the action at minimum_power; no minimum count applies.
std::optional<item_id> find_best_owned_tool_in_guard(TOOL_ACTION action, player_id owner, world_tile seeker, world_tile work,
                                            s32 minimum_power) {
    const chunk_key seeker_chunk = world_tile_to_chunk_key(seeker);
    const chunk_key work_chunk = world_tile_to_chunk_key(work);
    const std::vector<ChunkGroup*>& groups = world_tilemap().active_groups;
    std::size_t lying = 0;
    for (const ChunkGroup* group : groups) lying += group->world_item_slots.slots.size();
    ScratchList<ToolCandidate> candidates(lying);
    for (ChunkGroup* group : groups) {
        for (const ItemSlot& slot : group->world_item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (!stack || stack->owner_id != owner || has_flag(stack->state, ITEM_STATE::DESTROYED) ||
                has_flag(stack->state, ITEM_STATE::RESERVED)) {
                continue;
            }
            const ToolCapability* capability = item_tool_capability(stack->item_type, action, minimum_power);
            if (!capability) continue;
            candidates.push(ToolCandidate{
                ToolKey{stack->id, capability->work_rate_multiplier, item_search_distance(slot.pos, work)},
                world_tile_to_chunk_key(slot.pos)});
        }
    }
    std::span<ToolCandidate> ordered = candidates.view();
    std::sort(ordered.begin(), ordered.end(),
              [](const ToolCandidate& a, const ToolCandidate& b) { return compare_toolkeys(a.key, b.key) < 0; });
    // The first candidate with chunk routes seeker -> tool -> work is the one tried.
    for (const ToolCandidate& candidate : ordered) {
        // Both legs need a route between chunks: from the seeker's chunk to the tool's chunk, then
        // from the tool's chunk to the work chunk.
        if (!generated_chunk_route_exists(seeker_chunk, candidate.chunk)) continue;
        if (!generated_chunk_route_exists(candidate.chunk, work_chunk)) continue;
        ItemStack* stack = get_item(candidate.key.id);
        if (!stack) return std::nullopt;
        return reserve(stack, "tool reservation publication failed stack=%");
    }
    return std::nullopt;
}
}  // namespace

std::optional<item_id> find_best_owned_tool(TOOL_ACTION action, player_id owner, world_tile seeker, world_tile work,
                                            s32 minimum_power) {
    return with_group_guard(add_search_locks, [&] { return find_best_owned_tool_in_guard(action, owner, seeker, work, minimum_power); });
}

// ---- amounts ----

u8 owner_kind_mask(ItemOwner owner) {
    // NONE, and any value outside the listed kinds, maps to the OTHER bit 1, so a mask of 1 counts
    // stacks with no recognised holder kind.
    switch (owner.kind) {
        case OWNER_KIND::CHUNK_GROUP: return ITEM_OWNER_KIND_BIT_CHUNK_GROUP;
        case OWNER_KIND::ENTITY: return ITEM_OWNER_KIND_BIT_ENTITY;
        case OWNER_KIND::WORKSHOP: return ITEM_OWNER_KIND_BIT_WORKSHOP;
        case OWNER_KIND::STOCKPILE: return ITEM_OWNER_KIND_BIT_STOCKPILE;
        case OWNER_KIND::EXCHANGE: return ITEM_OWNER_KIND_BIT_EXCHANGE;
        case OWNER_KIND::NONE: break;
    }
    return ITEM_OWNER_KIND_BIT_OTHER;
}

s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_by_owner, Type item_type, u8 owner_kinds,
                        u8 reservation) {
    if (!pool) return 0;
    s64 sum = 0;
    // Stacks are matched with placements by index; a stack beyond the end of placements has no
    // holder to test and is skipped.
    for (std::size_t i = 0; i < pool->stacks.size(); ++i) {
        const ItemStack& stack = pool->stacks[i];
        if (has_flag(stack.state, ITEM_STATE::DESTROYED)) continue;
        if (filter_by_owner && stack.owner_id != owner) continue;
        if (stack.item_type != item_type) continue;
        if (i >= pool->placements.size()) continue;
        // For example, owner_kinds 18 (CHUNK_GROUP 2 | STOCKPILE 16) counts stacks lying in the
        // world or in stockpiles and skips those held by entities, workshops or exchanges.
        if ((owner_kinds & owner_kind_mask(pool->placements[i].owner)) == 0) continue;
        const bool reserved = has_flag(stack.state, ITEM_STATE::RESERVED);
        // ITEM_RESERVATION_ANY (0), like any value other than 1 or 2, passes both tests, so
        // reserved and unreserved stacks are both counted.
        if (reservation == ITEM_RESERVATION_UNRESERVED && reserved) continue;
        if (reservation == ITEM_RESERVATION_RESERVED && !reserved) continue;
        sum += stack.count;
    }
    return sum;
}

s64 item_amount_for_target(player_id owner, Type item_type, u8 owner_kinds, u8 reservation) {
    s64 sum = 0;
    // Only the pools of active groups are summed, and no guard is taken around the reads.
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        sum += item_amount_in_pool(&group->item_pool, owner, true, item_type, owner_kinds, reservation);
    }
    return sum;
}

s64 item_amount_all_owners_for_target(Type item_type, u8 owner_kinds, u8 reservation) {
    s64 sum = 0;
    for (const ChunkGroup* group : world_tilemap().active_groups) {
        // The owner argument is ignored when filter_by_owner is false, so an empty player id
        // serves.
        sum += item_amount_in_pool(&group->item_pool, player_id{}, false, item_type, owner_kinds, reservation);
    }
    return sum;
}

s64 item_amount(player_id owner, Type item_type, u8 owner_kinds, u8 reservation) {
    return item_amount_for_target(owner, item_type, owner_kinds, reservation);
}

s64 item_amount_all_owners(Type item_type, u8 owner_kinds, u8 reservation) {
    return item_amount_all_owners_for_target(item_type, owner_kinds, reservation);
}

}  // namespace tamrik
