/*
 * Keeps, per exchange, an index of the stacks each player holds in the exchange's slots, with one
 * bucket per item class and a separate used-up list, and uses it to move amounts between free and
 * reserved stacks. The index is built from the slots on first use, rebuilt when the slots outgrow
 * what it counted, and pruned as listings meet stale ids. ExchangeAssetBatch changes pool stacks
 * in place while keeping each touched stack's first snapshot and each newly attached stack. Commit
 * publishes created stacks, then changed ones, then one asset change per mentioned player;
 * rollback restores snapshots in reverse and removes created stacks. Listings return thread_local
 * scratch that the next listing overwrites, so ids are copied before listing again.
 */
#include "game/economy/exchange_assets.h"

#include <algorithm>
#include <limits>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
// Debug and sanitizer builds compare every index listing with a full scan of the slots; other
// builds skip the scan.
constexpr bool CHECK_INDEX_AGAINST_SLOTS = true;
#else
constexpr bool CHECK_INDEX_AGAINST_SLOTS = false;
#endif

// Saturation ceiling: sums stop at this value, and a join that would pass it is refused, so no
// count overflows.
constexpr s64 MAX_COUNT = std::numeric_limits<s64>::max();
// Every asset stack is attached at slot number 0 of the exchange.
constexpr s64 ASSET_SLOT_INDEX = 0;

// One listed stack: its id and its place among the exchange's slots.
struct Listed {
    u64 id = 0;
    s64 position = 0;
};

// Index of the per-player bucket for a class, taken from item_type_of.
std::size_t class_slot(Type item_class) { return static_cast<std::size_t>(item_type_of(item_class)); }

// The stack with the id when it sits in one of the exchange's slots, with
// that slot's position; null otherwise. Reads the pool's placement directly.
ItemStack* exchange_stack_at(Exchange& exchange, u64 id, s64* position) {
    // Resolves id, then locator, pool, placement and slot, checking each hop so that a stale id
    // yields null rather than another stack.
    const std::optional<ItemLocator> locator = get_item_locator(item_id{id});
    if (!locator) return nullptr;
    ItemPool* pool = get_item_pool(locator->pool_id);
    if (!pool || locator->stack_index < 0 || static_cast<u64>(locator->stack_index) >= pool->stacks.size()) {
        return nullptr;
    }
    const std::size_t at = static_cast<std::size_t>(locator->stack_index);
    const ItemPlacement& placement = pool->placements[at];
    // The placement must name this exchange as the owner.
    if (placement.owner.kind != OWNER_KIND::EXCHANGE || placement.owner.key != exchange.id.value) return nullptr;
    const std::vector<ItemSlot>& slots = exchange.item_slots.slots;
    if (placement.slot_index < 0 || static_cast<u64>(placement.slot_index) >= slots.size()) return nullptr;
    // The slot must still point back at this id; a slot refilled by another stack fails here.
    if (slots[static_cast<std::size_t>(placement.slot_index)].stack_id.value != id) return nullptr;
    ItemStack& stack = pool->stacks[at];
    // The pool entry's own id must match too, in case the entry now holds a different stack.
    if (stack.id.value != id) return nullptr;
    *position = placement.slot_index;
    return &stack;
}

// Creates the player's entry on first use. There is no duplicate check: a rebuild starts from a
// cleared index, and relist searches before adding.
void index_add(ExchangeAssetIndex& index, const ItemStack& stack) {
    ExchangePlayerAssets& player = index.players[stack.owner_id.value];
    if (has_flag(stack.state, ITEM_STATE::DESTROYED)) {
        player.used_up.push_back(stack.id.value);
    } else {
        player.stacks[class_slot(stack.item_type)].push_back(stack.id.value);
    }
}

