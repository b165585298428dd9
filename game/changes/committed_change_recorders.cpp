/*
 * Each recorder settles the object's revision, resolves a JournalTarget from where the object
 * lives (the chunk at a tile, the group an installed item lookup names, or the group the entity
 * index names), and hands one CommittedWorldChange to record_into, which inserts it under that
 * journal's lock. Any lookup that finds nothing falls back to the global journal guarded by the
 * world lock. The entity recorder first re-publishes the entity's carried stacks, so their ITEM
 * updates land before the ENTITY entry. Player contracts take their revisions from one shared
 * counter rather than from the contract.
 */
#include "game/changes/committed_change_recorders.h"

#include "engine/assert.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

// One counter serves every contract, so revisions rise across all contracts: two contracts
// recorded in turn from a fresh counter get 1 and 2.
u64 player_contract_revision_counter = PLAYER_CONTRACT_FIRST_REVISION;

namespace {

// Every kind records scope 0 except CRAFT_ORDER, which passes its workshop's block id instead.
constexpr u64 NO_SCOPE = 0;

// 0 -> 1, then +1 for an UPDATE (a wrap gives 1).
void apply_revision_rule(u64& revision, CommittedWorldOperation op) {
    // Traces: 0 with CREATE gives 1; 0 with UPDATE gives 1 then 2; 7 with UPDATE gives 8; the
    // largest u64 with UPDATE wraps to 0 and becomes 1.
    if (revision == 0) revision = 1;
    if (op != CommittedWorldOperation::UPDATE) return;
    revision += 1;
    if (revision == 0) revision = 1;
}

// A revision of 0 becomes 1; nothing else.
void raise_zero_revision(u64& revision) {
    if (revision == 0) revision = 1;
}

// A journal and the lock that guards it: its group's, or the world's for the
// global journal (group null).
struct JournalTarget {
    CommittedChangeJournal* journal = nullptr;
    ChunkGroup* group = nullptr;
};

// A null group tells record_into to take the world lock instead of a group's.
JournalTarget global_target() { return {global_committed_changes(), nullptr}; }

// The journal of the group of the loaded chunk holding the tile, else global.
JournalTarget journal_for_tile(world_tile tile) {
    // An unloaded chunk, or a chunk with no group, sends the change to the global journal.
    const Chunk* chunk = get_chunk(tile);
    if (chunk && chunk->group) return {&chunk->group->committed_changes, chunk->group};
    return global_target();
}

JournalTarget journal_for_group_id(chunk_group_id id) {
    // A zero id (for example the item lookup's answer for an unknown stack) and a non-zero id that
    // matches no group both fall back to global.
    if (id.value != 0) {
        if (ChunkGroup* group = find_chunk_group_by_id(id)) return {&group->committed_changes, group};
    }
    return global_target();
}

// The journal of the group stepping the entity, else global.
JournalTarget journal_for_entity(entity_id id) {
    // An id of 0, or an entity missing from the index, records globally.
    if (id.value == 0) return global_target();
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(id);
    if (found == map.entity_index.end()) return global_target();
    return journal_for_group_id(found->second);
}

// The one insert, under the journal's lock when a group thread records (a
// no-op when the caller's cross-group scope already holds it).
bool record_into(JournalTarget target, const CommittedWorldChange& change) {
    // The guard set names exactly the lock of the journal being written, and the scope lives until
    // the function returns, so the insert runs inside it.
    GroupGuardSet set;
    if (target.group) {
        set.add(target.group);
    } else {
        set.add_world();
    }
    CrossGroupScope scope(set);
    return record_committed_world_change(target.journal, change);
}

// Kept beside the items module's own bump: a carried stack's revision rises
// by one, a wrap giving 1.
void bump_carried_stack_revision(ItemStack* stack) {
    // Example: revision 4 becomes 5; the largest u64 wraps to 0 and is set to 1.
    stack->revision += 1;
    if (stack->revision == 0) stack->revision = 1;
}

}  // namespace

CommittedChangeItemLookups& committed_change_item_lookups() {
    // A single process-wide set whose three entries stay null until the items module installs
    // them.
    static CommittedChangeItemLookups lookups;
    return lookups;
}

bool record_block_committed_change(Block* block, CommittedWorldOperation op) {
    // Storage is bound before the argument checks, so even a refused call binds it.
    ensure_authoritative_host_storage();
    if (!block || op == CommittedWorldOperation::NONE) return false;
    // The entry carries the revision after the rule: a block at 5 recorded as UPDATE is journalled
    // with 6.
    apply_revision_rule(block->revision, op);
    return record_into(journal_for_tile(block->pos),
                                         {CommittedWorldObjectKind::BLOCK, op, block->id.value, block->revision, NO_SCOPE});
}

bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation op) {
    ensure_authoritative_host_storage();
    if (!stack || op == CommittedWorldOperation::NONE) return false;
    // Only a zero is raised here; an update recorded without the caller's bump repeats the stack's
    // previous revision.
    raise_zero_revision(stack->revision);
    const CommittedChangeItemLookups& lookups = committed_change_item_lookups();
    // With no locator installed the pool id is zero and the change goes global.
    const chunk_group_id pool = lookups.item_locator_pool ? lookups.item_locator_pool(stack->id) : chunk_group_id{};
    return record_into(journal_for_group_id(pool),
                                         {CommittedWorldObjectKind::ITEM, op, stack->id.value, stack->revision, NO_SCOPE});
}

