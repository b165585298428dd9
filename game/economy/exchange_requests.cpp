/*
 * Turns player requests into exchange work tasks, and carries out what those tasks do once their
 * elf reaches the exchange. A deposit request picks and reserves the player's loose stacks, makes
 * one task per stack through the installed ExchangeTaskServices, and publishes the reservations
 * only after every task exists. A withdrawal request reserves units in an ExchangeAssetBatch that
 * is committed only once its task exists. The delivery and cancellation entry points wrap internal
 * helpers in a cross-group guard, so each of them reads and writes pools, assets and journals as
 * one step.
 */
#include "game/economy/exchange_requests.h"

#include <vector>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/order_books.h"
#include "game/item/item_guard.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

// One chosen stack and how many of its units its deposit task carries; only the last pick can take
// less than its whole stack.
struct Pick {
    item_id stack{};
    s64 take = 0;
};

bool request_valid(Exchange* exchange, Player* player, Type item_class, s64 amount) {
    if (!exchange || !player || amount < 1) return false;
    // Gold is accepted alongside the classes exchange_item_is_tradeable admits.
    return item_class == class_type<Gold>() || exchange_item_is_tradeable(item_class);
}

// A stack a deposit may take: lying in the world or in a stockpile, the
// player's, of the class, neither used up nor reserved.
bool depositable(const ItemStack& stack, const ItemPlacement& placement, player_id player, Type item_class) {
    if (placement.owner.kind != OWNER_KIND::CHUNK_GROUP && placement.owner.kind != OWNER_KIND::STOCKPILE) return false;
    if (stack.owner_id != player || stack.item_type != item_class) return false;
    // Excluding RESERVED stacks keeps a stack already claimed by another pending deposit, flagged
    // below, from being picked twice.
    return !has_flag(stack.state, ITEM_STATE::DESTROYED) && !has_flag(stack.state, ITEM_STATE::RESERVED);
}

void notify_idle_elves(player_id player) {
    // An optional hook: without it a request still succeeds, but no elf is woken.
    if (auto notify = exchange_task_services().notify_idle_elves) notify(player);
}

}  // namespace

ExchangeTaskServices& exchange_task_services() {
    // A single instance for the process; its hooks stay null until the task subsystem fills them
    // in.
    static ExchangeTaskServices services;
    return services;
}

// ---- requests ----