// Walks the slots in order, so each bucket starts out in slot order. known_slots is the count that
// ensure_index later compares against.
void rebuild_index(Exchange& exchange) {
    ExchangeAssetIndex& index = exchange.assets;
    index.players.clear();
    for (const ItemSlot& slot : exchange.item_slots.slots) {
        if (const ItemStack* stack = slot_get_stack(&slot)) index_add(index, *stack);
    }
    index.known_slots = exchange.item_slots.slots.size();
    index.built = true;
}

// Builds the index on first use, and again when the slots hold more than it
// accounted for (a stack came in another way).
void ensure_index(Exchange& exchange) {
    ExchangeAssetIndex& index = exchange.assets;
    const u64 slots = exchange.item_slots.slots.size();
    // Example: built with known_slots 5 and now 6 slots gives a rebuild; 4 slots lowers
    // known_slots to 4, so growing back to 5 is still caught.
    if (!index.built || slots > index.known_slots) {
        rebuild_index(exchange);
        return;
    }
    // Stacks left (their removal was persisted): the freed count is not
    // an addition the next check could miss.
    if (slots < index.known_slots) index.known_slots = slots;
}

// Which of a player's stacks a listing wants.
struct Wanted {
    bool any_class = false;  // every class (the slot argument is ignored)
    bool any_state = false;  // free and reserved
    bool reserved = false;   // else: the RESERVED bit equals this
    bool destroyed = false;  // used-up stacks still in their slots too
};

// Used only by the debug scan. It must agree with list_class: the owner, then DESTROYED unless
// wanted, then the class, then the RESERVED bit unless any_state.
bool wanted(const ItemStack& stack, player_id player, Type item_class, Wanted want) {
    if (stack.owner_id != player) return false;
    if (has_flag(stack.state, ITEM_STATE::DESTROYED) && !want.destroyed) return false;
    if (!want.any_class && stack.item_type != item_class) return false;
    return want.any_state || has_flag(stack.state, ITEM_STATE::RESERVED) == want.reserved;
}

// The listed live stacks of one class of the player that the listing
// wants; ids whose stacks left the exchange or changed hands are dropped, and
// used-up ones move to the player's used-up list.
void list_class(Exchange& exchange, player_id player, std::size_t slot, Wanted want, std::vector<Listed>& out) {
    // find, not operator[], so a player who was never listed gets no empty entry.
    auto found = exchange.assets.players.find(player.value);
    if (found == exchange.assets.players.end()) return;
    ExchangePlayerAssets& assets = found->second;
    std::vector<u64>& ids = assets.stacks[slot];
    // Compacts in place: kept ids move to the front and the tail is cut afterwards, keeping their
    // order. Example: ids [7,9,4] where 9 left the exchange become [7,4].
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s64 position = 0;
        const ItemStack* stack = exchange_stack_at(exchange, ids[i], &position);
        // Also drops an id whose stack now maps to another bucket.
        if (!stack || stack->owner_id != player || class_slot(stack->item_type) != slot) continue;
        // A used-up stack leaves the bucket whether or not this listing wanted it, so each id sits
        // in one list only.
        if (has_flag(stack->state, ITEM_STATE::DESTROYED)) {
            assets.used_up.push_back(ids[i]);
            continue;
        }
        ids[kept++] = ids[i];
        // The class is implied by the bucket, so only the RESERVED bit is tested; a stack stays
        // indexed even when it is not listed.
        if (want.any_state || has_flag(stack->state, ITEM_STATE::RESERVED) == want.reserved) {
            out.push_back(Listed{ids[i], position});
        }
    }
    ids.resize(kept);
}

// The player's used-up stacks still in the exchange's slots.
void list_used_up(Exchange& exchange, player_id player, std::vector<Listed>& out) {
    auto found = exchange.assets.players.find(player.value);
    if (found == exchange.assets.players.end()) return;
    std::vector<u64>& ids = found->second.used_up;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        s64 position = 0;
        const ItemStack* stack = exchange_stack_at(exchange, ids[i], &position);
        // Drops ids whose stack is gone, changed owner, or is no longer DESTROYED; rollback
        // relists a revived stack in its class bucket.
        if (!stack || stack->owner_id != player || !has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
        ids[kept++] = ids[i];
        out.push_back(Listed{ids[i], position});
    }
    ids.resize(kept);
}

