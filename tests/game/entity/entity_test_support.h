// Shared set-up of the entity tests: the item tests' world (journals, item
// lookups, stockpile table), the player table, the world clock, and a script
// of the elf's work seams (elf_work_call_sites()): tasks live in their
// players' task storages, the task operations do what the task system does
// to an elf and a task and write what they did into a call log, and trees
// are scripted nodes whose tick answers come from a queue.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../item/item_test_support.h"
#include "game/block/block_kinds.h"
#include "game/entity/animals.h"
#include "game/entity/elf.h"
#include "game/entity/elf_sleep.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/entity/timetable_reconciliation.h"
#include "game/object/class_defaults.h"
#include "game/player.h"
#include "game/world_clock.h"

namespace tamrik {

// A scripted behaviour tree: the builder that made it and whether it was
// asked to equip a tool. It travels through the seams as the opaque
// BehaviourNode pointer (the real node type belongs to the behaviour layer).
struct ScriptedTree {
    // Set by the builder macros to the seam's own name, so the tick and destroy log lines say
    // which builder made the tree.
    std::string builder;
    // Carries the equip flag passed to builders of the tool-taking kind; the other builders always
    // pass false.
    bool equip_tool = false;
};

// The two casts must round-trip. Only a pointer made by as_behaviour may go into scripted_tree,
// which gives back the same ScriptedTree.
inline BehaviourNode* as_behaviour(ScriptedTree* tree) { return reinterpret_cast<BehaviourNode*>(tree); }
inline ScriptedTree* scripted_tree(BehaviourNode* node) { return reinterpret_cast<ScriptedTree*>(node); }

// The call log and the tree count are written from group threads too (under
// the lock).
struct ElfWorkScript {
    // Guards calls and live_trees. The other fields are changed by test code without it.
    std::mutex lock;
    std::vector<std::string> calls;
    // Answers of update_node, front first; RUNNING once empty.
    std::deque<BehaviourReturnType> ticks;
    // When false, the pause seam refuses, logs "refuse-pause" and returns false.
    bool pause_allowed = true;
    // When false, the eat-task factory returns null, as does the sleep-task factory with the next
    // flag.
    bool make_eat_tasks = true;
    bool make_sleep_tasks = true;
    // Goes up by one for each tree built and down by one for each tree destroyed, so tests can
    // tell whether trees are still alive.
    s64 live_trees = 0;
};

// A function-local static gives one shared script, built on first use. install_scripted_elf_work
// resets its fields.
inline ElfWorkScript& elf_work_script() {
    static ElfWorkScript script;
    return script;
}

inline void script_call(std::string text) {
    std::lock_guard<std::mutex> hold(elf_work_script().lock);
    elf_work_script().calls.push_back(std::move(text));
}

inline void script_count_tree(s64 change) {
    std::lock_guard<std::mutex> hold(elf_work_script().lock);
    elf_work_script().live_trees += change;
}

// Id 0 means no task. Otherwise every player with a task manager is searched, and the first task
// found with the id is returned.
inline Task* script_get_task(task_id id) {
    if (id.value == 0) return nullptr;
    for (auto& [pid, player] : player_table()) {
        if (!player.task_manager) continue;
        if (Task* task = find_task_by_id(&player.task_manager->tasks, id)) return task;
    }
    return nullptr;
}

// The elf is freed of its task as the task system does it.
inline void script_clear_elf(entity_id id) {
    // Uses the raw lookup, so a DESTROYED elf is still freed of its task.
    if (Elf* elf = get_elf_raw(id)) {
        elf->assigned = false;
        elf->taskid = task_id{};
        elf->state = ELF_STATE::IDLE;
    }
}

// Starts from the default seams, so any seam not overridden here keeps its default behaviour.
inline ElfWorkCallSites scripted_elf_work_call_sites() {
    ElfWorkCallSites s = default_elf_work_call_sites();
    s.get_task = &script_get_task;
    // Only a QUEUED task can be assigned. It then links task and elf both ways and logs "assign
    // <task> <elf>".
    s.task_assign = [](Task* task, Elf* elf) {
        if (!task || !elf || task->state != TASK_STATE::QUEUED) return false;
        task->state = TASK_STATE::ASSIGNED;
        task->assigned_elf_id = elf->id;
        elf->assigned = true;
        elf->taskid = task->id;
        script_call(sprint("assign % %", task->id, elf->id));
        return true;
    };
    // Start and complete do not check the task's current state. Complete also frees the elf.
    s.task_start = [](Task* task, entity_id elf) {
        task->state = TASK_STATE::RUNNING;
        script_call(sprint("start % %", task->id, elf));
    };
    s.task_complete = [](Task* task, entity_id elf) {
        task->state = TASK_STATE::COMPLETED;
        script_clear_elf(elf);
        script_call(sprint("complete % %", task->id, elf));
    };
    s.finish_failed_task = [](Task* task, entity_id elf, std::string_view reason) {
        task->state = TASK_STATE::CANCELLED;
        script_clear_elf(elf);
        script_call(sprint("fail % % %", task->id, elf, reason));
    };
    // An elf id of 0 leaves every elf untouched. A sleep task also releases its bed claim. The log
    // order is task, reason, elf.
    s.task_cancel = [](Task* task, std::string_view reason, entity_id elf) {
        if (!task) return;
        task->state = TASK_STATE::CANCELLED;
        if (elf.value != 0) script_clear_elf(elf);
        if (task->task_type == &type::SleepTask) {
            release_bed_sleep_claim(static_cast<SleepTask*>(task)->bedid, elf);
        }
        script_call(sprint("cancel % % %", task->id, reason, elf));
    };
    s.task_cancel_for_starvation = [](Task* task, std::string_view reason, entity_id elf) {
        if (!task) return;
        task->state = TASK_STATE::CANCELLED;
        script_clear_elf(elf);
        script_call(sprint("starve-cancel % % %", task->id, reason, elf));
    };
    // A paused task goes back to QUEUED with no assigned elf, so it can be picked up again.
    s.task_pause_for_schedule_transition = [](Task* task, entity_id elf) {
        if (!elf_work_script().pause_allowed) {
            script_call(sprint("refuse-pause % %", task->id, elf));
            return false;
        }
        task->state = TASK_STATE::QUEUED;
        task->assigned_elf_id = entity_id{};
        script_clear_elf(elf);
        script_call(sprint("pause % %", task->id, elf));
        return true;
    };
    s.elf_seek_task = [](Elf* elf) { script_call(sprint("seek %", elf->id)); };
    // Builds a QUEUED eat task targeting the elf and stores it. It returns the stored record,
    // found again by id, rather than the local variable.
    s.create_authoritative_eat_task = [](Player* player, Elf* elf, item_id food, world_tile location) -> EatTask* {
        if (!elf_work_script().make_eat_tasks || !player->task_manager) return nullptr;
        EatTask task;
        // fetch_add returns the counter's value before the increment, so consecutive tasks get
        // consecutive ids.
        task.id = task_id{object_id_counters().task.fetch_add(1)};
        task.owner_id = player->id;
        task.state = TASK_STATE::QUEUED;
        task.location = location;
        task.itemid = food;
        task.target_elf_id = elf->id;
        task_storage_add(&player->task_manager->tasks, task);
        script_call(sprint("make-eat % % %", task.id, food, location));
        return static_cast<EatTask*>(find_task_by_id(&player->task_manager->tasks, task.id));
    };
    s.create_authoritative_sleep_task = [](Player* player, Elf* elf, Bed* bed) -> SleepTask* {
        if (!elf_work_script().make_sleep_tasks || !player->task_manager) return nullptr;
        SleepTask task;
        task.id = task_id{object_id_counters().task.fetch_add(1)};
        task.owner_id = player->id;
        task.state = TASK_STATE::QUEUED;
        task.location = bed->pos;
        task.bedid = bed->id;
        task.target_elf_id = elf->id;
        task_storage_add(&player->task_manager->tasks, task);
        script_call(sprint("make-sleep % %", task.id, bed->id));
        return static_cast<SleepTask*>(find_task_by_id(&player->task_manager->tasks, task.id));
    };
// Each builder counts a live tree and names it after the seam through #name, for example
// "make_haulbehaviour". Trees are allocated with new and freed by destroy_behaviour.
#define TAMRIK_SCRIPT_BUILDER_WITH_TOOL(name)                  \
    s.name = [](bool equip) {                                  \
        script_count_tree(1);                                  \
        return as_behaviour(new ScriptedTree{#name, equip});                \
    };
#define TAMRIK_SCRIPT_BUILDER(name)                            \
    s.name = []() {                                            \
        script_count_tree(1);                                  \
        return as_behaviour(new ScriptedTree{#name, false});                \
    };
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_buildbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_craftbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_sowbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_gatherbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_reapbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_woodcutbehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_mineorebehaviour)
    TAMRIK_SCRIPT_BUILDER_WITH_TOOL(make_huntbehaviour)
    TAMRIK_SCRIPT_BUILDER(make_haulbehaviour)
    TAMRIK_SCRIPT_BUILDER(make_exchange_withdraw_behaviour)
    TAMRIK_SCRIPT_BUILDER(make_eatbehaviour)
    TAMRIK_SCRIPT_BUILDER(make_sleepbehaviour)
#undef TAMRIK_SCRIPT_BUILDER_WITH_TOOL
#undef TAMRIK_SCRIPT_BUILDER
    s.update_node = [](Elf* elf, BehaviourNode* node, f32) {
        EXPECT_NE(node, nullptr);
        ElfWorkScript& script = elf_work_script();
        // Once the queue runs out, every tick answers RUNNING.
        BehaviourReturnType answer = BehaviourReturnType::RUNNING;
        if (!script.ticks.empty()) {
            answer = script.ticks.front();
            script.ticks.pop_front();
        }
        script_call(sprint("tick % % %", elf->id, scripted_tree(node)->builder, answer));
        return answer;
    };
    // Undoes one builder call: decrements the count, logs the builder's name, then deletes the
    // tree.
    s.destroy_behaviour = [](BehaviourNode* node) {
        script_count_tree(-1);
        script_call(sprint("destroy %", scripted_tree(node)->builder));
        delete scripted_tree(node);
    };
    s.fail_craft_order_cycle = [](Workshop* workshop, craftorder_id order) {
        script_call(sprint("fail-craft-cycle % %", workshop->id, order));
    };
    return s;
}

// Resets every script field, then installs the scripted seams in place of whatever was there
// before.
inline void install_scripted_elf_work() {
    ElfWorkScript& script = elf_work_script();
    script.calls.clear();
    script.ticks.clear();
    script.pause_allowed = true;
    script.make_eat_tasks = true;
    script.make_sleep_tasks = true;
    script.live_trees = 0;
    elf_work_call_sites() = scripted_elf_work_call_sites();
}

// A player with the default timetable and a task manager, in the table.
inline Player* make_test_player(player_id id) {
    // Creates a player named "player<id>" with the default timetable and a task manager allocated
    // with new. It returns the table's copy from store_player.
    Player player;
    player.id = id;
    player.username = sprint("player%", id);
    initialize_player_timetable(&player);
    player.task_manager = new TaskManager{};
    init_task_manager(player.task_manager, id);
    return store_player(player);
}

// An elf made by init at the tile's centre, attached to the tile's group.
inline Elf* spawn_test_elf(world_tile tile, player_id owner) {
    // Takes the next counter id and places the elf at the tile's centre. The attach failure is
    // only an EXPECT, so the return is null if the group refused the elf.
    Elf elf;
    init(&elf, next_entity_id(), owner, tile_to_world_center(tile));
    const EntitySpawnResult attached = attach_entity_to_group(get_chunk_group(tile), elf);
    EXPECT_TRUE(attached.ok);
    return get_elf(attached.id);
}

// Gives the task a fresh counter id and the player as owner. A NONE state becomes QUEUED; any
// other state, such as COMPLETED, is kept.
template <typename T>
T* add_test_task(Player* player, T task) {
    task.id = task_id{object_id_counters().task.fetch_add(1)};
    task.owner_id = player->id;
    if (task.state == TASK_STATE::NONE) task.state = TASK_STATE::QUEUED;
    task_storage_add(&player->task_manager->tasks, task);
    return static_cast<T*>(find_task_by_id(&player->task_manager->tasks, task.id));
}

// Journal entries of the entity anywhere.
inline const CommittedWorldChange* recorded_entity_change(entity_id id) {
    // Group journals are searched before the global one, and the first match is returned.
    for (const ChunkGroup& group : world_tilemap().groups) {
        if (const CommittedWorldChange* c =
                find_committed_world_change(&group.committed_changes, CommittedWorldObjectKind::ENTITY, id.value, 0)) {
            return c;
        }
    }
    return find_committed_world_change(global_committed_changes(), CommittedWorldObjectKind::ENTITY, id.value, 0);
}

inline void clear_all_journals() {
    for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
    clear_committed_change_journal(global_committed_changes());
}

// Resets the task counter to OBJECT_FIRST_ID, along with the clock and the random state, so task
// ids and random draws repeat in the same way in every test.
inline void reset_entity_state_for_test() {
    reset_item_state_for_test();
    deinit_authoritative_players();
    install_scripted_elf_work();
    object_id_counters().task.store(OBJECT_FIRST_ID);
    world_clock() = WorldClockSettings{};
    context().random_state = CONTEXT_RANDOM_START;
}

inline void release_entity_state_after_test() {
    // Trees the script made and elves still hold.
    for (ChunkGroup& group : world_tilemap().groups) {
        for (Elf& elf : group.entities._elf) {
            if (elf.behaviour != nullptr) elf_work_call_sites().destroy_behaviour(elf.behaviour);
            elf.behaviour = nullptr;
        }
    }
    deinit_authoritative_players();
    elf_work_call_sites() = default_elf_work_call_sites();
    release_item_state_after_test();
}

// Every entity test gets the full reset before it runs and the release after it, even when an
// assertion ends it early.
class EntityTest : public ::testing::Test {
protected:
    void SetUp() override { reset_entity_state_for_test(); }
    void TearDown() override { release_entity_state_after_test(); }
};

}  // namespace tamrik
