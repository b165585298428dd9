/*
 * Steps one elf per tick: hunger drains with game time, and at zero hunger starvation damage
 * builds up until a death cancels the task, drops the stacks, frees the tree and publishes a
 * DESTROY. Otherwise an assigned idle elf gets its task's tree from the start table, and a working
 * elf ticks that tree until SUCCESS or FAILURE ends the task. Every task, tree and workshop
 * operation goes through the call-site table, so the start rows are rebuilt from its current
 * entries. Each path through update publishes at most one change, and the start and death paths
 * publish on their own. The rest answers tool, cargo, nearest-elf and naming questions and frees
 * trees at reset.
 */
#include "game/entity/elf.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/tools.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/step_hooks.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// The names indexed by elf_name_at; its size is ELF_NAME_COUNT, so the modulo there always lands
// inside the table.
constexpr std::array<std::string_view, ELF_NAME_COUNT> ELF_NAMES = {
    "Aelar",   "Beiro",     "Caelynn", "Drannor", "Enna",     "Faelar",  "Galinndan", "Hadarai", "Immeral",
    "Ivellios", "Korfel",   "Lamlis",  "Mindartis", "Naal",   "Nutae",   "Paelynn",   "Peren",   "Quarion",
    "Riardon", "Rolen",     "Silvyr",  "Suhnaal", "Thamior",  "Theriatis", "Uthemar", "Vanuath", "Varis",
};

// Which tree a kind of task runs, in which state, and why it fails.
enum class TreeBuilder : u8 { NONE, WITH_TOOL_FLAG, WITHOUT_FLAG };

// One kind of task at its start: the builder that makes its tree (with_tool for WITH_TOOL_FLAG,
// without_flag for WITHOUT_FLAG, neither for NONE), the state the elf enters and the failure text.
struct StartRow {
    Type kind;
    TreeBuilder builder;
    BehaviourNode* (*with_tool)(bool);
    BehaviourNode* (*without_flag)();
    ELF_STATE state;
    std::string_view failure;
};

// The start table, read at each start (the builders are the table's current
// entries, so scripts and later layers are seen).
StartRow start_row_for(Type kind) {
    const ElfWorkCallSites& s = elf_work_call_sites();
    using B = TreeBuilder;
    // The stockpile, buildsite, craft and deposit hauls share make_haulbehaviour; WalkTask has no
    // builder, so its elf enters WALKING without a tree.
    const StartRow rows[] = {
        {&type::WalkTask, B::NONE, nullptr, nullptr, ELF_STATE::WALKING, "walk failed"},
        {&type::BuildTask, B::WITH_TOOL_FLAG, s.make_buildbehaviour, nullptr, ELF_STATE::BUILDING, "build failed"},
        {&type::CraftTask, B::WITH_TOOL_FLAG, s.make_craftbehaviour, nullptr, ELF_STATE::CRAFTING, "craft failed"},
        {&type::SowTask, B::WITH_TOOL_FLAG, s.make_sowbehaviour, nullptr, ELF_STATE::SOWING, "sow failed"},
        {&type::GatherTask, B::WITH_TOOL_FLAG, s.make_gatherbehaviour, nullptr, ELF_STATE::GATHERING, "gather failed"},
        {&type::ReapTask, B::WITH_TOOL_FLAG, s.make_reapbehaviour, nullptr, ELF_STATE::REAPING, "reap failed"},
        {&type::WoodCutTask, B::WITH_TOOL_FLAG, s.make_woodcutbehaviour, nullptr, ELF_STATE::WOODCUTTING,
         "woodcut failed"},
        {&type::MineOreTask, B::WITH_TOOL_FLAG, s.make_mineorebehaviour, nullptr, ELF_STATE::MINING, "mine failed"},
        {&type::StockpileHaulTask, B::WITHOUT_FLAG, nullptr, s.make_haulbehaviour, ELF_STATE::HAULING, "haul failed"},
        {&type::BuildsiteHaulTask, B::WITHOUT_FLAG, nullptr, s.make_haulbehaviour, ELF_STATE::HAULING, "haul failed"},
        {&type::CraftHaulTask, B::WITHOUT_FLAG, nullptr, s.make_haulbehaviour, ELF_STATE::HAULING, "haul failed"},
        {&type::ExchangeDepositTask, B::WITHOUT_FLAG, nullptr, s.make_haulbehaviour, ELF_STATE::HAULING,
         "haul failed"},
        {&type::ExchangeWithdrawTask, B::WITHOUT_FLAG, nullptr, s.make_exchange_withdraw_behaviour,
         ELF_STATE::HAULING, "haul failed"},
        {&type::HuntTask, B::WITH_TOOL_FLAG, s.make_huntbehaviour, nullptr, ELF_STATE::HUNTING, "hunt failed"},
        {&type::EatTask, B::WITHOUT_FLAG, nullptr, s.make_eatbehaviour, ELF_STATE::EATING, "eat failed"},
        {&type::SleepTask, B::WITHOUT_FLAG, nullptr, s.make_sleepbehaviour, ELF_STATE::SLEEPING, "sleep failed"},
    };
    // A linear match on the type pointer; the first row with the kind wins.
    for (const StartRow& row : rows) {
        if (row.kind == kind) return row;
    }
    // An unknown kind yields a null kind, builder NONE and state NONE: the caller then builds no
    // tree and leaves the elf's state as it was.
    return StartRow{nullptr, B::NONE, nullptr, nullptr, ELF_STATE::NONE, {}};
}