EXCHANGE_ACTION_RESULT exchange_request_deposit(Exchange* exchange, Player* player, Type item_class, s64 amount) {
    if (!request_valid(exchange, player, item_class, amount)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    // Every failure past validation, including missing services or a missing task manager, answers
    // INSUFFICIENT_ITEMS.
    return create_exchange_deposit_tasks(exchange, player, item_class, amount) ? EXCHANGE_ACTION_RESULT::TASK_CREATED
                                                                              : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
}

EXCHANGE_ACTION_RESULT exchange_request_withdraw(Exchange* exchange, Player* player, Type item_class, s64 amount) {
    if (!request_valid(exchange, player, item_class, amount)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (create_exchange_withdraw_task(exchange, player, item_class, amount)) return EXCHANGE_ACTION_RESULT::TASK_CREATED;
    return item_class == class_type<Gold>() ? EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD
                                            : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
}

bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, Type item_class, s64 amount) {
    const ExchangeTaskServices& services = exchange_task_services();
    if (!exchange || !player || !player->task_manager || amount < 1) return false;
    // Both hooks are required, because remove_task is the only way to undo tasks already made when
    // a later one fails.
    if (!services.create_deposit_task || !services.remove_task) return false;

    std::vector<Pick> picks;
    s64 remaining = amount;
    // Takes min(count, remaining) from each qualifying stack in group and pool order. For example,
    // amount 10 with stacks of 4, 3 and 8 gives picks of 4, 3 and 3; the 8-stack is reserved
    // whole, though its task carries only 3.
    for (ChunkGroup& group : world_tilemap().groups) {
        if (remaining < 1) break;
        const ItemPool* pool = get_item_pool(group.id);
        if (!pool) continue;
        for (std::size_t i = 0; i < pool->stacks.size() && remaining >= 1; ++i) {
            const ItemStack& stack = pool->stacks[i];
            if (!depositable(stack, pool->placements[i], player->id, item_class)) continue;
            const s64 take = std::min(stack.count, remaining);
            // Skips stacks whose count is below 1.
            if (take < 1) continue;
            picks.push_back(Pick{stack.id, take});
            remaining -= take;
        }
    }
    // Nothing has been written yet, so this refusal changes nothing.
    if (remaining >= 1) return false;

    // The flags are set in place with no revision bump or journal entry, so the undo below can
    // clear them with nothing yet published.
    for (const Pick& pick : picks) get_item_raw(pick.stack)->state |= ITEM_STATE::RESERVED;
    std::vector<Task*> tasks;
    for (const Pick& pick : picks) {
        Task* task =
            services.create_deposit_task(player->task_manager, exchange, pick.stack, item_class, pick.take, player->id);
        if (!task) {
            // Removes the tasks made so far, then clears the RESERVED bit on every pick, including
            // picks whose task was never made.
            for (Task* made : tasks) services.remove_task(player->task_manager, made);
            for (const Pick& undo : picks) {
                if (ItemStack* stack = get_item_raw(undo.stack)) stack->state &= ~ITEM_STATE::RESERVED;
            }
            return false;
        }
        tasks.push_back(task);
    }
    // Publication starts only once every task exists: the task trees first, then each stack's
    // raised revision and its UPDATE. A refused record stops the process, since the state has
    // already changed.
    for (Task* task : tasks) record_exchange_task_tree_created(exchange, task);
    for (const Pick& pick : picks) {
        ItemStack* stack = get_item_raw(pick.stack);
        bump_item_stack_revision(stack);
        tamrik_assert(record_item_committed_change(stack, CommittedWorldOperation::UPDATE),
                      "exchange deposit reservation publication failed stack=%", pick.stack);
    }
    notify_idle_elves(player->id);
    return true;
}

bool create_exchange_withdraw_task(Exchange* exchange, Player* player, Type item_class, s64 amount) {
    const ExchangeTaskServices& services = exchange_task_services();
    if (!exchange || !player || !player->task_manager || amount < 1 || !services.create_withdraw_task) return false;
    ExchangeAssetBatch reservation(exchange);
    // Rolling back on a refused reserve discards any partial work the operation left in the batch.
    if (!reservation.reserve(player->id, item_class, amount)) {
        reservation.rollback();
        return false;
    }
    Task* task = services.create_withdraw_task(player->task_manager, exchange, item_class, amount, player->id);
    if (!task) {
        // Undone before anything was published.
        reservation.rollback();
        return false;
    }
    // The reservation is published before the task tree's CREATE is recorded.
    reservation.commit();
    record_exchange_task_tree_created(exchange, task);
    notify_idle_elves(player->id);
    return true;
}

bool record_exchange_task_tree_created(Exchange* exchange, Task* task) {
    if (!exchange || !task) return false;
    // The exchange is only checked for presence; the record names the task alone.
    return record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, 1);
}

// ---- at the exchange ----