void sort_by_slot(std::vector<Listed>& listed) {
    // std::sort is not stable, but exchange_stack_at requires the slot to hold that very id, so
    // positions are distinct and the result matches slot order.
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.position < b.position; });
}

void check_against_slots(Exchange& exchange, player_id player, Type item_class, Wanted want,
                         const std::vector<Listed>& listed) {
    // The scan below compiles in every build but runs only when the flag is set.
    if constexpr (!CHECK_INDEX_AGAINST_SLOTS) return;
    std::vector<u64> scanned;
    for (const ItemSlot& slot : exchange.item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && wanted(*stack, player, item_class, want)) scanned.push_back(stack->id.value);
    }
    // Compares ids in order; the scan walks slots in order, as the sorted listing does.
    bool same = scanned.size() == listed.size();
    for (std::size_t i = 0; same && i < listed.size(); ++i) same = scanned[i] == listed[i].id;
    tamrik_assert(same, "exchange asset index disagrees with the slots exchange=% player=% class=%", exchange.id,
                  player, item_class);
}

// The player's live stacks of the class with the RESERVED bit as asked.
std::vector<Listed>& listed_stacks(Exchange& exchange, player_id player, Type item_class, bool reserved) {
    // The returned reference is overwritten by the next call on the same thread; reserve and
    // release copy ids with ids_of before listing again.
    thread_local std::vector<Listed> listed;
    listed.clear();
    ensure_index(exchange);
    // The other fields stay false: one class, live stacks only, RESERVED bit equal to reserved.
    const Wanted want{.reserved = reserved};
    list_class(exchange, player, class_slot(item_class), want, listed);
    sort_by_slot(listed);
    check_against_slots(exchange, player, item_class, want, listed);
    return listed;
}

// Every id used inside an operation comes from a listing just made, so a null result means the
// stack left during the operation.
ItemStack* stack_of(Exchange& exchange, u64 id) {
    s64 position = 0;
    ItemStack* stack = exchange_stack_at(exchange, id, &position);
    tamrik_assert(stack != nullptr, "exchange asset stack % left exchange % during an operation", id, exchange.id);
    return stack;
}

// Saturating sum: counts MAX_COUNT-1 and 5 give MAX_COUNT.
s64 listed_sum(Exchange& exchange, const std::vector<Listed>& listed) {
    s64 sum = 0;
    for (const Listed& entry : listed) {
        const s64 count = stack_of(exchange, entry.id)->count;
        sum = count > MAX_COUNT - sum ? MAX_COUNT : sum + count;
    }
    return sum;
}

// A copy of the listed ids: the list lives in scratch storage that the next
// listing reuses.
std::vector<u64>& ids_of(const std::vector<Listed>& listed, std::vector<u64>& into) {
    into.clear();
    for (const Listed& entry : listed) into.push_back(entry.id);
    return into;
}

}  // namespace

// ---- the attach seam ----

ItemSpawnResult exchange_asset_attach_default(ItemStack* stack, ItemOwner owner, world_tile pos) {
    // Default hook: every exchange asset stack is attached at ASSET_SLOT_INDEX.
    return attach_item_stack_mutation(stack, owner, pos, ASSET_SLOT_INDEX, true);
}

// The function-local static holds the hook; returning a reference lets callers replace it, and
// attach_new always calls through it.
ExchangeAssetAttachFn& exchange_asset_attach() {
    static ExchangeAssetAttachFn attach = &exchange_asset_attach_default;
    return attach;
}

// ---- the index ----