// The working states in the order the tick tests them, with their failure reasons.
struct TickRow {
    ELF_STATE state;
    std::string_view failure;
};
// Holds each working state once and no IDLE row, so an idle elf holding an unassigned task matches
// nothing and publishes only a hunger change.
constexpr std::array<TickRow, 12> TICK_ORDER = {{
    {ELF_STATE::WALKING, "walk failed"},
    {ELF_STATE::BUILDING, "build failed"},
    {ELF_STATE::CRAFTING, "craft failed"},
    {ELF_STATE::SOWING, "sow failed"},
    {ELF_STATE::REAPING, "reap failed"},
    {ELF_STATE::GATHERING, "gather failed"},
    {ELF_STATE::WOODCUTTING, "woodcut failed"},
    {ELF_STATE::MINING, "mine failed"},
    {ELF_STATE::HUNTING, "hunt failed"},
    {ELF_STATE::HAULING, "haul failed"},
    {ELF_STATE::EATING, "eat failed"},
    {ELF_STATE::SLEEPING, "sleep failed"},
}};

bool is_destroyed(const Entity& entity) { return has_flag(entity.lifecycle_state, ENTITY_STATE::DESTROYED); }

// Records the elf's UPDATE; a refused record stops at the assertion with the given format and the
// elf id.
void publish_elf(Elf* elf, const char* failure) {
    const bool published = record_entity_committed_change(elf, CommittedWorldOperation::UPDATE);
    tamrik_assert(published, failure, elf->id);
}

// Drops every stack the elf still carries (its tool included) at its tile:
// a destroyed holder keeps no stacks.
void drop_everything_carried(Elf* elf) {
    // All stacks land on the one tile under the elf's position.
    const world_tile tile = world_to_tile(elf->p);
    std::vector<ItemSlot>& slots = elf->item_slots.slots;
    // From the back: a drop swap-removes its slot, so the slots not yet
    // visited keep their indices.
    for (std::size_t i = slots.size(); i-- > 0;) {
        // Skips an index past the end if the slot list shrank by more than the one slot just
        // dropped.
        if (i >= slots.size()) continue;
        (void)drop_entity_item_to_world(slots[i].stack_id, tile);
    }
    // The tool was dropped with the other stacks, so its id is cleared too.
    elf->equipped_tool_id = item_id{};
}

