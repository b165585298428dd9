/*
 * Implements workshop placement and teardown, the steps of one craft cycle, and craft-order
 * bookkeeping. The cycle functions all work from the workshop's active_recipe and take a
 * cross-group guard built from the workshop's tile. Consumption and output creation collect undo
 * records as they go, so a failure part-way restores every stack they touched before returning
 * false. Committed changes and the production event are published only after every row has
 * succeeded. Finish and fail clear the recipe and either update or remove the order. Order ids
 * come from a shared atomic counter that restored ids can raise.
 */
#include "game/workshop/workshops.h"

#include <limits>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/production_events.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/object/id_counters.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"
#include "game/workshop/workshop_json.h"

namespace tamrik {

namespace {

// The revision a stack had before a merge raised it (a wrap from the largest
// value gives 1, so 1 stands for the largest).
u64 revision_before_merge(u64 revision) { return revision <= 1 ? std::numeric_limits<u64>::max() : revision - 1; }

// The guard set of a cycle operation: the workshop's group holds its block,
// its slots' pool, the journal of both and its events.
GroupGuardSet workshop_guard_set(const Workshop* workshop) {
    // Only the workshop's tile is added; the guarded group is whichever group covers that tile.
    GroupGuardSet set;
    set.add_tile(workshop->pos);
    return set;
}

// Recipe, flag and progress are reset together, so no cleared flag is left with leftover progress;
// state and orders are left to the caller.
void clear_active_recipe(Workshop* workshop) {
    workshop->active_recipe = Recipe{};
    workshop->has_active_recipe = false;
    workshop->craft_progress = 0.0f;
}

// Only the DESTROYED bit decides liveness; other state bits do not matter.
bool stack_is_live(const ItemStack* stack) {
    return stack != nullptr && (stack->state & ITEM_STATE::DESTROYED) == ITEM_STATE::NONE;
}

// The array order is the search order of find_workshop_output_tile, so (x + 1, y) wins when
// several tiles qualify.
constexpr world_tile OUTPUT_NEIGHBOUR_OFFSETS[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

}  // namespace

// ---- placement and teardown ----

bool workshop_type_is_placeable(WORKSHOP_TYPE type) {
    // NONE is refused even if the reflected value table lists it; any other value must appear in
    // that table, so a byte with no entry returns false.
    if (type == WORKSHOP_TYPE::NONE) return false;
    for (const EnumValueInfo& value : type::WORKSHOP_TYPE.values) {
        if (value.value == static_cast<u64>(type)) return true;
    }
    return false;
}

BlockSpawnResult spawn_workshop(player_id owner_id, world_tile pos, WORKSHOP_TYPE type) {
    // The spec starts with an empty id, and a block id is drawn only after the chunk check, so a
    // missing chunk does not use up an id.
    BlockSpawnSpec spec = make_block_spawn_spec<Workshop>(owner_id, pos, block_id{});
    Chunk* chunk = get_chunk(pos);
    if (chunk == nullptr) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    spec.id = next_block_id();
    Workshop workshop = create_block_from_spawn_spec<Workshop>(spec);
    workshop.type = type;
    // The needed materials depend on the type, so the type is assigned first.
    set_workshop_needed_materials(workshop);
    return attach_block_to_world(chunk, workshop);
}

bool remove_workshop_from_world(world_tile pos, block_id id) {
    // Any kept unreadable text for this id is dropped before the block is removed.
    Workshop* workshop = get_workshop_from_chunk_raw(pos, id);
    if (workshop == nullptr) return false;
    tamrik_assert(workshop->orders.empty() && workshop->item_slots.slots.empty(),
                  "cannot rollback populated Workshop id=%", id);
    workshop->orders = {};
    workshop->item_slots.slots = {};
    forget_unreadable_workshop_data(id);
    return remove_block_from_world(pos, id);
}

void deinit_workshop_authoritative_runtime(Workshop* workshop) {
    if (workshop == nullptr) return;
    std::vector<ItemSlot>& slots = workshop->item_slots.slots;
    // Slots are emptied from the back. After a successful removal the loop does not pop; it relies
    // on the removal shortening the vector. A slot with no stack, or whose removal fails, is
    // popped here, so the loop still moves on.
    while (!slots.empty()) {
        const ItemSlot& last = slots.back();
        if (last.stack_id.value != 0 && remove_item_from_owner(last.stack_id)) continue;
        slots.pop_back();
    }
    workshop->orders = {};
    workshop->item_slots.slots = {};
    clear_active_recipe(workshop);
    workshop->workshopstate = WORKSHOP_STATE::NONE;
    forget_unreadable_workshop_data(workshop->id);
}

// ---- the craft cycle ----

bool is_recipe_satisfied(Workshop* workshop) {
    // A recipe with no inputs is satisfied. Each row is checked against the total in storage on
    // its own: rows Flour 2 and Flour 2 with 3 flour stored pass here, but consumption then falls
    // short on the second row and rolls back.
    if (workshop == nullptr) return false;
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[static_cast<std::size_t>(i)];
        if (sum_items_of_type_in_storage(&workshop->item_slots, row.item_type) < row.amount) return false;
    }
    return true;
}

void rollback_consumption(const std::vector<ConsumptionRecord>& records) {
    // Walking the records backwards means a stack recorded more than once is left with the values
    // of its first record, its state before the whole consumption.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        ItemStack* stack = get_item_raw(it->id);
        tamrik_assert(stack != nullptr, "workshop input rollback lost stack=%", it->id);
        stack->count = it->count;
        stack->state = it->state;
        stack->revision = it->revision;
    }
}

