/*
 * Turns a tree or ore block whose health has fallen to 0 or less, and that has a producer, into
 * items. It spawns the material as logs or iron ore for that producer, records the spawn, a
 * production event and the block's DESTROY, and then logs the stack the items landed in. The early
 * return of each step matches block_step_acts for its kind, so a step does nothing unless the
 * block acts. A failed spawn leaves the block as it is, so the next step tries again.
 */
#include "engine/assert.h"
#include "engine/definitions.h"
#include "game/block/block_kinds.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/production_events.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

// Recording fills in the world clock's time for an event without one.
constexpr f64 EVENT_TIME_FROM_CLOCK = -1.0;

// The production event of a depleted block: its yield, credited to its
// producer, at its tile, recorded in the tile's group. 0 when refused.
economic_event_id record_depletion_event(const Block& block, player_id producer, ECONOMIC_PRODUCTION_KIND kind,
                                         Type yield, s64 material) {
    EconomicProductionEvent event{};
    event.producer_id = producer;
    // The negative time is the marker from the constant above.
    event.game_created = EVENT_TIME_FROM_CLOCK;
    event.location = block.pos;
    event.kind = kind;
    event.source_id = block.id.value;
    if (!economy_add_production_line(&event, yield, material, ECONOMIC_FLOW_DIRECTION::OUTPUT)) return economic_event_id{};
    return record_economic_production_event(get_chunk_group(block.pos), event);
}

// What the log lines tell about the stack after the spawn.
struct SpawnedStackView {
    s64 count = -1;  // -1: the stack is not found
    ItemOwner owner{};
    world_tile slot_pos{};
    bool found = false;
};

// The stack and its slot are looked up separately; a missing slot leaves owner and position at
// their defaults.
SpawnedStackView look_up_spawned(item_id id) {
    SpawnedStackView view;
    if (const ItemStack* stack = get_item_raw(id)) {
        view.count = stack->count;
        view.found = true;
    }
    if (const ItemSlot* slot = get_item_slot_raw(id)) {
        view.owner = slot->owner;
        view.slot_pos = slot->pos;
    }
    return view;
}

}  // namespace

void update_block(Tree& tree, f32) {
    // A tree still standing, or one with no producer set, neither acts nor changes.
    if (tree.health > 0 || tree.economic_producer_id.value == 0) return;
    const player_id producer = tree.economic_producer_id;
    const ItemSpawnResult spawned = spawn_log(tree.pos, tree.material, producer);
    if (!spawned.ok) {
        log_warning(LOG_TOPIC_ITEMS, "item.spawn_from_tree failed tree=% pos=% material=% error=%", tree.id, tree.pos,
                    tree.material, spawned.error);
        return;
    }
    const bool item_recorded = record_item_spawn_committed_change(spawned);
    const economic_event_id event =
        record_depletion_event(tree, producer, ECONOMIC_PRODUCTION_KIND::HARVEST, &type::Log, tree.material);
    // Once destroyed, the tree no longer acts, so the step lists drop its bit.
    mark_block_destroyed(tree);
    const bool block_recorded = record_block_committed_change(&tree, CommittedWorldOperation::DESTROY);
    tamrik_assert(item_recorded && event.value != 0 && block_recorded,
                  "Tree depletion commit publication failed tree=% stack=%", tree.id, spawned.id);

    const SpawnedStackView stack = look_up_spawned(spawned.id);
    log_info(LOG_TOPIC_ITEMS, "item.spawn_from_tree tree=% pos=% material=% stack=% count=% owner=% slot_pos=%", tree.id,
             tree.pos, tree.material, spawned.id, stack.count, stack.owner, stack.slot_pos);
    // Only a tree notifies waiting hauls, and only when its stack was found.
    if (stack.found) notify_idle_tamrik_of_available_item(&type::Log);
}

void update_block(IronOre& ore, f32) {
    if (ore.health > 0 || ore.economic_producer_id.value == 0) return;
    const player_id producer = ore.economic_producer_id;
    const ItemSpawnResult spawned = spawn_iron_ore_item(ore.pos, ore.material, producer);
    if (!spawned.ok) {
        log_warning(LOG_TOPIC_ITEMS, "item.spawn_from_ore failed ore=% pos=% material=% error=%", ore.id, ore.pos,
                    ore.material, spawned.error);
        return;
    }
    const bool item_recorded = record_item_spawn_committed_change(spawned);
    // Unlike the tree, the ore asserts the item record by itself, before the event is recorded.
    tamrik_assert(item_recorded, "Ore item commit publication failed ore=% stack=%", ore.id, spawned.id);
    const economic_event_id event =
        record_depletion_event(ore, producer, ECONOMIC_PRODUCTION_KIND::MINING, &type::IronOreItem, ore.material);
    mark_block_destroyed(ore);
    const bool block_recorded = record_block_committed_change(&ore, CommittedWorldOperation::DESTROY);
    tamrik_assert(event.value != 0 && block_recorded, "Ore depletion commit publication failed ore=% stack=%", ore.id,
                  spawned.id);

    const SpawnedStackView stack = look_up_spawned(spawned.id);
    log_info(LOG_TOPIC_ITEMS, "item.spawn_from_ore ore=% pos=% material=% stack=% operation=% count=% owner=% slot_pos=%",
             ore.id, ore.pos, ore.material, spawned.id, spawned.operation, stack.count, stack.owner, stack.slot_pos);
}

}  // namespace tamrik
