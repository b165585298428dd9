/*
 * The item leaves of a worker's tree: equipping the claimed tool, picking up a haul task's stack,
 * and dropping it at the task's destination. The pickup and drop nodes branch on the task's type
 * and read its ids again on every tick; most stack moves go through transfer_item_between_owners,
 * while a buildsite drop uses the logs up in place. The exchange cases call through
 * behaviour_exchange_call_sites, whose entries begin as stubs that return false, so those drops
 * fail until the runtime installs real deliveries.
 */
#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/behaviour/behaviour_nodes.h"
#include "game/block/block_kinds.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/tools.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

using Result = BehaviourReturnType;

// The default entries: they ignore every argument and report failure, so a deposit or withdrawal
// drop returns FAILURE and changes nothing.
bool deposit_without_exchange(Exchange*, player_id, item_id, Type, s64, world_tile) { return false; }
bool withdrawal_without_exchange(Exchange*, player_id, Type, s64, world_tile) { return false; }

// The class of a stack for the drop messages; Empty for a missing one.
Type class_of(const ItemStack* stack) { return stack != nullptr ? stack->item_type : &type::Empty; }

// Clears only the RESERVED bit and leaves the other state flags; it records no change itself.
void clear_reserved(ItemStack* stack) { stack->state &= ~ITEM_STATE::RESERVED; }

// A stack whose reservation was cleared but which did not move: its row
// must see the release, or it would stay RESERVED and never be chosen again.
void publish_released(item_id id) {
    // A stack that is gone by now is skipped silently.
    if (ItemStack* stack = get_item(id)) {
        bump_item_stack_revision(stack);
        (void)record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
    }
}

// The cast is unchecked: callers compare task_type with the matching type before using this.
template <typename T>
item_id haul_item(const Task* task) {
    return static_cast<const T*>(task)->itemid;
}

// Only Log stacks are accepted. The task counts as delivered only once the slot is seen occupied
// and keyed to the stockpile.
Result drop_to_stockpile(StockpileHaulTask* task) {
    ItemStack* stack = get_item(task->itemid);
    if (stack == nullptr || stack->item_type != &type::Log) {
        log_warning(LOG_TOPIC_TASKS, "stockpile.drop failed: invalid stack task=% stack=% expected=% got=%", task->id,
                    task->itemid, &type::Log, class_of(stack));
        return Result::FAILURE;
    }
    // The reservation is cleared before the stockpile is looked up, so a missing stockpile fails
    // with the stack already unreserved.
    clear_reserved(stack);
    Stockpile* stockpile = find_stockpile_by_id(task->stockpileid);
    if (stockpile == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "stockpile.drop failed: missing stockpile task=% stockpile=% stack=%", task->id,
                    task->stockpileid, task->itemid);
        return Result::FAILURE;
    }
    const stockpile_id target = stockpile->id;
    if (!transfer_item_between_owners(task->itemid, stockpile_item_owner(target), task->location)) {
        return Result::FAILURE;
    }
    // The slot is read again after the move, so a transfer that reports true but leaves the slot
    // with another owner still fails.
    const ItemSlot* slot = get_item_slot(task->itemid);
    if (slot == nullptr || slot->state != ITEM_SLOT_STATE::OCCUPIED || slot->owner.key != target.value) {
        return Result::FAILURE;
    }
    task_mark_delivered_item(task);
    return Result::SUCCESS;
}

// The stack must be a Log with at least one unit, carried by this very elf (owner kind ENTITY, key
// equal to the elf's id). The logs are consumed in place and never transferred.
Result drop_to_buildsite(Elf* elf, BuildsiteHaulTask* task) {
    ItemStack* stack = get_item(task->itemid);
    const std::optional<ItemOwner> owner = stack != nullptr ? get_item_owner(stack->id) : std::nullopt;
    if (stack == nullptr || stack->item_type != &type::Log || stack->count < 1 || !owner ||
        owner->kind != OWNER_KIND::ENTITY || owner->key != elf->id.value) {
        log_warning(LOG_TOPIC_TASKS, "buildsite.drop failed: invalid stack task=% stack=% expected=% got=%", task->id,
                    task->itemid, &type::Log, class_of(stack));
        return Result::FAILURE;
    }
    Block* block = get_block_from_chunk(task->location, task->blockid);
    if (block == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "buildsite.drop failed: missing block task=% block=% location=% stack=%",
                    task->id, task->blockid, task->location, task->itemid);
        return Result::FAILURE;
    }
    // The value kept is the part the block did not take. For example, carrying 5 with 3 taken
    // leaves 2: the count becomes 2 and the stack stays carried and reserved. With nothing left
    // over, the stack is marked destroyed instead.
    const s64 leftover = consume_block_material(block, &type::Log, stack->count);
    if (leftover > 0) {
        stack->count = leftover;  // the rest stays carried, still reserved
    } else {
        stack->count = 0;
        stack->state |= ITEM_STATE::DESTROYED;
        clear_reserved(stack);
    }
    // The revision is bumped on both paths; the recorded operation is DESTROY only when the stack
    // was used up.
    bump_item_stack_revision(stack);
    const CommittedWorldOperation op = has_flag(stack->state, ITEM_STATE::DESTROYED) ? CommittedWorldOperation::DESTROY
                                                                                      : CommittedWorldOperation::UPDATE;
    (void)record_item_committed_change(stack, op);
    (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
    return Result::SUCCESS;
}