// Order: the task is cancelled while the elf still holds its id, the stacks are dropped and the
// tree freed, and only then is the DESTROY flag set and published; update returns early for this
// elf from then on.
void die_of_starvation(Elf* elf) {
    log_warning(LOG_TOPIC_TASKS, "elf id=% starved to death", elf->id);
    const ElfWorkCallSites& sites = elf_work_call_sites();
    if (elf->taskid.value != 0) sites.task_cancel_for_starvation(sites.get_task(elf->taskid), "elf starved", elf->id);
    drop_everything_carried(elf);
    release_held_tree(elf);  // a dead elf runs no tree again
    elf->lifecycle_state = elf->lifecycle_state | ENTITY_STATE::DESTROYED;
    const bool published = record_entity_committed_change(elf, CommittedWorldOperation::DESTROY);
    tamrik_assert(published, "elf starvation death publication failed elf=%", elf->id);
}

// Only woodcut and mine pickups are logged, with the tree or ore they target; other kinds log
// nothing.
void log_pickup(const Elf* elf, const Task* task) {
    if (task->task_type == &type::WoodCutTask) {
        log_info(LOG_TOPIC_TASKS, "elf id=% picked up WoodCutTask id=% (treeid=%, location=%) -> WOODCUTTING", elf->id,
                 task->id, static_cast<const WoodCutTask*>(task)->treeid, task->location);
    } else if (task->task_type == &type::MineOreTask) {
        log_info(LOG_TOPIC_TASKS, "elf id=% picked up MineOreTask id=% (oreid=%, location=%) -> MINING", elf->id,
                 task->id, static_cast<const MineOreTask*>(task)->oreid, task->location);
    }
}

// Step 4: the assigned task starts in an idle elf.
void start_assigned_task(Elf* elf) {
    const ElfWorkCallSites& sites = elf_work_call_sites();
    Task* task = sites.get_task(elf->taskid);
    // A stale id: the assignment is dropped and published and the elf's state is left unchanged.
    if (task == nullptr) {
        log_warning(LOG_TOPIC_TASKS, "elf id=% has invalid assigned task id=%; clearing assignment", elf->id,
                    elf->taskid);
        elf->assigned = false;
        elf->taskid = task_id{};
        publish_elf(elf, "invalid task assignment cleanup publication failed elf=%");
        return;
    }
    const StartRow row = start_row_for(task->task_type);
    log_pickup(elf, task);
    // A task ended outside this update (cancelled by the main thread) left
    // its tree here: freed before the new one replaces it.
    release_held_tree(elf);
    // Tells the builder whether the task claimed a tool (a non-zero claimed id).
    const bool claimed_tool = task->claimed_tool_id.value != 0;
    switch (row.builder) {
        case TreeBuilder::NONE: break;
        case TreeBuilder::WITH_TOOL_FLAG: elf->behaviour = row.with_tool(claimed_tool); break;
        case TreeBuilder::WITHOUT_FLAG: elf->behaviour = row.without_flag(); break;
    }
    // An unknown kind keeps the elf's state, yet the task is still started and the elf published.
    if (row.kind != nullptr) elf->state = row.state;
    sites.task_start(task, elf->id);
    publish_elf(elf, "elf update publication failed elf=%");
}

