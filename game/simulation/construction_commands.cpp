/*
 * Runs the four placement commands through one shared procedure.
 * execute_authoritative_construction checks actor, player, task manager, chunk readiness and tile,
 * then calls the kind's spawn procedure, then builds the build task with its haul child. Any
 * failure after the spawn goes through fail_after_spawn, which calls the kind's removal procedure
 * and reports ROLLBACK_FAILED if that removal refuses. The block and the task tree are recorded as
 * committed changes, and an idle elf is notified, only after both the spawn and the tasks succeed.
 * The haul-task adder is a replaceable function pointer held in a function-local static.
 */
#include "game/simulation/construction_commands.h"

#include <algorithm>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/player.h"
#include "game/task/build_tasks.h"
#include "game/task/tasks.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

using Error = AuthoritativeCommandError;

// The removal after a failed step: the step's error when the block is gone
// again, ROLLBACK_FAILED when it stays.
AuthoritativeGameCommandResult fail_after_spawn(const AuthoritativeGameCommandEntry& entry,
                                                ConstructionRemovalProcedure remove, const BlockSpawnResult& spawned,
                                                Error error) {
    // Removes the block at the position and id that the spawn reported. Only when that removal
    // succeeds is the step's own error reported.
    const bool removed = remove(spawned.pos, spawned.id);
    return authoritative_command_failure(entry, removed ? error : Error::ROLLBACK_FAILED);
}

}  // namespace

ConstructionHaulTaskAdder& construction_haul_task_adder() {
    // Initialized once. Because a reference is returned, a caller can swap the adder, and the swap
    // holds for every later construction until it is set back.
    static ConstructionHaulTaskAdder adder = &add_buildsite_haul_task;
    return adder;
}

std::pair<BuildTask*, AuthoritativeCommandError> create_authoritative_construction_tasks(Player* player,
                                                                                         world_tile tile,
                                                                                         block_id block) {
    // A null player is also reported as MISSING_TASK_MANAGER.
    if (player == nullptr || player->task_manager == nullptr) return {nullptr, Error::MISSING_TASK_MANAGER};
    TaskManager* manager = player->task_manager;
    BuildTask build;
    // An empty parent id makes this a root task.
    init_new_task(&build, player->id, task_id{});
    build.location = tile;
    build.blockid = block;
    BuildTask* root = task_add_root(manager, build);
    if (root == nullptr) return {nullptr, Error::BUILD_TASK_CREATION_FAILED};
    if (construction_haul_task_adder()(manager, root) != nullptr) return {root, Error::NONE};
    // Copied before the removal so the failure message does not read through the removed root.
    const task_id root_id = root->id;
    const bool removed = task_remove_from_storage(root);
    tamrik_assert(removed, "construction task rollback failed block=% task=%", block, root_id);
    return {nullptr, Error::HAUL_TASK_CREATION_FAILED};
}