void exchange_player_stacks(Exchange* exchange, player_id player, Type item_class, bool reserved,
                            std::vector<item_id>& out) {
    // out is cleared first, so a null exchange gives an empty list.
    out.clear();
    if (!exchange) return;
    for (const Listed& entry : listed_stacks(*exchange, player, item_class, reserved)) out.push_back(item_id{entry.id});
}

void exchange_player_all_stacks(Exchange* exchange, player_id player, bool destroyed, std::vector<item_id>& out) {
    out.clear();
    if (!exchange) return;
    // Scratch separate from listed_stacks' own, so the two do not overwrite each other.
    thread_local std::vector<Listed> listed;
    listed.clear();
    ensure_index(*exchange);
    const Wanted want{.any_class = true, .any_state = true, .destroyed = destroyed};
    // Walks every bucket; with any_state, free and reserved stacks are both listed.
    for (std::size_t slot = 0; slot < EXCHANGE_ASSET_CLASS_SLOTS; ++slot) list_class(*exchange, player, slot, want, listed);
    if (destroyed) list_used_up(*exchange, player, listed);
    sort_by_slot(listed);
    // The class argument is ignored because any_class is set.
    check_against_slots(*exchange, player, nullptr, want, listed);
    for (const Listed& entry : listed) out.push_back(item_id{entry.id});
}

namespace {

// Lists a live stack of the exchange under its player and class unless it is
// listed there. A stack that took a new slot is counted before the check, so
// that its own slot does not look like a stack that came in another way (a
// rebuild of the whole index on every new stack).
void relist(Exchange& exchange, item_id stack_id, bool new_slot) {
    // Example: known_slots 5, and a new stack takes a sixth slot; counting it first makes
    // ensure_index see 6 == 6 and skip a rebuild. An unbuilt index is left alone, because the
    // build includes the stack.
    if (new_slot && exchange.assets.built) exchange.assets.known_slots += 1;
    ensure_index(exchange);
    s64 position = 0;
    const ItemStack* stack = exchange_stack_at(exchange, stack_id.value, &position);
    // Used-up stacks are not relisted here; list_class moves them to used_up on its own.
    if (!stack || has_flag(stack->state, ITEM_STATE::DESTROYED)) return;
    // A stack already accounted for by a rebuild is listed there.
    std::vector<u64>& ids = exchange.assets.players[stack->owner_id.value].stacks[class_slot(stack->item_type)];
    // Prevents a duplicate when ensure_index just rebuilt and already listed the stack.
    if (std::find(ids.begin(), ids.end(), stack_id.value) != ids.end()) return;
    ids.push_back(stack_id.value);
}

}  // namespace

void exchange_assets_note_stack(Exchange* exchange, item_id stack_id) {
    // Each noted stack is counted as taking a new slot.
    if (exchange) relist(*exchange, stack_id, true);
}

void exchange_assets_reindex(Exchange* exchange) {
    // Rebuilds from the slots whatever known_slots says.
    if (exchange) rebuild_index(*exchange);
}

// ---- amounts ----

s64 exchange_asset_amount(Exchange* exchange, player_id player, Type item_class, bool reserved) {
    if (!exchange) return 0;
    // Total of the player's live free or reserved stacks of the class, capped at MAX_COUNT.
    return listed_sum(*exchange, listed_stacks(*exchange, player, item_class, reserved));
}

// ---- the guard ----

void exchange_guard_add(GroupGuardSet& set, const Exchange* exchange) {
    if (!exchange) return;
    // Guards both the world and the exchange's tile.
    set.add_world();
    set.add_tile(exchange->pos);
}

// ---- batches ----

ExchangeAssetBatch::ExchangeAssetBatch(Exchange* exchange) : exchange_(exchange) {
    // A batch may be built only while writes are allowed.
    world_guard_check_write("exchange assets");
}

ExchangeAssetBatch::~ExchangeAssetBatch() {
    // A batch neither committed nor rolled back is undone here, so an early exit leaves no partial
    // change.
    if (open_) rollback();
}