// Step 5 for one working state: one tick of the tree, and the task's end on
// SUCCESS or FAILURE. A missing tree (a stored WalkTask, or no builder) fails
// the task without a tick.
void tick_task(Elf* elf, Task* task, const TickRow& row, f32 dt) {
    const ElfWorkCallSites& sites = elf_work_call_sites();
    const BehaviourReturnType result =
        elf->behaviour != nullptr ? sites.update_node(elf, elf->behaviour, dt) : BehaviourReturnType::FAILURE;
    // RUNNING keeps both the tree and the task for the next step.
    if (result == BehaviourReturnType::RUNNING) return;
    if (result == BehaviourReturnType::SUCCESS) {
        sites.task_complete(task, elf->id);
    } else {
        // A failed craft first fails the order's cycle at its workshop, when that workshop is
        // still found at the task's location, and then the task fails with the row's reason.
        if (row.state == ELF_STATE::CRAFTING && task->task_type == &type::CraftTask) {
            const CraftTask* craft = static_cast<const CraftTask*>(task);
            if (Workshop* workshop = get_workshop_from_chunk(task->location, craft->workshopid)) {
                sites.fail_craft_order_cycle(workshop, craft->craftorderid);
            }
        }
        sites.finish_failed_task(task, elf->id, row.failure);
    }
    // After either ending the tree is freed and the pointer nulled, so the next start finds no
    // tree to release.
    if (elf->behaviour != nullptr) {
        sites.destroy_behaviour(elf->behaviour);
        elf->behaviour = nullptr;
    }
}

}  // namespace

// Nulling after the free makes repeated calls harmless, so the calls from update, the start, the
// death and the reset free each tree once.
void release_held_tree(Elf* elf) {
    if (elf->behaviour == nullptr) return;
    elf_work_call_sites().destroy_behaviour(elf->behaviour);
    elf->behaviour = nullptr;
}

// Example: dt 0.5 s at rate 2 gives 0.5 x 60 x 2 = 60 game seconds; a negative rate counts as 0,
// so no game time passes.
f32 authoritative_game_delta(f32 dt) {
    if (dt <= 0.0f) return 0.0f;
    const f32 rate = static_cast<f32>(std::max(world_clock().rate, 0.0));
    return (dt * ELF_GAME_SECONDS_PER_SECOND) * rate;
}

// Example for one real second at rate 1 (60 game seconds): hunger 100 falls to about 99.833; at
// hunger 0 the accumulator gains 60 x 0.083333336, about 5.0, so 5 damage is dealt and the
// fraction is carried over.
bool update_elf_hunger(Elf* elf, f32 dt) {
    if (is_destroyed(*elf)) return false;
    const f32 delta = authoritative_game_delta(dt);
    bool changed = false;
    if (elf->hunger > 0.0f && delta > 0.0f) {
        elf->hunger = std::max(0.0f, elf->hunger - delta * ELF_HUNGER_PER_GAME_SECOND);
        changed = true;
    }
    // The step that brings hunger to 0 already accumulates starvation; any hunger above 0 resets
    // the accumulator.
    if (elf->hunger > 0.0f) {
        elf->starvation_accum = 0.0f;
    } else if (delta > 0.0f) {
        elf->starvation_accum += delta * ELF_STARVATION_DAMAGE_PER_GAME_SECOND;
        // Growth below one unit is not reported as a change; only a whole-unit hit sets changed.
        if (elf->starvation_accum >= ELF_STARVATION_DAMAGE_UNIT) {
            const s32 whole = static_cast<s32>(elf->starvation_accum);
            elf->starvation_accum -= static_cast<f32>(whole);
            changed = true;
            if (apply_entity_damage(elf, whole)) {
                die_of_starvation(elf);
                return false;
            }
        }
    }
    return changed;
}

// Hunger runs before the destroyed test, so a starvation death in this step ends the update at
// once.
void update(Elf* elf, f32 dt) {
    bool changed = update_elf_hunger(elf, dt);
    if (is_destroyed(*elf)) return;
    // Without a task, a leftover tree is freed and only a hunger change is published.
    if (elf->taskid.value == 0) {
        release_held_tree(elf);
        if (changed) publish_elf(elf, "elf update publication failed elf=%");
        return;
    }
    // The start publishes on both of its paths, which covers any hunger change of this step.
    if (elf->assigned && elf->state == ELF_STATE::IDLE) {
        start_assigned_task(elf);
        return;
    }
    Task* task = elf_work_call_sites().get_task(elf->taskid);
    // A started task must still exist here; the invalid-id cleanup runs only on the start path.
    tamrik_assert(task != nullptr);
    for (const TickRow& row : TICK_ORDER) {
        if (elf->state != row.state) continue;
        tick_task(elf, task, row, dt);
        // A working step always publishes, even while the tree is RUNNING.
        changed = true;
    }
    if (changed) publish_elf(elf, "elf update publication failed elf=%");
}

