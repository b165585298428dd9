// The work an elf worker does, reached from the entities layer through one
// table of function pointers that the layers above fill in: the task
// operations (task system), the eat and sleep task makers (command host),
// the behaviour-tree builders, the tree tick and its release (behaviour), and
// the craft-cycle failure (workshops). Each entry is named as the operation
// it stands for. Until a layer fills its entries the defaults answer "no
// task": no task is found, made, assigned or paused, builders make no tree,
// the rest does nothing. Tests script the entries they need.
//
// Threads: the table is filled while no group steps (start-up, tests) and
// read from any thread. The entries run where their callers run: the elf
// update calls them on its group's thread (and the operations must then take
// the cross-group guard for what they reach outside that group), the
// timetable on the main thread.
//
// Ownership: a builder returns a new tree that the caller owns and frees with
// `destroy_behaviour`; task and workshop pointers are borrowed for the call.
#pragma once

#include <string_view>

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// The answer of one tick of a behaviour tree.
enum class BehaviourReturnType : u8 {
    SUCCESS = 0,
    FAILURE = 1,
    RUNNING = 2,
};
void append_text(Text_Builder& builder, BehaviourReturnType value);

struct ElfWorkCallSites {
    // ---- task operations ----
    Task* (*get_task)(task_id id) = nullptr;
    bool (*is_timetable_personal_task)(const Task* task) = nullptr;
    bool (*task_assign)(Task* task, Elf* elf) = nullptr;
    void (*task_start)(Task* task, entity_id elf) = nullptr;
    void (*task_complete)(Task* task, entity_id elf) = nullptr;
    void (*finish_failed_task)(Task* task, entity_id elf, std::string_view reason) = nullptr;
    void (*task_cancel)(Task* task, std::string_view reason, entity_id elf) = nullptr;
    // The cancel of a starving elf's task: it must not let the elf seek work.
    void (*task_cancel_for_starvation)(Task* task, std::string_view reason, entity_id elf) = nullptr;
    bool (*task_pause_for_schedule_transition)(Task* task, entity_id elf) = nullptr;
    void (*elf_seek_task)(Elf* elf) = nullptr;
    // ---- task makers ----
    EatTask* (*create_authoritative_eat_task)(Player* player, Elf* elf, item_id food, world_tile location) = nullptr;
    SleepTask* (*create_authoritative_sleep_task)(Player* player, Elf* elf, Bed* bed) = nullptr;
    // ---- behaviour trees ----
    BehaviourNode* (*make_buildbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_craftbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_sowbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_gatherbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_reapbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_woodcutbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_mineorebehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_huntbehaviour)(bool equip_tool) = nullptr;
    BehaviourNode* (*make_haulbehaviour)() = nullptr;
    BehaviourNode* (*make_exchange_withdraw_behaviour)() = nullptr;
    BehaviourNode* (*make_eatbehaviour)() = nullptr;
    BehaviourNode* (*make_sleepbehaviour)() = nullptr;
    BehaviourReturnType (*update_node)(Elf* elf, BehaviourNode* node, f32 dt) = nullptr;
    void (*destroy_behaviour)(BehaviourNode* node) = nullptr;
    // ---- workshops ----
    void (*fail_craft_order_cycle)(Workshop* workshop, craftorder_id order) = nullptr;
};

// The table, filled with the defaults at first use.
ElfWorkCallSites& elf_work_call_sites();
// The defaults, for a layer or test that wants to put them back.
ElfWorkCallSites default_elf_work_call_sites();

// An EatTask or a SleepTask; false for null (the default of the entry).
bool task_is_eat_or_sleep(const Task* task);

}  // namespace tamrik