bool consume_recipe_inputs(Workshop* workshop) {
    if (workshop == nullptr) return false;
    // The guard is taken before the satisfaction check, so the slots cannot change between the
    // check and the consumption.
    CrossGroupScope scope(workshop_guard_set(workshop));
    if (!is_recipe_satisfied(workshop)) return false;
    std::vector<ConsumptionRecord> records;
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[static_cast<std::size_t>(i)];
        // Records accumulate across all rows, so a shortfall on any row rolls back the rows
        // already taken as well.
        const s64 taken = consume_items_of_type_in_storage(&workshop->item_slots, row.item_type, row.amount, &records);
        if (taken != row.amount) {
            rollback_consumption(records);
            return false;
        }
    }
    // Publication happens only after every row was taken; a rolled-back consumption records
    // nothing.
    for (const ConsumptionRecord& record : records) {
        const bool recorded = record_item_committed_change(get_item_raw(record.id), record.operation);
        tamrik_assert(recorded, "workshop input commit publication failed stack=% operation=%", record.id,
                      record.operation);
    }
    record_block_committed_change(workshop, CommittedWorldOperation::UPDATE);
    return true;
}

std::optional<world_tile> find_workshop_output_tile(Workshop* workshop) {
    if (workshop == nullptr) return std::nullopt;
    // Only a tile in the workshop's own chunk group qualifies, so outputs never land in a group
    // the cycle's guard does not cover.
    const ChunkGroup* group = get_chunk_group(workshop->pos);
    if (group == nullptr) return std::nullopt;
    for (const world_tile offset : OUTPUT_NEIGHBOUR_OFFSETS) {
        const world_tile tile{workshop->pos.x + offset.x, workshop->pos.y + offset.y};
        const ChunkGroup* other = get_chunk_group(tile);
        if (other != nullptr && other->id == group->id && is_traversable(tile)) return tile;
    }
    return std::nullopt;
}

void rollback_outputs(const std::vector<OutputRecord>& records) {
    // CREATE records are undone by removing the stack; merges get their earlier count and revision
    // back. The reverse walk lets a stack merged into twice end up with its oldest values.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->operation == ItemSpawnOperation::CREATE) {
            const bool removed = remove_item_from_owner(it->stack_id);
            tamrik_assert(removed, "workshop output rollback could not remove stack=%", it->stack_id);
            continue;
        }
        ItemStack* stack = get_item_raw(it->stack_id);
        tamrik_assert(stack != nullptr, "workshop output rollback lost merged stack=%", it->stack_id);
        stack->count = it->count;
        stack->revision = it->revision;
    }
}