// The stack's type must equal the task's item_type; ownership moves to the workshop, at the
// workshop's own position rather than the task's location.
Result drop_to_workshop(CraftHaulTask* task) {
    Workshop* workshop = get_workshop_from_chunk(task->location, task->workshopid);
    ItemStack* stack = get_item(task->itemid);
    if (workshop == nullptr || stack == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "craft.drop failed: missing reference task=% workshop=% stack=% location=%",
                    task->id, task->workshopid, task->itemid, task->location);
        return Result::FAILURE;
    }
    if (stack->item_type != task->item_type) {
        log_warning(LOG_TOPIC_TASKS, "craft.drop failed: wrong stack type task=% stack=% expected=% got=%", task->id,
                    task->itemid, task->item_type, stack->item_type);
        return Result::FAILURE;
    }
    clear_reserved(stack);
    const block_id workshop_id = workshop->id;
    const world_tile pos = workshop->pos;
    if (!transfer_item_between_owners(task->itemid, item_owner_workshop(workshop_id), pos)) {
        log_warning(LOG_TOPIC_TASKS, "craft.drop failed: stack move failed task=% stack=% workshop=%", task->id,
                    task->itemid, workshop_id);
        return Result::FAILURE;
    }
    // The workshop is looked up again by id after the move; if it is not found, no block change is
    // recorded, yet the drop still succeeds.
    if (Workshop* moved_into = get_workshop_from_chunk(task->location, workshop_id)) {
        (void)record_block_committed_change(moved_into, CommittedWorldOperation::UPDATE);
    }
    task_mark_delivered_item(task);
    return Result::SUCCESS;
}

// The amount not taken by the exchange lands on the elf's own tile, which must belong to a chunk
// group; the item class is resolved from the task's stored name.
Result drop_into_exchange(Elf* elf, ExchangeDepositTask* task) {
    Exchange* exchange = get_exchange_from_chunk(task->location, task->exchangeid);
    if (exchange == nullptr) return Result::FAILURE;
    const world_tile tile = world_to_tile(elf->p);
    if (get_chunk_group(tile) == nullptr) return Result::FAILURE;
    if (!behaviour_exchange_call_sites().deposit_delivery(exchange, task->owner_id, task->itemid,
                                                          item_type_from_name(task->item_type_name), task->amount,
                                                          tile)) {
        return Result::FAILURE;
    }
    task_mark_delivered_item(task);
    return Result::SUCCESS;
}

// Nothing is carried here: the units appear on the first traversable neighbour of the exchange
// that lies in the exchange's own group. Unlike the other drops, the task is not marked delivered.
Result withdraw_from_exchange(ExchangeWithdrawTask* task) {
    Exchange* exchange = get_exchange_from_chunk(task->location, task->exchangeid);
    if (exchange == nullptr) return Result::FAILURE;
    const AdjacentTile beside = find_worker_local_adjacent_traversable_tile(exchange->pos);
    if (!beside.found || get_chunk_group(beside.tile) == nullptr) return Result::FAILURE;
    const bool delivered = behaviour_exchange_call_sites().withdrawal_delivery(
        exchange, task->owner_id, item_type_from_name(task->item_type_name), task->amount, beside.tile);
    return delivered ? Result::SUCCESS : Result::FAILURE;
}

}  // namespace

// A function-local static, set to the failing defaults on first use; the returned reference lets
// the runtime overwrite both entries.
BehaviourExchangeCallSites& behaviour_exchange_call_sites() {
    static BehaviourExchangeCallSites sites{&deposit_without_exchange, &withdrawal_without_exchange};
    return sites;
}