// Keeps only the first snapshot of each stack, so rollback restores the values from before the
// batch. Created stacks are skipped because rollback removes them instead.
void ExchangeAssetBatch::touch(const ItemStack& stack) {
    const u64 id = stack.id.value;
    if (is_created(id)) return;
    for (const Touched& t : touched_) {
        if (t.id == id) return;
    }
    touched_.push_back(Touched{id, stack.count, stack.state, stack.revision});
}

bool ExchangeAssetBatch::is_created(u64 id) const {
    return std::any_of(created_.begin(), created_.end(), [&](const Created& c) { return c.id == id; });
}

void ExchangeAssetBatch::mention(player_id player) {
    if (std::find(players_.begin(), players_.end(), player) == players_.end()) players_.push_back(player);
}

// Returns the new id, or 0 when the attach fails or merges. The stack is recorded for publication
// at commit.
u64 ExchangeAssetBatch::attach_new(player_id player, Type item_class, s64 count, ITEM_STATE state, Origin origin) {
    ItemStack stack = create_item_stack(item_class, count, item_id{}, player);
    stack.state = state;
    const ItemSpawnResult result = exchange_asset_attach()(&stack, item_owner_exchange(exchange_->id), exchange_->pos);
    if (!result.ok) return 0;
    if (result.operation != ItemSpawnOperation::CREATE) {
        // An exchange holder never merges; a merge here would mix two stacks'
        // reservations, so it is undone.
        tamrik_assert(rollback_unpublished_item_spawn(result, count), "exchange asset attach rollback failed stack=%",
                      result.id);
        return 0;
    }
    created_.push_back(Created{result.id.value, origin});
    // Listed at once so later listings in the batch see it; counted as a new slot.
    exchange_assets_note_stack(exchange_, result.id);
    return result.id.value;
}

bool ExchangeAssetBatch::reserve(player_id player, Type item_class, s64 amount) {
    if (!exchange_ || amount < 1) return false;
    Exchange& exchange = *exchange_;
    thread_local std::vector<u64> free_ids;
    // Copied because the reserved listing below reuses the same scratch.
    ids_of(listed_stacks(exchange, player, item_class, false), free_ids);
    s64 available = 0;
    for (u64 id : free_ids) {
        const s64 count = stack_of(exchange, id)->count;
        available = count > MAX_COUNT - available ? MAX_COUNT : available + count;
    }
    // All-or-nothing: a shortfall returns false before anything changes.
    if (available < amount) return false;
    const std::vector<Listed>& reserved_listed = listed_stacks(exchange, player, item_class, true);
    // The first reserved stack in slot order is where reserved units gather.
    u64 reserved_id = reserved_listed.empty() ? 0 : reserved_listed.front().id;

    // Plan first: the stacks taken whole, then at most one taken in part. The
    // units join the player's reserved stack where it can hold them; only a
    // part with no such stack needs a new one, attached before anything
    // changes.
    s64 reserved_count = reserved_id != 0 ? stack_of(exchange, reserved_id)->count : 0;
    // Example: free stacks [4,6,3], amount 8, reserved R at 2. The 4 is taken whole and R's
    // planned count becomes 6; 4 remain and are fewer than 6, so the 6-stack is the part, and its
    // 4 units join R.
    s64 remaining = amount;
    std::size_t whole = 0;
    u64 part_id = 0;
    for (u64 id : free_ids) {
        if (remaining < 1) break;
        const s64 count = stack_of(exchange, id)->count;
        if (remaining < count) {
            part_id = id;
            break;
        }
        remaining -= count;
        whole += 1;
        // With no reserved stack, the first whole stack becomes the target. When a join would
        // overflow, the plan keeps its count, just as the apply step reserves that stack in place.
        if (reserved_id != 0 && reserved_count <= MAX_COUNT - count) {
            reserved_count += count;
        } else if (reserved_id == 0) {
            reserved_id = id;
            reserved_count = count;
        }
    }
    u64 new_id = 0;
    // A new stack is needed only for a part with no target, or a target that cannot hold it.
    // Attaching first means a failure returns with nothing changed yet.
    if (part_id != 0 && (reserved_id == 0 || reserved_count > MAX_COUNT - remaining)) {
        new_id = attach_new(player, item_class, remaining, ITEM_STATE::RESERVED, Origin::RESERVED);
        if (new_id == 0) return false;
    }

    // Apply the plan in the same order.
    u64 target = reserved_listed.empty() ? 0 : reserved_listed.front().id;
    for (std::size_t i = 0; i < whole; ++i) {
        ItemStack* stack = stack_of(exchange, free_ids[i]);
        touch(*stack);
        if (target != 0 && stack_of(exchange, target)->count <= MAX_COUNT - stack->count) {
            // Joined to the reserved stack; the emptied one is used up.
            ItemStack* joined = stack_of(exchange, target);
            touch(*joined);
            joined->count += stack->count;
            // Marked DESTROYED, so later listings move it to used_up and commit publishes it as a
            // DESTROY.
            stack_of(exchange, free_ids[i])->state |= ITEM_STATE::DESTROYED;
        } else {
            stack->state |= ITEM_STATE::RESERVED;
            if (target == 0) target = free_ids[i];
        }
    }
    if (part_id != 0) {
        ItemStack* part = stack_of(exchange, part_id);
        touch(*part);
        // The part loses the remaining units; they join the target, or new_id already holds them.
        part->count -= remaining;
        if (new_id == 0) {
            ItemStack* joined = stack_of(exchange, target);
            touch(*joined);
            joined->count += remaining;
        }
    }
    mention(player);
    return true;
}