bool create_workshop_outputs(Workshop* workshop, world_tile drop_pos) {
    // These checks run before any guard is taken and change nothing.
    if (workshop == nullptr || !workshop->has_active_recipe) {
        log_warning(LOG_TOPIC_TASKS, "workshop.outputs failed: no active recipe workshop=%",
                    workshop ? workshop->id : block_id{});
        return false;
    }
    const Recipe& recipe = workshop->active_recipe;
    // A restored workshop may hold the flag without a recipe: no cycle may
    // end without outputs (its production event would have no lines).
    if (recipe.output_count < 1) {
        log_warning(LOG_TOPIC_TASKS, "workshop.outputs failed: recipe without outputs workshop=%", workshop->id);
        return false;
    }
    ChunkGroup* group = get_chunk_group(workshop->pos);
    ChunkGroup* drop_group = get_chunk_group(drop_pos);
    // The drop tile must lie in the workshop's group, because only that group is guarded for the
    // stack attaches below.
    if (group == nullptr || drop_group == nullptr || group->id != drop_group->id) {
        log_warning(LOG_TOPIC_TASKS, "workshop.outputs failed: invalid worker group workshop=% drop_pos=%",
                    workshop->id, drop_pos);
        return false;
    }
    CrossGroupScope scope(workshop_guard_set(workshop));
    std::vector<OutputRecord> undo;
    std::vector<ItemSpawnResult> results;
    undo.reserve(static_cast<std::size_t>(recipe.output_count));
    results.reserve(static_cast<std::size_t>(recipe.output_count));
    for (s32 i = 0; i < recipe.output_count; ++i) {
        const RecipeItemRow& row = recipe.outputs[static_cast<std::size_t>(i)];
        // One invalid row fails the whole cycle, undoing the rows already placed.
        if (row.item_type == nullptr || row.item_type == &type::Empty || row.amount < 1) {
            log_warning(LOG_TOPIC_TASKS, "workshop.outputs rejected invalid row workshop=% row=% item=% amount=%",
                        workshop->id, i, row.item_type ? row.item_type->name : std::string_view{}, row.amount);
            rollback_outputs(undo);
            return false;
        }
        ItemStack stack = create_item_stack(row.item_type, row.amount, item_id{}, workshop->owner_id);
        const item_id new_id = stack.id;
        const ItemSpawnResult result = attach_item_to_world(drop_group, &stack, drop_pos);
        if (!result.ok) {
            log_warning(LOG_TOPIC_TASKS, "workshop.outputs failed: attach stack=% item=% amount=% workshop=% error=%",
                        new_id, row.item_type->name, row.amount, workshop->id, result.error);
            rollback_outputs(undo);
            return false;
        }
        const ItemStack* placed = get_item_raw(result.id);
        if (placed == nullptr) {
            rollback_outputs(undo);
            return false;
        }
        // For a merge, the saved values are derived from the stack's new ones: 3 items merged into
        // a stack now at count 10 and revision 8 save count 7 and revision 7.
        OutputRecord record{result.id, result.operation, 0, 0};
        if (result.operation == ItemSpawnOperation::UPDATE) {
            record.count = placed->count - row.amount;
            record.revision = revision_before_merge(placed->revision);
        }
        undo.push_back(record);
        results.push_back(result);
    }
    // Two rows can land on the same stack, either by merging into the same stack or with the
    // second row merging into a stack the first created. Each stack is recorded once, at its first
    // result, as CREATE when any result created it: row 0 creates stack 42 and row 1 merges into
    // it, giving one CREATE.
    for (std::size_t i = 0; i < results.size(); ++i) {
        bool seen = false;
        bool created = false;
        for (std::size_t j = 0; j < results.size(); ++j) {
            if (results[j].id != results[i].id) continue;
            if (j < i) seen = true;
            if (results[j].operation == ItemSpawnOperation::CREATE) created = true;
        }
        if (seen) continue;
        const bool recorded = record_item_committed_change(
            get_item_raw(results[i].id), created ? CommittedWorldOperation::CREATE : CommittedWorldOperation::UPDATE);
        tamrik_assert(recorded, "workshop output commit publication failed stack=%", results[i].id);
    }
    EconomicProductionEvent event{};
    event.producer_id = workshop->owner_id;
    event.game_created = -1.0;
    event.location = workshop->pos;
    event.kind = ECONOMIC_PRODUCTION_KIND::CRAFTING;
    event.source_id = workshop->id.value;
    // The event lines come from the recipe's amounts, not from the counts the stacks ended with.
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[static_cast<std::size_t>(i)];
        economy_add_production_line(&event, row.item_type, row.amount, ECONOMIC_FLOW_DIRECTION::INPUT);
    }
    for (s32 i = 0; i < recipe.output_count; ++i) {
        const RecipeItemRow& row = recipe.outputs[static_cast<std::size_t>(i)];
        economy_add_production_line(&event, row.item_type, row.amount, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    }
    const economic_event_id event_id = record_economic_production_event(group, event);
    tamrik_assert(event_id.value != 0, "workshop economic event publication failed workshop=%", workshop->id);
    return true;
}