// Example: health 20 and amount 30 give 0 and true; amount 0 or a null entity change nothing and
// return false, even at health 0.
bool apply_entity_damage(Entity* entity, s32 amount) {
    if (entity == nullptr || amount <= 0) return false;
    entity->health = std::max(entity->health - amount, 0);
    return entity->health < 1;
}

ItemStack* equipped_tool(Elf* elf, TOOL_ACTION action, s32 minimum_power) {
    if (elf == nullptr || elf->equipped_tool_id.value == 0) return nullptr;
    ItemStack* stack = get_item(elf->equipped_tool_id);
    if (stack == nullptr) return nullptr;
    const std::optional<ItemOwner> owner = get_item_owner(stack->id);
    // The stack must still be owned by this elf as an entity, so a tool dropped or handed over no
    // longer counts.
    if (!owner || owner->kind != OWNER_KIND::ENTITY || owner->key != elf->id.value) return nullptr;
    if (!item_is_tool(stack->item_type)) return nullptr;
    // NONE skips the capability test, so any tool passes.
    if (action != TOOL_ACTION::NONE && item_tool_capability(stack->item_type, action, minimum_power) == nullptr) {
        return nullptr;
    }
    return stack;
}

f32 equipped_tool_work_rate_multiplier(Elf* elf, TOOL_ACTION action, s32 minimum_power) {
    const ItemStack* stack = equipped_tool(elf, action, minimum_power);
    return stack ? tool_work_rate_multiplier(stack->item_type, action, minimum_power) : 1.0f;
}

bool elf_has_cargo(Elf* elf) {
    if (elf == nullptr) return false;
    for (const ItemSlot& slot : elf->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack == nullptr || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
        // Empty or destroyed slots are skipped and the equipped tool is not cargo; the first other
        // stack answers true.
        if (stack->id != elf->equipped_tool_id) return true;
    }
    return false;
}

Elf* get_closest_elf(world_tile tile) {
    // Only the elves of the tile's own group are searched, so a nearer elf in another group is
    // never returned.
    ChunkGroup* group = get_chunk_group(tile);
    if (group == nullptr) return nullptr;
    const world_pos corner = tile_to_world(tile);
    Elf* best = nullptr;
    f32 best_distance = std::numeric_limits<f32>::max();
    for (Elf& elf : group->entities._elf) {
        const f32 d = distance(elf.p, corner);
        // Strict less-than keeps the first of equal distances in storage order; an empty group
        // returns null.
        if (d < best_distance) {
            best = &elf;
            best_distance = d;
        }
    }
    return best;
}

// Example: index 28 picks entry 28 mod 27 = 1.
std::string_view elf_name_at(u64 index) { return ELF_NAMES[index % ELF_NAME_COUNT]; }

std::string generate_elf_name() { return std::string(elf_name_at(random_next_u64())); }

void init(Elf* elf, entity_id id, player_id owner_id, world_pos p) {
    init_entity_header(elf, id, owner_id, p);
    elf->health = ELF_INIT_HEALTH;
    elf->hunger = ELF_FULL_HUNGER;
    elf->name = generate_elf_name();
}

// The step-hook signature; the group argument is ignored.
void update_elf(ChunkGroup&, Elf& elf, f32 dt) { update(&elf, dt); }

// Walks every elf record of every group of the world tilemap.
void release_every_elf_tree() {
    for (ChunkGroup& group : world_tilemap().groups) {
        for (Elf& elf : group.entities._elf) release_held_tree(&elf);
    }
}
// Before the group storages are dropped: the records' trees are freed once.
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST, release_every_elf_tree);

}  // namespace tamrik