// The claimed stack must belong to the elf's owner and offer the task's tool action at its minimum
// power.
BehaviourReturnType update_equip_tool_node(Elf* elf, Task* task) {
    if (task == nullptr) return Result::FAILURE;
    ItemStack* stack = get_item(task->claimed_tool_id);
    if (stack == nullptr || stack->owner_id != elf->owner_id) return Result::FAILURE;
    if (item_tool_capability(stack->item_type, task->tool.action, task->tool.minimum_power) == nullptr) {
        return Result::FAILURE;
    }
    const item_id tool = stack->id;
    const world_tile here = world_to_tile(elf->p);
    // An id value of 0 means no tool is equipped. Any other tool is first dropped at the elf's
    // tile; if that drop fails, the node fails with the old tool still equipped.
    if (elf->equipped_tool_id.value != 0 && elf->equipped_tool_id != tool) {
        if (!drop_entity_item_to_world(elf->equipped_tool_id, here)) return Result::FAILURE;
        elf->equipped_tool_id = item_id{};
    }
    // The drop may have moved the pool's records: look the claimed stack up again.
    if (ItemStack* claimed = get_item(tool)) clear_reserved(claimed);
    // When the move fails the reservation is already cleared, so publish_released records the
    // release.
    if (!transfer_item_between_owners(tool, item_owner_entity(elf->id), here)) {
        publish_released(tool);
        return Result::FAILURE;
    }
    elf->equipped_tool_id = tool;
    // The claim is cleared only on success, together with recording the elf and the task.
    task->claimed_tool_id = item_id{};
    (void)record_entity_committed_change(elf, CommittedWorldOperation::UPDATE);
    (void)record_task_committed_change(task, CommittedWorldOperation::UPDATE, elf->id);
    return Result::SUCCESS;
}

// Only the four haul kinds have a stack to pick up; any other task kind fails.
BehaviourReturnType update_item_pickup_node(Elf* elf, Task* task) {
    if (task == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::HAULING;
    item_id wanted{};
    bool warn_when_missing = true;
    const Type kind = task->task_type;
    if (kind == &type::StockpileHaulTask) {
        wanted = haul_item<StockpileHaulTask>(task);
    } else if (kind == &type::BuildsiteHaulTask) {
        wanted = haul_item<BuildsiteHaulTask>(task);
    } else if (kind == &type::CraftHaulTask) {
        wanted = haul_item<CraftHaulTask>(task);
    } else if (kind == &type::ExchangeDepositTask) {
        wanted = haul_item<ExchangeDepositTask>(task);
        // A missing stack of an exchange deposit fails without a warning.
        warn_when_missing = false;
    } else {
        return Result::FAILURE;
    }
    const ItemStack* stack = get_item(wanted);
    if (stack == nullptr) {
        if (warn_when_missing) {
            log_warning(LOG_TOPIC_TASKS, "haul.pickup failed: missing stack task=% stack=% type=%", task->id, wanted,
                        task_kind_name(task));
        }
        return Result::FAILURE;
    }
    // The deposited stack must still belong to the task's owner.
    if (kind == &type::ExchangeDepositTask && stack->owner_id != task->owner_id) return Result::FAILURE;
    // The pickup is refused while the elf already carries cargo.
    if (elf_has_cargo(elf)) return Result::FAILURE;
    const bool moved = transfer_item_between_owners(wanted, item_owner_entity(elf->id), world_to_tile(elf->p));
    return moved ? Result::SUCCESS : Result::FAILURE;
}

// Withdrawals have no pickup step: they are handled only here, as a drop.
BehaviourReturnType update_item_drop_node(Elf* elf, Task* task) {
    if (task == nullptr) return Result::FAILURE;
    elf->state = ELF_STATE::HAULING;
    const Type kind = task->task_type;
    if (kind == &type::StockpileHaulTask) return drop_to_stockpile(static_cast<StockpileHaulTask*>(task));
    if (kind == &type::BuildsiteHaulTask) return drop_to_buildsite(elf, static_cast<BuildsiteHaulTask*>(task));
    if (kind == &type::CraftHaulTask) return drop_to_workshop(static_cast<CraftHaulTask*>(task));
    if (kind == &type::ExchangeDepositTask) return drop_into_exchange(elf, static_cast<ExchangeDepositTask*>(task));
    if (kind == &type::ExchangeWithdrawTask) return withdraw_from_exchange(static_cast<ExchangeWithdrawTask*>(task));
    return Result::FAILURE;
}

}  // namespace tamrik