namespace {

bool deposit_delivery(Exchange* exchange, player_id owner, item_id stack_id, Type item_class, s64 amount,
                      world_tile remainder_tile) {
    ItemStack* stack = get_item(stack_id);
    if (!exchange || !stack || stack->owner_id != owner || stack->item_type != item_class || amount < 1 ||
        stack->count < amount) {
        return false;
    }
    const ItemOwner holder = item_owner_exchange(exchange->id);
    // A whole stack loses its RESERVED bit before the transfer so it arrives free; on failure the
    // bit is restored, and the stack stays reserved for its task.
    if (stack->count == amount) {
        stack->state &= ~ITEM_STATE::RESERVED;
        if (!transfer_item_between_owners(stack_id, holder, exchange->pos)) {
            if (ItemStack* back = get_item_raw(stack_id)) back->state |= ITEM_STATE::RESERVED;
            return false;
        }
        // The transfer put the stack into a slot outside the asset operations, so the index is
        // told directly.
        exchange_assets_note_stack(exchange, stack_id);
    } else {
        // Split path: a new share is attached to the exchange first. For example, a carried stack
        // of 10 delivering 6 gives the exchange a new stack of 6, while the carried stack drops to
        // 4, no longer reserved, and is moved to remainder_tile.
        ChunkGroup* group = get_chunk_group(remainder_tile);
        if (!group) return false;
        ItemStack share = create_item_stack(item_class, amount, item_id{}, owner);
        const ItemSpawnResult attached = exchange_asset_attach()(&share, holder, exchange->pos);
        if (!attached.ok) return false;
        // The attach may have moved the carried stack within its pool.
        stack = get_item_raw(stack_id);
        // The count and state are saved so that a failed transfer restores the carried stack
        // exactly, and the attached share is then rolled back.
        const s64 count_before = stack->count;
        const ITEM_STATE state_before = stack->state;
        stack->count -= amount;
        stack->state &= ~ITEM_STATE::RESERVED;
        if (!transfer_item_between_owners(stack_id, item_owner_chunk_group(group->id), remainder_tile)) {
            if (ItemStack* back = get_item_raw(stack_id)) {
                back->count = count_before;
                back->state = state_before;
            }
            tamrik_assert(rollback_unpublished_item_spawn(attached, amount),
                          "exchange deposit share rollback failed stack=%", attached.id);
            return false;
        }
        exchange_assets_note_stack(exchange, attached.id);
        // A new stack like any other: without its CREATE the exchange
        // chunk's watchers never hear of it.
        tamrik_assert(record_item_spawn_committed_change(attached), "exchange deposit share publication failed stack=%",
                      attached.id);
    }
    // Both paths end with one assets change for the owner, recorded only once the stack is in
    // place.
    record_exchange_assets_changed(exchange, owner);
    return true;
}

bool withdrawal_delivery(Exchange* exchange, player_id owner, Type item_class, s64 amount, world_tile tile) {
    if (!exchange || amount < 1) return false;
    // An up-front check that returns on a shortfall before any group lookup or batch is made.
    if (exchange_asset_amount(exchange, owner, item_class, true) < amount) return false;
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return false;
    ExchangeAssetBatch withdrawal(exchange);
    if (!withdrawal.consume(owner, item_class, amount)) {
        withdrawal.rollback();
        return false;
    }
    // The ground stack is built only after the consume succeeded inside the still unpublished
    // batch.
    ItemStack stack = create_item_stack(item_class, amount, item_id{}, owner);
    const ItemSpawnResult placed = attach_item_to_world(group, &stack, tile);
    if (!placed.ok) {
        // The units were consumed only in the batch: they stay reserved.
        withdrawal.rollback();
        return false;
    }
    // The commit publishes the consumed stacks and the assets change; the new ground stack's
    // CREATE is recorded separately after it.
    withdrawal.commit();
    tamrik_assert(record_item_spawn_committed_change(placed), "Exchange withdrawal item publication failed exchange=% stack=%",
                  exchange->id, placed.id);
    return true;
}

}  // namespace

// Each delivery is one step under the cross-group guard: the exchange's
// assets (the world and the exchange's group), the carried stack's pool and
// the group where a stack lands, named before the first read.

bool exchange_deposit_delivery(Exchange* exchange, player_id owner, item_id stack_id, Type item_class, s64 amount,
                               world_tile remainder_tile) {
    // Names the exchange's assets, the pool holding the carried stack and the group of
    // remainder_tile, then runs the helper under that scope.
    return with_group_guard(
        [&](GroupGuardSet& set) {
            exchange_guard_add(set, exchange);
            item_guard_add_stack(set, stack_id);
            set.add_tile(remainder_tile);
        },
        [&] { return deposit_delivery(exchange, owner, stack_id, item_class, amount, remainder_tile); });
}

bool exchange_withdrawal_delivery(Exchange* exchange, player_id owner, Type item_class, s64 amount, world_tile tile) {
    // With no carried stack, only the exchange and the landing tile's group are named.
    return with_group_guard(
        [&](GroupGuardSet& set) {
            exchange_guard_add(set, exchange);
            set.add_tile(tile);
        },
        [&] { return withdrawal_delivery(exchange, owner, item_class, amount, tile); });
}

bool exchange_withdrawal_cancelled(Exchange* exchange, player_id owner, Type item_class, s64 amount) {
    // A release touches only the exchange's assets, so only the exchange's guard is named.
    return with_group_guard([&](GroupGuardSet& set) { exchange_guard_add(set, exchange); },
                            [&] { return release_exchange_asset(exchange, owner, item_class, amount); });
}

}  // namespace tamrik