bool give_back_recipe_inputs(Workshop* workshop) {
    // Rows are returned one at a time with no undo: if a later row fails, earlier rows stay
    // returned and recorded.
    if (workshop == nullptr || !workshop->has_active_recipe) return false;
    CrossGroupScope scope(workshop_guard_set(workshop));
    const Recipe& recipe = workshop->active_recipe;
    for (s32 i = 0; i < recipe.input_count; ++i) {
        const RecipeItemRow& row = recipe.inputs[static_cast<std::size_t>(i)];
        ItemStack* merged = nullptr;
        for (ItemSlot& slot : workshop->item_slots.slots) {
            ItemStack* stack = slot_get_stack(&slot);
            // The first live stack of the same kind and owner with room is chosen; the bound keeps
            // the count within s64, so a stack at the maximum minus 2 cannot take 3.
            if (stack_is_live(stack) && stack->item_type == row.item_type && stack->owner_id == workshop->owner_id &&
                stack->count <= std::numeric_limits<s64>::max() - row.amount) {
                merged = stack;
                break;
            }
        }
        if (merged != nullptr) {
            merged->count += row.amount;
            // A wrap to 0 is moved to 1, matching revision_before_merge, which reads 1 as coming
            // from the largest value.
            merged->revision += 1;
            if (merged->revision == 0) merged->revision = 1;
            const bool recorded = record_item_committed_change(merged, CommittedWorldOperation::UPDATE);
            tamrik_assert(recorded, "workshop give-back publication failed stack=%", merged->id);
            continue;
        }
        ItemStack stack = create_item_stack(row.item_type, row.amount, item_id{}, workshop->owner_id);
        // With no stack to merge into, a new stack goes into the workshop's own slots at its
        // position.
        const ItemSpawnResult result =
            attach_item_stack_mutation(&stack, item_owner_workshop(workshop->id), workshop->pos, 0, true);
        if (!result.ok) {
            log_warning(LOG_TOPIC_TASKS, "workshop.give_back failed: attach item=% amount=% workshop=% error=%",
                        row.item_type->name, row.amount, workshop->id, result.error);
            return false;
        }
        const bool recorded = record_item_spawn_committed_change(result);
        tamrik_assert(recorded, "workshop give-back publication failed stack=%", result.id);
    }
    return true;
}

void finish_craft_order_cycle(Workshop* workshop, craftorder_id order_id) {
    if (workshop == nullptr) return;
    CrossGroupScope scope(workshop_guard_set(workshop));
    // An unknown order id returns before anything changes, leaving the active recipe as it is.
    CraftOrder* order = find_craft_order(workshop, order_id);
    if (order == nullptr) return;
    clear_active_recipe(workshop);
    bool remove = false;
    // MANY counts down and is removed when it reaches 0 (amount 1 becomes 0, so removed); INFINITE
    // stays; NONE is removed after one cycle.
    switch (order->type) {
        case CRAFT_ORDER_TYPE::MANY:
            order->amount -= 1;
            remove = order->amount < 1;
            break;
        case CRAFT_ORDER_TYPE::INFINITE: break;
        case CRAFT_ORDER_TYPE::NONE: remove = true; break;
    }
    if (remove) {
        // DESTROY is recorded before the removal, because the removal moves the last order into
        // this slot and the pointer then refers to a different order.
        record_craft_order_committed_change(workshop, order, CommittedWorldOperation::DESTROY);
        remove_craft_order(workshop, order_id);
    } else {
        order->state = CRAFT_ORDER_STATE::NONE;
        record_craft_order_committed_change(workshop, order, CommittedWorldOperation::UPDATE);
    }
    record_block_committed_change(workshop, CommittedWorldOperation::UPDATE);
}

void fail_craft_order_cycle(Workshop* workshop, craftorder_id order_id) {
    if (workshop == nullptr) return;
    CrossGroupScope scope(workshop_guard_set(workshop));
    CraftOrder* order = find_craft_order(workshop, order_id);
    if (order == nullptr) return;
    clear_active_recipe(workshop);
    // Unlike finish, failing leaves the order's amount alone and sets the workshop IDLE.
    workshop->workshopstate = WORKSHOP_STATE::IDLE;
    order->state = CRAFT_ORDER_STATE::NONE;
    record_craft_order_committed_change(workshop, order, CommittedWorldOperation::UPDATE);
    record_block_committed_change(workshop, CommittedWorldOperation::UPDATE);
}

// ---- orders ----

CraftOrder* find_craft_order(Workshop* workshop, craftorder_id id) {
    if (workshop == nullptr) return nullptr;
    for (CraftOrder& order : workshop->orders) {
        if (order.id == id) return &order;
    }
    return nullptr;
}

bool remove_craft_order(Workshop* workshop, craftorder_id id) {
    if (workshop == nullptr) return false;
    std::vector<CraftOrder>& orders = workshop->orders;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        if (orders[i].id != id) continue;
        // Swapping with the last order keeps removal constant-time, but the order of the remaining
        // orders changes.
        if (i + 1 != orders.size()) orders[i] = std::move(orders.back());
        orders.pop_back();
        return true;
    }
    return false;
}

craftorder_id next_craft_order_id() {
    // The relaxed increment still gives each caller a distinct id; it orders no other memory.
    return craftorder_id{object_id_counters().craft_order.fetch_add(1, std::memory_order_relaxed)};
}

void remember_craft_order_id(craftorder_id id) { remember_object_id(object_id_counters().craft_order, id.value); }

void install_workshop_elf_work_call_sites() { elf_work_call_sites().fail_craft_order_cycle = &fail_craft_order_cycle; }

}  // namespace tamrik
