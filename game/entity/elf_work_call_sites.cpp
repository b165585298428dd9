/*
 * Supplies the inert defaults of the elf work table and holds the table itself, built from those
 * defaults on first use. Every default except task_is_eat_or_sleep answers no task, no tree or
 * nothing; task_is_eat_or_sleep is a real type test.
 */
#include "game/entity/elf_work_call_sites.h"

#include <string_view>

namespace tamrik {

namespace {

Task* no_task(task_id) { return nullptr; }
bool not_assigned(Task*, Elf*) { return false; }
void nothing_for_elf(Task*, entity_id) {}
void nothing_failed(Task*, entity_id, std::string_view) {}
void nothing_cancelled(Task*, std::string_view, entity_id) {}
bool not_paused(Task*, entity_id) { return false; }
void no_seek(Elf*) {}
EatTask* no_eat_task(Player*, Elf*, item_id, world_tile) { return nullptr; }
SleepTask* no_sleep_task(Player*, Elf*, Bed*) { return nullptr; }
BehaviourNode* no_tree_with_tool(bool) { return nullptr; }
BehaviourNode* no_tree() { return nullptr; }
// Without a behaviour layer a tick fails, so any tree ticked then ends its task as a failure.
BehaviourReturnType no_tick(Elf*, BehaviourNode*, f32) { return BehaviourReturnType::FAILURE; }
void no_tree_to_destroy(BehaviourNode*) {}
void no_craft_cycle(Workshop*, craftorder_id) {}

}  // namespace

// The three known values are written by name; any other byte is written as its number.
void append_text(Text_Builder& builder, BehaviourReturnType value) {
    switch (value) {
        case BehaviourReturnType::SUCCESS: return append_text(builder, std::string_view{"SUCCESS"});
        case BehaviourReturnType::FAILURE: return append_text(builder, std::string_view{"FAILURE"});
        case BehaviourReturnType::RUNNING: return append_text(builder, std::string_view{"RUNNING"});
    }
    append_text(builder, static_cast<u64>(value));
}

bool task_is_eat_or_sleep(const Task* task) {
    return task != nullptr && (task->task_type == &type::EatTask || task->task_type == &type::SleepTask);
}

// Sets every entry, so a table reset to these defaults holds no null pointer.
ElfWorkCallSites default_elf_work_call_sites() {
    ElfWorkCallSites sites;
    sites.get_task = &no_task;
    sites.is_timetable_personal_task = &task_is_eat_or_sleep;
    sites.task_assign = &not_assigned;
    sites.task_start = &nothing_for_elf;
    sites.task_complete = &nothing_for_elf;
    sites.finish_failed_task = &nothing_failed;
    sites.task_cancel = &nothing_cancelled;
    sites.task_cancel_for_starvation = &nothing_cancelled;
    sites.task_pause_for_schedule_transition = &not_paused;
    sites.elf_seek_task = &no_seek;
    sites.create_authoritative_eat_task = &no_eat_task;
    sites.create_authoritative_sleep_task = &no_sleep_task;
    sites.make_buildbehaviour = &no_tree_with_tool;
    sites.make_craftbehaviour = &no_tree_with_tool;
    sites.make_sowbehaviour = &no_tree_with_tool;
    sites.make_gatherbehaviour = &no_tree_with_tool;
    sites.make_reapbehaviour = &no_tree_with_tool;
    sites.make_woodcutbehaviour = &no_tree_with_tool;
    sites.make_mineorebehaviour = &no_tree_with_tool;
    sites.make_huntbehaviour = &no_tree_with_tool;
    sites.make_haulbehaviour = &no_tree;
    sites.make_exchange_withdraw_behaviour = &no_tree;
    sites.make_eatbehaviour = &no_tree;
    sites.make_sleepbehaviour = &no_tree;
    sites.update_node = &no_tick;
    sites.destroy_behaviour = &no_tree_to_destroy;
    sites.fail_craft_order_cycle = &no_craft_cycle;
    return sites;
}

ElfWorkCallSites& elf_work_call_sites() {
    // A function-local static, built once on the first call and then shared; layers overwrite its
    // entries in place.
    static ElfWorkCallSites sites = default_elf_work_call_sites();
    return sites;
}

}  // namespace tamrik
