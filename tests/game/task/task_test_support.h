// Shared set-up of the task tests: the entity tests' world (journals, item
// lookups, players, scripted behaviour trees) with the real task operations
// installed in the elf's work seams, a settable process clock, and helpers
// that build players, elves, chunks and task trees.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../entity/entity_test_support.h"
#include "game/task/build_tasks.h"
#include "game/task/tasks.h"
#include "game/workshop/workshops.h"
#include "../../support/log_capture.h"

namespace tamrik {

inline f64& test_task_now() {
    static f64 now = 0.0;
    return now;
}

inline f64 read_test_task_now() { return test_task_now(); }

inline void reset_task_state_for_test() {
    reset_entity_state_for_test();
    install_task_elf_work_call_sites();
    test_task_now() = 100.0;
    task_process_clock_source() = &read_test_task_now;
    task_cancel_hook() = [](Task*) {};
    run_deferred_task_notifications();
}

// An order for `amount` of `item` in progress, with a fresh id, as a workshop
// holds it once a player asked for it.
inline CraftOrder in_progress_craft_order(Type item, s32 amount) {
    CraftOrder order;
    order.id = next_craft_order_id();
    order.type = CRAFT_ORDER_TYPE::MANY;
    order.item_type = item;
    order.amount = amount;
    order.state = CRAFT_ORDER_STATE::INPROGRESS;
    return order;
}

// Whether every listed task is gone, completed or cancelled.
inline bool tasks_settled(const std::vector<task_id>& tasks) {
    for (const task_id id : tasks) {
        const Task* task = get_task(id);
        if (task != nullptr && task->state != TASK_STATE::COMPLETED && task->state != TASK_STATE::CANCELLED) {
            return false;
        }
    }
    return true;
}

inline void release_task_state_after_test() {
    task_process_clock_source() = [] { return 0.0; };
    release_entity_state_after_test();
}

// A player whose timetable lets its elves work at any hour.
inline Player* make_working_player(player_id id) {
    Player* player = make_test_player(id);
    player->timetable.schema_version = 0;
    return player;
}

// An idle elf of the owner at the tile's centre.
inline Elf* make_task_elf(world_tile tile, player_id owner) {
    Elf* elf = make_elf(tile, owner);
    elf->state = ELF_STATE::IDLE;
    return elf;
}

template <typename T>
T make_task(Player* player, world_tile location, task_id parent = task_id{}) {
    T task;
    init_new_task(&task, player->id, parent);
    task.location = location;
    return task;
}

// Every change of the journal, in order.
inline std::vector<CommittedWorldChange> journal_changes(const CommittedChangeJournal* journal) {
    return journal->changes;
}

inline const CommittedWorldChange* task_change(const CommittedChangeJournal* journal, task_id id) {
    return find_committed_world_change(journal, CommittedWorldObjectKind::TASK, id.value, 0);
}

class TaskTest : public ::testing::Test {
protected:
    void SetUp() override { reset_task_state_for_test(); }
    void TearDown() override { release_task_state_after_test(); }
};

}  // namespace tamrik
