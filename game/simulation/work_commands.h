// The work a player marks by area or target (sow, gather, reap, mine, cut a
// tree, hunt), the stockpile zone, the spawn of a creature, and the task
// makers and active-task lookups they share with the timetable (eat, sleep).
//
// Executors answer with the first failing check; none changes anything
// before its checks pass. An area command keeps the tasks it made before a
// later tile failed and succeeds with the smaller count.
//
// Ownership: a maker returns the task stored in the owner's manager (valid
// until the task is removed); it records nothing, its caller records the
// TASK_TREE CREATE.
//
// Threads: main thread only (the command phase, and the timetable
// reconciliation for the eat and sleep makers), while no group steps.
#pragma once

#include "game/behaviour/behaviour.h"  // entity_is_huntable
#include "game/simulation/authoritative_commands.h"

namespace tamrik {

AuthoritativeGameCommandResult execute_authoritative_sow_wheat_area(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_gather_berry_area(const AuthoritativeGameCommandEntry& entry);
// A chunk that is not READY is not read (a generation worker may be writing
// it): it holds no wheat for this command, as an unloaded chunk does.
AuthoritativeGameCommandResult execute_authoritative_reap_wheat_area(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_mine_ore_target(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_cut_tree_target(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_hunt_target(const AuthoritativeGameCommandEntry& entry);
// The end corner is exclusive: corners on one row or column are INVALID_AREA.
AuthoritativeGameCommandResult execute_authoritative_create_stockpile(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_spawn_entity(const AuthoritativeGameCommandEntry& entry);

// QUEUED roots appended to the player's queue; null without a player, its
// task manager or the target (the eat maker also for food stack 0).
SowTask* create_authoritative_sow_task(Player* player, world_tile location, block_id wheat);
GatherTask* create_authoritative_gather_task(Player* player, Bush* bush);
ReapTask* create_authoritative_reap_task(Player* player, Wheat* wheat);
MineOreTask* create_authoritative_mine_ore_task(Player* player, IronOre* ore);
WoodCutTask* create_authoritative_woodcut_task(Player* player, Tree* tree);
HuntTask* create_authoritative_hunt_task(Player* player, Entity* entity);
EatTask* create_authoritative_eat_task(Player* player, Elf* elf, item_id food, world_tile location);
SleepTask* create_authoritative_sleep_task(Player* player, Elf* elf, Bed* bed);

// The first active task on the block of any player (player table order,
// storage order); null for id 0.
ReapTask* find_active_reap_task_for_wheat(block_id wheat);
WoodCutTask* find_active_woodcut_task_for_tree(block_id tree);

// Puts the eat and sleep makers into the elf's work call sites.
void install_authoritative_task_makers();

}  // namespace tamrik
