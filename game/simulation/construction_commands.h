// The placement commands (bed, workshop, wall, exchange): one construction
// procedure that tests the actor and the tile, spawns the block through the
// kind's spawn procedure, gives it a build task with its buildsite haul and
// either records the block and the task tree or removes the block again
// through the kind's removal procedure. A failed placement records nothing
// and leaves nothing behind unless its result is ROLLBACK_FAILED.
//
// Threads: main thread only, in the command phase, while the chunk-group
// threads wait at their barrier. Pointers returned are borrowed from the
// owner's task manager (valid until the task is removed).
#pragma once

#include <utility>

#include "game/simulation/authoritative_commands.h"
#include "game/world/block_placement.h"

namespace tamrik {

using ConstructionSpawnProcedure = BlockSpawnResult (*)(const AuthoritativeGameCommandEntry& entry);
using ConstructionRemovalProcedure = bool (*)(world_tile tile, block_id id);

AuthoritativeGameCommandResult execute_authoritative_construction(const AuthoritativeGameCommandEntry& entry,
                                                                  world_tile tile, ConstructionSpawnProcedure spawn,
                                                                  ConstructionRemovalProcedure remove);

AuthoritativeGameCommandResult execute_authoritative_place_bed(const AuthoritativeGameCommandEntry& entry);
// A workshop type that is NONE or none of the known types is
// INVALID_WORKSHOP_TYPE before any other test.
AuthoritativeGameCommandResult execute_authoritative_place_workshop(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_place_wall(const AuthoritativeGameCommandEntry& entry);
AuthoritativeGameCommandResult execute_authoritative_place_exchange(const AuthoritativeGameCommandEntry& entry);

BlockSpawnResult spawn_authoritative_bed(const AuthoritativeGameCommandEntry& entry);
BlockSpawnResult spawn_authoritative_workshop(const AuthoritativeGameCommandEntry& entry);
BlockSpawnResult spawn_authoritative_wall(const AuthoritativeGameCommandEntry& entry);
BlockSpawnResult spawn_authoritative_exchange(const AuthoritativeGameCommandEntry& entry);

// A QUEUED BuildTask root for the block at the tile, owned by the player,
// with one BuildsiteHaulTask child; records nothing. Errors: no player or no
// task manager MISSING_TASK_MANAGER; the root refused
// BUILD_TASK_CREATION_FAILED; the child refused HAUL_TASK_CREATION_FAILED
// after the root is taken out of the queue and the storage again (a root that
// cannot be taken back stops the process: a BuildTask must never outlive the
// block it was made for unrecorded). {root, NONE} on success.
std::pair<BuildTask*, AuthoritativeCommandError> create_authoritative_construction_tasks(Player* player,
                                                                                         world_tile tile,
                                                                                         block_id block);

// How the construction adds the haul child: `add_buildsite_haul_task` unless
// a test puts a refusing adder here.
using ConstructionHaulTaskAdder = BuildsiteHaulTask* (*)(TaskManager* manager, BuildTask* parent);
ConstructionHaulTaskAdder& construction_haul_task_adder();

}  // namespace tamrik