bool ExchangeAssetBatch::release(player_id player, Type item_class, s64 amount) {
    // An amount of 0 passes and changes no stack, but still mentions the player, so commit records
    // an asset change.
    if (!exchange_ || amount < 0) return false;
    Exchange& exchange = *exchange_;
    thread_local std::vector<u64> reserved_ids;
    ids_of(listed_stacks(exchange, player, item_class, true), reserved_ids);
    // Only the sum is used here; the ids were already copied above.
    if (listed_sum(exchange, listed_stacks(exchange, player, item_class, true)) < amount) return false;
    const std::vector<Listed>& free_listed = listed_stacks(exchange, player, item_class, false);
    // The first free stack is where released units gather.
    u64 free_id = free_listed.empty() ? 0 : free_listed.front().id;
    mention(player);

    s64 remaining = amount;
    // Example: reserved [5,3], amount 6, free F at 10. The 5 fits and merges, so F becomes 15 and
    // that stack is used up; then 1 of the 3 merges, F becomes 16, and the stack keeps 2.
    for (u64 id : reserved_ids) {
        if (remaining < 1) break;
        const s64 count = stack_of(exchange, id)->count;
        const s64 take = std::min(remaining, count);
        const bool fits = free_id != 0 && stack_of(exchange, free_id)->count <= MAX_COUNT - take;
        if (take == count) {
            ItemStack* stack = stack_of(exchange, id);
            touch(*stack);
            if (fits) {
                // Merged into the free stack; the emptied one is used up.
                ItemStack* free_stack = stack_of(exchange, free_id);
                touch(*free_stack);
                free_stack->count += take;
                stack_of(exchange, id)->state |= ITEM_STATE::DESTROYED;
            } else {
                stack->state &= ~ITEM_STATE::RESERVED;
                // Without a free stack, the first stack released whole becomes the target for
                // later units.
                if (free_id == 0) free_id = id;
            }
        } else if (fits) {
            ItemStack* free_stack = stack_of(exchange, free_id);
            touch(*free_stack);
            free_stack->count += take;
            ItemStack* stack = stack_of(exchange, id);
            touch(*stack);
            stack->count -= take;
        } else {
            // A part with no room in a free stack moves into a new free stack. A false here comes
            // after earlier changes, and run_alone's rollback undoes them.
            const u64 made = attach_new(player, item_class, take, ITEM_STATE::NONE, Origin::RELEASED);
            if (made == 0) return false;
            ItemStack* stack = stack_of(exchange, id);
            touch(*stack);
            stack->count -= take;
            if (free_id == 0) free_id = made;
        }
        remaining -= take;
    }
    return true;
}