AuthoritativeGameCommandResult execute_authoritative_construction(const AuthoritativeGameCommandEntry& entry,
                                                                  world_tile tile, ConstructionSpawnProcedure spawn,
                                                                  ConstructionRemovalProcedure remove) {
    // The checks run in this order and the first failure is returned. Nothing has been changed
    // yet, so these failures need no removal.
    if (entry.actor_id.value == 0) return authoritative_command_failure(entry, Error::INVALID_ACTOR);
    Player* player = get_player(entry.actor_id);
    if (player == nullptr) return authoritative_command_failure(entry, Error::MISSING_PLAYER);
    if (player->task_manager == nullptr) return authoritative_command_failure(entry, Error::MISSING_TASK_MANAGER);
    const Chunk* chunk = get_chunk(tile);
    if (chunk == nullptr) return authoritative_command_failure(entry, Error::MISSING_CHUNK);
    if (chunk->generation_state != ChunkGenerationState::READY) {
        return authoritative_command_failure(entry, Error::CHUNK_NOT_READY);
    }
    // This tests the command's tile. The spawn procedure reads its tile from the command slot
    // itself.
    if (!can_place_block_at(chunk, tile)) return authoritative_command_failure(entry, Error::POSITION_OCCUPIED);

    const BlockSpawnResult spawned = spawn(entry);
    if (!spawned.ok) return authoritative_command_failure(entry, Error::BLOCK_SPAWN_FAILED);
    // Looked up by what the spawn reported. A block that cannot be found is removed again.
    Block* block = get_block_from_chunk(spawned.pos, spawned.id);
    if (block == nullptr) return fail_after_spawn(entry, remove, spawned, Error::BLOCK_LOOKUP_FAILED);

    // The task targets the spawned position and id, not the tile argument.
    const auto [root, task_error] = create_authoritative_construction_tasks(player, spawned.pos, spawned.id);
    if (task_error != Error::NONE) return fail_after_spawn(entry, remove, spawned, task_error);

    (void)record_block_committed_change(block, CommittedWorldOperation::CREATE);
    (void)record_task_tree_committed_change(root->id, CommittedWorldOperation::CREATE, 1);
    // Runs only after both changes are recorded, once the task tree is complete.
    notify_idle_elf_of_new_task(player);

    // Zero-initialized so that unset fields read 0. object_id carries the new block's id value.
    AuthoritativeGameCommandResult result{};
    result.ok = true;
    result.kind = static_cast<u8>(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = spawned.id.value;
    result.created_count = 1;
    return result;
}

BlockSpawnResult spawn_authoritative_bed(const AuthoritativeGameCommandEntry& entry) {
    return spawn_bed(entry.actor_id, entry.command.place_bed.tile);
}

BlockSpawnResult spawn_authoritative_workshop(const AuthoritativeGameCommandEntry& entry) {
    // The type byte is cast as it is; the placeability test happens in
    // execute_authoritative_place_workshop before this runs.
    return spawn_workshop(entry.actor_id, entry.command.place_workshop.tile,
                          static_cast<WORKSHOP_TYPE>(entry.command.place_workshop.workshop_type));
}

BlockSpawnResult spawn_authoritative_wall(const AuthoritativeGameCommandEntry& entry) {
    return spawn_wall(entry.actor_id, entry.command.place_wall.tile);
}

BlockSpawnResult spawn_authoritative_exchange(const AuthoritativeGameCommandEntry& entry) {
    return spawn_exchange(entry.actor_id, entry.command.place_exchange.tile);
}

AuthoritativeGameCommandResult execute_authoritative_place_bed(const AuthoritativeGameCommandEntry& entry) {
    return execute_authoritative_construction(entry, entry.command.place_bed.tile, &spawn_authoritative_bed,
                                              &remove_bed_from_world);
}

AuthoritativeGameCommandResult execute_authoritative_place_workshop(const AuthoritativeGameCommandEntry& entry) {
    // Tested before the construction procedure, so an unplaceable type is refused even when the
    // actor or the tile would also fail.
    if (!workshop_type_is_placeable(static_cast<WORKSHOP_TYPE>(entry.command.place_workshop.workshop_type))) {
        return authoritative_command_failure(entry, Error::INVALID_WORKSHOP_TYPE);
    }
    return execute_authoritative_construction(entry, entry.command.place_workshop.tile,
                                              &spawn_authoritative_workshop, &remove_workshop_from_world);
}

AuthoritativeGameCommandResult execute_authoritative_place_wall(const AuthoritativeGameCommandEntry& entry) {
    return execute_authoritative_construction(entry, entry.command.place_wall.tile, &spawn_authoritative_wall,
                                              &remove_wall_from_world);
}

AuthoritativeGameCommandResult execute_authoritative_place_exchange(const AuthoritativeGameCommandEntry& entry) {
    return execute_authoritative_construction(entry, entry.command.place_exchange.tile,
                                              &spawn_authoritative_exchange, &remove_exchange_from_world);
}

}  // namespace tamrik