bool record_item_spawn_committed_change(const ItemSpawnResult& result) {
    ensure_authoritative_host_storage();
    if (!result.ok || result.operation == ItemSpawnOperation::NONE) return false;
    const CommittedChangeItemLookups& lookups = committed_change_item_lookups();
    ItemStack* stack = lookups.get_item_raw ? lookups.get_item_raw(result.id) : nullptr;
    if (!stack) return false;
    // A result revision of 0 skips the comparison; a non-zero one that differs means the stack
    // changed after the spawn, and nothing is published.
    if (result.revision != 0 && result.revision != stack->revision) return false;
    // Both cases go through record_item_committed_change, which only lifts a zero revision, so the
    // spawn's revision is the one journalled.
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return record_item_committed_change(stack, CommittedWorldOperation::CREATE);
        case ItemSpawnOperation::UPDATE: return record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}

s64 synchronize_authoritative_entity_item_positions(Entity* entity) {
    if (!entity) return 0;
    if (!entity->item_slots.slots.empty()) group_guard_check_write(journal_for_entity(entity->id).group, "carried slots");
    const world_tile tile = world_to_tile(entity->p);
    const CommittedChangeItemLookups& lookups = committed_change_item_lookups();
    s64 count = 0;
    for (ItemSlot& slot : entity->item_slots.slots) {
        // Slots already on the tile are left alone, so a second call straight after the first
        // returns 0 and records nothing.
        if (slot.pos == tile) continue;
        slot.pos = tile;
        ItemStack* stack = lookups.slot_get_stack ? lookups.slot_get_stack(&slot) : nullptr;
        if (!stack) continue;
        // The bump comes before recording so the ITEM UPDATE carries a revision newer than the
        // stack's last entry.
        bump_carried_stack_revision(stack);
        const bool recorded = record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
        tamrik_assert(recorded, "entity-owned item position publication failed entity=% stack=%", entity->id, stack->id);
        ++count;
    }
    return count;
}

bool record_entity_committed_change(Entity* entity, CommittedWorldOperation op) {
    ensure_authoritative_host_storage();
    if (!entity || op == CommittedWorldOperation::NONE) return false;
    // Stacks of a destroyed entity keep their old positions; for other operations their updates
    // are journalled ahead of the entity's own entry.
    if (op != CommittedWorldOperation::DESTROY) (void)synchronize_authoritative_entity_item_positions(entity);
    apply_revision_rule(entity->revision, op);
    return record_into(
        journal_for_entity(entity->id),
        {CommittedWorldObjectKind::ENTITY, op, entity->id.value, entity->revision, NO_SCOPE});
}

bool record_task_committed_change(Task* task, CommittedWorldOperation op, entity_id elf) {
    ensure_authoritative_host_storage();
    if (!task || op == CommittedWorldOperation::NONE) return false;
    apply_revision_rule(task->revision, op);
    // An assigned elf wins over the argument; with neither set the id is 0 and the change goes
    // global.
    const entity_id worker = task->assigned_elf_id.value != 0 ? task->assigned_elf_id : elf;
    return record_into(journal_for_entity(worker),
                                         {CommittedWorldObjectKind::TASK, op, task->id.value, task->revision, NO_SCOPE});
}

bool record_task_tree_committed_change(task_id root_id, CommittedWorldOperation op, u64 revision) {
    ensure_authoritative_host_storage();
    // Unlike the other recorders this one checks neither the root id nor the operation before
    // recording.
    return record_into(global_target(),
                                         {CommittedWorldObjectKind::TASK_TREE, op, root_id.value, revision, NO_SCOPE});
}

bool record_stockpile_committed_change(Stockpile* stockpile, CommittedWorldOperation op) {
    ensure_authoritative_host_storage();
    if (!stockpile || op == CommittedWorldOperation::NONE) return false;
    raise_zero_revision(stockpile->revision);
    return record_into(
        journal_for_tile(stockpile->start),
        {CommittedWorldObjectKind::STOCKPILE, op, stockpile->id.value, stockpile->revision, NO_SCOPE});
}

bool record_craft_order_committed_change(Workshop* workshop, CraftOrder* order, CommittedWorldOperation op) {
    ensure_authoritative_host_storage();
    if (!workshop || !order || op == CommittedWorldOperation::NONE) return false;
    // The journal is picked by the workshop's tile, so an order records beside its workshop.
    apply_revision_rule(order->revision, op);
    return record_into(
        journal_for_tile(workshop->pos),
        {CommittedWorldObjectKind::CRAFT_ORDER, op, order->id.value, order->revision, workshop->id.value});
}

bool record_player_contract_committed_change(PlayerContract* contract, CommittedWorldOperation op) {
    ensure_authoritative_host_storage();
    if (!contract || op == CommittedWorldOperation::NONE) return false;
    // The current value is used and the counter then advances even if the journal refuses; at the
    // largest u64 the next contract gets 1.
    const u64 revision = player_contract_revision_counter;
    player_contract_revision_counter += 1;
    if (player_contract_revision_counter == 0) player_contract_revision_counter = 1;
    return record_into(
        global_target(), {CommittedWorldObjectKind::PLAYER_CONTRACT, op, contract->id.value, revision, NO_SCOPE});
}

bool record_player_timetable_committed_change(Player* player) {
    ensure_authoritative_host_storage();
    // A rejected player leaves its timetable revision untouched; accepted ones always record as
    // UPDATE.
    if (!player || player->id.value == 0) return false;
    raise_zero_revision(player->timetable_revision);
    return record_into(global_target(),
                                         {CommittedWorldObjectKind::PLAYER_TIMETABLE, CommittedWorldOperation::UPDATE,
                                          player->id.value, player->timetable_revision, NO_SCOPE});
}

}  // namespace tamrik