bool ExchangeAssetBatch::consume(player_id player, Type item_class, s64 amount) {
    if (!exchange_ || amount < 0) return false;
    Exchange& exchange = *exchange_;
    thread_local std::vector<u64> reserved_ids;
    const std::vector<Listed>& listed = listed_stacks(exchange, player, item_class, true);
    // All-or-nothing: the amount must be covered before any stack changes.
    if (listed_sum(exchange, listed) < amount) return false;
    ids_of(listed, reserved_ids);
    mention(player);
    s64 remaining = amount;
    for (u64 id : reserved_ids) {
        if (remaining < 1) break;
        ItemStack* stack = stack_of(exchange, id);
        touch(*stack);
        // Example: reserved [4,7], amount 6. The 4 is used up and the 7 drops to 5.
        if (remaining < stack->count) {
            stack->count -= remaining;
            remaining = 0;
        } else {
            remaining -= stack->count;
            stack->state |= ITEM_STATE::DESTROYED;
        }
    }
    return true;
}

bool ExchangeAssetBatch::credit(player_id player, Type item_class, s64 amount) {
    if (!exchange_ || amount < 0) return false;
    // A zero credit succeeds without mentioning the player, unlike a zero release or consume.
    if (amount == 0) return true;
    Exchange& exchange = *exchange_;
    const std::vector<Listed>& free_listed = listed_stacks(exchange, player, item_class, false);
    const u64 free_id = free_listed.empty() ? 0 : free_listed.front().id;
    // Adds to the first free stack unless that would pass MAX_COUNT; otherwise a new stack holds
    // the amount.
    if (free_id != 0 && stack_of(exchange, free_id)->count <= MAX_COUNT - amount) {
        ItemStack* stack = stack_of(exchange, free_id);
        touch(*stack);
        stack->count += amount;
    } else if (attach_new(player, item_class, amount, ITEM_STATE::NONE, Origin::CREDITED) == 0) {
        return false;
    }
    mention(player);
    return true;
}

void ExchangeAssetBatch::commit() {
    // Once the batch is closed, later calls do nothing.
    if (!open_) return;
    open_ = false;
    if (!exchange_) return;
    for (const Created& created : created_) {
        const ItemStack* stack = get_item_raw(item_id{created.id});
        tamrik_assert(stack != nullptr, "exchange asset stack % vanished before its publication", created.id);
        // Each created stack is published as a CREATE at its current revision; the three origins
        // differ only in the assertion message.
        const ItemSpawnResult result = item_spawn_success(item_id{created.id}, ItemSpawnOperation::CREATE, stack->revision);
        const bool recorded = record_item_spawn_committed_change(result);
        switch (created.origin) {
            case Origin::RESERVED:
                tamrik_assert(recorded, "exchange reserved stack publication failed stack=%", created.id);
                break;
            case Origin::RELEASED:
                tamrik_assert(recorded, "exchange released stack publication failed stack=%", created.id);
                break;
            case Origin::CREDITED:
                tamrik_assert(recorded, "exchange credited stack publication failed stack=%", created.id);
                break;
        }
    }
    for (const Touched& before : touched_) {
        ItemStack* stack = get_item_raw(item_id{before.id});
        tamrik_assert(stack != nullptr, "exchange asset stack % vanished before its publication", before.id);
        // A stack whose count and state ended where they began, for example reserved and then
        // released in one batch, is not republished.
        if (stack->count == before.count && stack->state == before.state) continue;
        bump_item_stack_revision(stack);
        // DESTROY only on the change into DESTROYED; any other change is an UPDATE.
        const bool used_up =
            has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(before.state, ITEM_STATE::DESTROYED);
        publish_exchange_item_change(stack, used_up ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE);
    }
    // One asset-change record per mentioned player, in first-mention order.
    for (player_id player : players_) record_exchange_assets_changed(exchange_, player);
}

void ExchangeAssetBatch::rollback() {
    if (!open_) return;
    open_ = false;
    // Restores count, state and revision from each stack's first snapshot.
    for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) {
        ItemStack* stack = get_item_raw(item_id{it->id});
        tamrik_assert(stack != nullptr, "exchange asset rollback lost stack=%", it->id);
        const bool revived = has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(it->state, ITEM_STATE::DESTROYED);
        stack->count = it->count;
        stack->state = it->state;
        stack->revision = it->revision;
        // A listing within the batch may have moved it to the used-up list.
        if (revived) relist(*exchange_, item_id{it->id}, false);
    }
    // Their ids stay in the index buckets until list_class finds them gone and drops them.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        tamrik_assert(remove_item_from_owner(item_id{it->id}), "exchange asset rollback could not remove stack=%",
                      it->id);
        ExchangeAssetIndex& index = exchange_->assets;
        // Undoes the known_slots bump that exchange_assets_note_stack made for this stack.
        if (index.known_slots > 0) index.known_slots -= 1;
    }
}

// ---- the four operations ----

namespace {

template <typename Op>
bool run_alone(Exchange* exchange, Op op) {
    // A null exchange fails before a batch exists, so no write check runs.
    if (!exchange) return false;
    ExchangeAssetBatch batch(exchange);
    // A failed operation is rolled back and a successful one committed, so each public call
    // changes all or nothing.
    if (!op(batch)) {
        batch.rollback();
        return false;
    }
    batch.commit();
    return true;
}

}  // namespace

bool reserve_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount) {
    return run_alone(exchange, [&](ExchangeAssetBatch& batch) { return batch.reserve(player, item_class, amount); });
}

bool release_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount) {
    return run_alone(exchange, [&](ExchangeAssetBatch& batch) { return batch.release(player, item_class, amount); });
}

bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount) {
    return run_alone(exchange, [&](ExchangeAssetBatch& batch) { return batch.consume(player, item_class, amount); });
}

bool credit_exchange_asset(Exchange* exchange, player_id player, Type item_class, s64 amount) {
    return run_alone(exchange, [&](ExchangeAssetBatch& batch) { return batch.credit(player, item_class, amount); });
}

// ---- publication and recording ----

void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation) {
    // Neither a missing stack nor a failed record is reported to the caller; both go through
    // assertions.
    tamrik_assert(stack != nullptr, "exchange item publication requires a live stack");
    tamrik_assert(record_item_committed_change(stack, operation), "exchange item publication failed stack=% operation=%",
                  stack->id, operation);
}

bool record_exchange_committed_change(Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation) {
    // Rejects a null exchange, zero ids and the NONE operation before touching storage.
    if (!exchange || exchange->id.value == 0 || id == 0 || operation == CommittedWorldOperation::NONE) return false;
    ensure_authoritative_host_storage();
    const Chunk* chunk = get_chunk(exchange->pos);
    // Uses the journal of the exchange chunk's group when there is one, and the global journal
    // otherwise.
    CommittedChangeJournal* journal =
        chunk && chunk->group ? &chunk->group->committed_changes : global_committed_changes();
    return record_committed_world_change(journal, CommittedWorldChange{kind, operation, id, 1, exchange->id.value});
}

bool record_exchange_assets_changed(Exchange* exchange, player_id player) {
    // A zero player id is rejected; the record is keyed by the player id under the EXCHANGE_ASSETS
    // kind.
    if (!exchange || player.value == 0) return false;
    return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASSETS, player.value,
                                            CommittedWorldOperation::UPDATE);
}

}  // namespace tamrik
