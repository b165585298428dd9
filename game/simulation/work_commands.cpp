/*
 * Turns the work commands into task trees for the acting player. These are the sow, gather and
 * reap commands over a rectangle; the mine, cut and hunt commands on one target; and the stockpile
 * and entity spawn commands. The task-making executors check the actor, player and task manager,
 * then a READY chunk, before making anything. Each new tree is journalled with record_new_tree,
 * and idle elves are notified once per command. Area commands share run_area_command, which visits
 * the tiles, lets a per-command lambda answer an AreaTileOutcome and sums the marks.
 * install_authoritative_task_makers hands the eat and sleep makers to elf_work_call_sites().
 */
#include "game/simulation/work_commands.h"

#include <algorithm>
#include <utility>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/player.h"
#include "game/stockpile/stockpiles.h"
#include "game/task/build_tasks.h"
#include "game/task/tasks.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/home_claims.h"

namespace tamrik {

namespace {

using Error = AuthoritativeCommandError;

// The lowest health a block or creature may have and still be a target.
constexpr s32 LIVE_TARGET_MIN_HEALTH = 1;

// Sets only ok, kind, actor, object and count; every other field keeps its value-initialised
// state.
AuthoritativeGameCommandResult work_success(const AuthoritativeGameCommandEntry& entry, u64 object, s64 count) {
    AuthoritativeGameCommandResult result{};
    result.ok = true;
    result.kind = static_cast<u8>(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = object;
    result.created_count = count;
    return result;
}

// Actor, player, task manager: the player, or the error of the first check
// that fails.
std::pair<Player*, Error> work_prelude(const AuthoritativeGameCommandEntry& entry) {
    // The checks run in this order, so the error names the earliest thing missing; actor 0 is
    // refused without a table lookup.
    if (entry.actor_id.value == 0) return {nullptr, Error::INVALID_ACTOR};
    Player* player = get_player(entry.actor_id);
    if (player == nullptr) return {nullptr, Error::MISSING_PLAYER};
    if (player->task_manager == nullptr) return {nullptr, Error::MISSING_TASK_MANAGER};
    return {player, Error::NONE};
}

// The loaded, READY chunk of the tile, or the error.
std::pair<Chunk*, Error> ready_chunk(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (chunk == nullptr) return {nullptr, Error::MISSING_CHUNK};
    if (chunk->generation_state != ChunkGenerationState::READY) return {nullptr, Error::CHUNK_NOT_READY};
    return {chunk, Error::NONE};
}

struct Area {
    world_tile min;
    world_tile max;
};

// Orders the corners so min holds the smaller x and y. Example: start (5,2) and end (1,7) give min
// (1,2) and max (5,7). Callers therefore never depend on which corner came first.
Area normalised(const AreaSlot& slot) {
    return Area{world_tile{std::min(slot.start.x, slot.end.x), std::min(slot.start.y, slot.end.y)},
                world_tile{std::max(slot.start.x, slot.end.x), std::max(slot.start.y, slot.end.y)}};
}

// Visits every tile of the area, both corners included, row by row; stops
// early when fn answers false.
template <typename Fn>
void for_each_area_tile(const Area& area, Fn&& fn) {
    // Both loops use <=, so equal corners still visit one tile. Corners (1,2) and (5,7) visit 5 ×
    // 6 = 30 tiles.
    for (s64 y = area.min.y; y <= area.max.y; ++y) {
        for (s64 x = area.min.x; x <= area.max.x; ++x) {
            if (!fn(world_tile{x, y})) return;
        }
    }
}

// Null counts as not markable, so a failed lookup can be passed straight in. A block flagged
// DESTROYED or BUILDING is not a target either.
bool block_is_markable(const Block* block) {
    return block != nullptr && !has_flag(block->state, BLOCK_STATE::DESTROYED) &&
           !has_flag(block->state, BLOCK_STATE::BUILDING);
}

// Journals one CREATE for the root's tree with count 1; the recorder's answer is not looked at.
void record_new_tree(const Task* root) {
    (void)record_task_tree_committed_change(root->id, CommittedWorldOperation::CREATE, 1);
}

// What one tile of an area command came to.
enum class AREA_TILE : u8 {
    SKIPPED,          // nothing to mark there
    MARKED,           // a new task tree, about the tile's object
    CREATION_FAILED,  // the task maker refused; the next tile is tried
    ROLLBACK_FAILED,  // an effect of the tile could not be undone: the command stops
};

// A default-constructed outcome is SKIPPED with no object and no root; the lambdas return this as
// AreaTileOutcome{} for a tile with nothing to do.
struct AreaTileOutcome {
    AREA_TILE kind = AREA_TILE::SKIPPED;
    u64 object = 0;
    const Task* root = nullptr;
};

AreaTileOutcome tile_marked(u64 object, const Task* root) { return AreaTileOutcome{AREA_TILE::MARKED, object, root}; }

// What a command makes of an area whose first corner lies in a chunk that is
// not loaded or not READY.
enum class UNREADY_AREA_CHUNK : u8 {
    // The missing or unready chunk's error becomes the command's answer.
    FAILS_THE_COMMAND,
    // No tile is visited, so the command ends with NO_VALID_TARGETS.
    HOLDS_NO_TARGETS,
};

// The shared frame of the area commands: the checks, the visit of every tile
// (mark_tile(player, chunk, tile) answers an AreaTileOutcome), the task tree
// record of each marked tile and the answer. The first marked tile's object
// is the answer's object.
//
// No structured bindings here: clang 14, which builds the fuzz targets,
// cannot capture them in the lambda below.
template <typename MarkTile>
AuthoritativeGameCommandResult run_area_command(const AuthoritativeGameCommandEntry& entry, const AreaSlot& slot,
                                                UNREADY_AREA_CHUNK unready, Error creation_error,
                                                MarkTile&& mark_tile) {
    // Checks run in this order: the prelude, then the area permission, then the chunk. Only the
    // chunk of the normalised min corner decides readiness, and that same chunk is what mark_tile
    // receives for every tile.
    const std::pair<Player*, Error> prelude = work_prelude(entry);
    Player* const player = prelude.first;
    if (player == nullptr) return authoritative_command_failure(entry, prelude.second);
    if (!area_command_allowed(slot.start, slot.end)) return authoritative_command_failure(entry, Error::INVALID_AREA);
    const Area area = normalised(slot);
    const std::pair<Chunk*, Error> ready = ready_chunk(area.min);
    Chunk* const chunk = ready.first;
    if (chunk == nullptr && unready == UNREADY_AREA_CHUNK::FAILS_THE_COMMAND) {
        return authoritative_command_failure(entry, ready.second);
    }

    // first keeps the object of the first MARKED tile, and count the trees made. A CREATION_FAILED
    // tile sets creation_failed and the visit goes on, while ROLLBACK_FAILED ends the visit at
    // once.
    u64 first = 0;
    s64 count = 0;
    bool creation_failed = false;
    bool rollback_failed = false;
    if (chunk != nullptr) {
        for_each_area_tile(area, [&](world_tile tile) {
            const AreaTileOutcome outcome = mark_tile(player, chunk, tile);
            switch (outcome.kind) {
                case AREA_TILE::SKIPPED:
                    return true;
                case AREA_TILE::CREATION_FAILED:
                    creation_failed = true;
                    return true;
                case AREA_TILE::ROLLBACK_FAILED:
                    rollback_failed = true;
                    return false;
                case AREA_TILE::MARKED:
                    break;
            }
            // Each tree is journalled as soon as its tile is marked. Trees made before a later
            // ROLLBACK_FAILED therefore stay recorded and in place, even though the command then
            // answers ROLLBACK_FAILED.
            record_new_tree(outcome.root);
            if (count == 0) first = outcome.object;
            count += 1;
            return true;
        });
    }
    // A rollback failure outranks any marks; otherwise a single mark makes the command succeed.
    // Example: 3 marked plus 1 CREATION_FAILED answers ok with count 3. 0 marked plus 1
    // CREATION_FAILED answers creation_error. Nothing marked and nothing failed answers
    // NO_VALID_TARGETS.
    if (rollback_failed) return authoritative_command_failure(entry, Error::ROLLBACK_FAILED);
    if (count > 0) {
        notify_idle_elf_of_new_task(player);
        return work_success(entry, first, count);
    }
    return authoritative_command_failure(entry, creation_failed ? creation_error : Error::NO_VALID_TARGETS);
}

// Fills the common header and the location, and adds the task as a root.
template <typename T>
T* add_new_root(Player* player, T task, world_tile location) {
    // Every caller checks has_manager first, so player and its task_manager are non-null here.
    init_new_task(&task, player->id, task_id{});
    task.location = location;
    return task_add_root(player->task_manager, task);
}

bool has_manager(const Player* player) { return player != nullptr && player->task_manager != nullptr; }

}  // namespace

// ---- task makers ----

SowTask* create_authoritative_sow_task(Player* player, world_tile location, block_id wheat) {
    // Takes the wheat by id and location rather than by pointer. The sow area lambda calls it only
    // after it has found the wheat it spawned.
    if (!has_manager(player)) return nullptr;
    SowTask task;
    task.wheatid = wheat;
    return add_new_root(player, task, location);
}

GatherTask* create_authoritative_gather_task(Player* player, Bush* bush) {
    if (!has_manager(player) || bush == nullptr) return nullptr;
    GatherTask task;
    task.bushid = bush->id;
    return add_new_root(player, task, bush->pos);
}

ReapTask* create_authoritative_reap_task(Player* player, Wheat* wheat) {
    if (!has_manager(player) || wheat == nullptr) return nullptr;
    ReapTask task;
    task.wheatid = wheat->id;
    return add_new_root(player, task, wheat->pos);
}

MineOreTask* create_authoritative_mine_ore_task(Player* player, IronOre* ore) {
    if (!has_manager(player) || ore == nullptr) return nullptr;
    MineOreTask task;
    task.oreid = ore->id;
    return add_new_root(player, task, ore->pos);
}

WoodCutTask* create_authoritative_woodcut_task(Player* player, Tree* tree) {
    if (!has_manager(player) || tree == nullptr) return nullptr;
    WoodCutTask task;
    task.treeid = tree->id;
    return add_new_root(player, task, tree->pos);
}

HuntTask* create_authoritative_hunt_task(Player* player, Entity* entity) {
    if (!has_manager(player) || entity == nullptr) return nullptr;
    HuntTask task;
    task.target = entity->id;
    // The task sits on the tile under the entity's world position at the time of the call.
    return add_new_root(player, task, world_to_tile(entity->p));
}

EatTask* create_authoritative_eat_task(Player* player, Elf* elf, item_id food, world_tile location) {
    // A zero food id is refused along with a null player manager or elf.
    if (!has_manager(player) || elf == nullptr || food.value == 0) return nullptr;
    EatTask task;
    task.itemid = food;
    task.target_elf_id = elf->id;
    return add_new_root(player, task, location);
}

SleepTask* create_authoritative_sleep_task(Player* player, Elf* elf, Bed* bed) {
    if (!has_manager(player) || elf == nullptr || bed == nullptr) return nullptr;
    SleepTask task;
    task.bedid = bed->id;
    task.target_elf_id = elf->id;
    return add_new_root(player, task, bed->pos);
}

// Only the eat and sleep makers are installed; the other makers are called directly by the
// executors in this file.
void install_authoritative_task_makers() {
    ElfWorkCallSites& sites = elf_work_call_sites();
    sites.create_authoritative_eat_task = &create_authoritative_eat_task;
    sites.create_authoritative_sleep_task = &create_authoritative_sleep_task;
}

// ---- lookups ----

ReapTask* find_active_reap_task_for_wheat(block_id wheat) {
    // Searches every player's reap tasks, so wheat marked by any player is found. A zero id
    // returns null without scanning.
    if (wheat.value == 0) return nullptr;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        for (ReapTask& task : player.task_manager->tasks._reaptask) {
            // A task for the same wheat that is not active does not count.
            if (task.wheatid == wheat && task_is_active(&task)) return &task;
        }
    }
    return nullptr;
}

// The same search across every player as for wheat. The cut command uses it, so one tree takes one
// active woodcut task across all players, unlike ore, which is checked per player.
WoodCutTask* find_active_woodcut_task_for_tree(block_id tree) {
    if (tree.value == 0) return nullptr;
    for (auto& [key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        for (WoodCutTask& task : player.task_manager->tasks._woodcuttask) {
            if (task.treeid == tree && task_is_active(&task)) return &task;
        }
    }
    return nullptr;
}

// ---- area executors ----

AuthoritativeGameCommandResult execute_authoritative_sow_wheat_area(const AuthoritativeGameCommandEntry& entry) {
    return run_area_command(
        entry, entry.command.sow_wheat_area, UNREADY_AREA_CHUNK::FAILS_THE_COMMAND, Error::SOW_TASK_CREATION_FAILED,
        [&entry](Player* player, Chunk* chunk, world_tile tile) {
            // Order: the tile must accept a block, then the wheat is spawned, found and given a
            // sow task, and only then journalled. If no task results, the spawned wheat is removed
            // again; a failed removal stops the whole command with ROLLBACK_FAILED.
            if (!can_place_block_at(chunk, tile)) return AreaTileOutcome{};
            const BlockSpawnResult spawned = spawn_wheat(entry.actor_id, tile);
            if (!spawned.ok) return AreaTileOutcome{};
            Wheat* wheat = get_wheat_from_chunk(spawned.pos, spawned.id);
            SowTask* task = wheat != nullptr ? create_authoritative_sow_task(player, spawned.pos, spawned.id) : nullptr;
            if (task == nullptr) {
                if (!remove_wheat_from_world(spawned.pos, spawned.id)) {
                    return AreaTileOutcome{AREA_TILE::ROLLBACK_FAILED};
                }
                // Wheat that could not be found after spawning gives SKIPPED rather than
                // CREATION_FAILED. That tile therefore counts toward NO_VALID_TARGETS instead of
                // the sow error.
                return AreaTileOutcome{wheat != nullptr ? AREA_TILE::CREATION_FAILED : AREA_TILE::SKIPPED};
            }
            (void)record_block_committed_change(wheat, CommittedWorldOperation::CREATE);
            // The wheat is journalled only after its task exists, so a spawn that was removed
            // again is never recorded as created.
            return tile_marked(spawned.id.value, task);
        });
}

AuthoritativeGameCommandResult execute_authoritative_gather_berry_area(const AuthoritativeGameCommandEntry& entry) {
    return run_area_command(
        entry, entry.command.gather_berry_area, UNREADY_AREA_CHUNK::FAILS_THE_COMMAND,
        Error::GATHER_TASK_CREATION_FAILED, [](Player* player, Chunk*, world_tile tile) {
            Bush* bush = get_bush_from_pos(tile);
            // Only GROWN bushes are gathered. A bush that already has an active gather task is
            // skipped, not reported as an error.
            if (bush == nullptr || bush->bushstate != BUSH_STATE::GROWN) return AreaTileOutcome{};
            if (find_active_gather_task_for_bush(bush->id) != nullptr) return AreaTileOutcome{};
            GatherTask* task = create_authoritative_gather_task(player, bush);
            if (task == nullptr) return AreaTileOutcome{AREA_TILE::CREATION_FAILED};
            return tile_marked(bush->id.value, task);
        });
}

AuthoritativeGameCommandResult execute_authoritative_reap_wheat_area(const AuthoritativeGameCommandEntry& entry) {
    // Reap treats an unready min-corner chunk as an area with nothing to reap, so it answers
    // NO_VALID_TARGETS instead of the chunk's error.
    return run_area_command(
        entry, entry.command.reap_wheat_area, UNREADY_AREA_CHUNK::HOLDS_NO_TARGETS, Error::REAP_TASK_CREATION_FAILED,
        [](Player* player, Chunk*, world_tile tile) {
            Wheat* wheat = get_wheat_from_pos(tile);
            // block_is_markable runs first, so wheatstate is read only from a non-null block.
            if (!block_is_markable(wheat) || wheat->wheatstate != WHEAT_STATE::GROWN) return AreaTileOutcome{};
            if (find_active_reap_task_for_wheat(wheat->id) != nullptr) return AreaTileOutcome{};
            ReapTask* task = create_authoritative_reap_task(player, wheat);
            if (task == nullptr) return AreaTileOutcome{AREA_TILE::CREATION_FAILED};
            return tile_marked(wheat->id.value, task);
        });
}

// ---- target executors ----

AuthoritativeGameCommandResult execute_authoritative_mine_ore_target(const AuthoritativeGameCommandEntry& entry) {
    const auto [player_found, prelude_error] = work_prelude(entry);
    Player* const player = player_found;
    if (player == nullptr) return authoritative_command_failure(entry, prelude_error);
    const BlockTargetSlot& slot = entry.command.mine_ore_target;
    const auto [chunk_found, chunk_error] = ready_chunk(slot.tile);
    Chunk* const chunk = chunk_found;
    if (chunk == nullptr) return authoritative_command_failure(entry, chunk_error);
    IronOre* ore = get_ironore_from_chunk(slot.tile, slot.block);
    // The ore must be found by id at the tile, sit exactly on that tile and have health of at
    // least 1. Any mismatch answers INVALID_RESOURCE_TARGET.
    if (ore == nullptr || ore->pos != slot.tile || ore->health < LIVE_TARGET_MIN_HEALTH) {
        return authoritative_command_failure(entry, Error::INVALID_RESOURCE_TARGET);
    }
    // Only the actor's own marks count: two players may both mine one vein.
    for (MineOreTask& task : player->task_manager->tasks._mineoretask) {
        if (task.oreid == ore->id && task_is_active(&task)) {
            return authoritative_command_failure(entry, Error::TARGET_ALREADY_ASSIGNED);
        }
    }
    MineOreTask* task = create_authoritative_mine_ore_task(player, ore);
    if (task == nullptr) return authoritative_command_failure(entry, Error::MINE_TASK_CREATION_FAILED);
    // The tree is journalled and elves notified only after the task exists; a failed maker returns
    // before either happens.
    record_new_tree(task);
    notify_idle_elf_of_new_task(player);
    return work_success(entry, ore->id.value, 1);
}

AuthoritativeGameCommandResult execute_authoritative_cut_tree_target(const AuthoritativeGameCommandEntry& entry) {
    const auto [player_found, prelude_error] = work_prelude(entry);
    Player* const player = player_found;
    if (player == nullptr) return authoritative_command_failure(entry, prelude_error);
    const BlockTargetSlot& slot = entry.command.cut_tree_target;
    const auto [chunk_found, chunk_error] = ready_chunk(slot.tile);
    Chunk* const chunk = chunk_found;
    if (chunk == nullptr) return authoritative_command_failure(entry, chunk_error);
    Tree* tree = get_tree_from_chunk(slot.tile, slot.block);
    // Besides the checks ore gets, a tree must also not carry DESTROYED.
    if (tree == nullptr || tree->pos != slot.tile || tree->health < LIVE_TARGET_MIN_HEALTH ||
        has_flag(tree->state, BLOCK_STATE::DESTROYED)) {
        return authoritative_command_failure(entry, Error::INVALID_RESOURCE_TARGET);
    }
    if (find_active_woodcut_task_for_tree(tree->id) != nullptr) {
        return authoritative_command_failure(entry, Error::TARGET_ALREADY_ASSIGNED);
    }
    WoodCutTask* task = create_authoritative_woodcut_task(player, tree);
    if (task == nullptr) return authoritative_command_failure(entry, Error::WOODCUT_TASK_CREATION_FAILED);
    record_new_tree(task);
    notify_idle_elf_of_new_task(player);
    return work_success(entry, tree->id.value, 1);
}

AuthoritativeGameCommandResult execute_authoritative_hunt_target(const AuthoritativeGameCommandEntry& entry) {
    const auto [player_found, prelude_error] = work_prelude(entry);
    Player* const player = player_found;
    if (player == nullptr) return authoritative_command_failure(entry, prelude_error);
    Entity* target = get_entity(entry.command.hunt_target.target);
    // Huntability is checked before the chunk. The chunk is the one under the target's current
    // position, not a tile from the payload.
    if (!entity_is_huntable(target)) return authoritative_command_failure(entry, Error::INVALID_RESOURCE_TARGET);
    const auto [chunk_found, chunk_error] = ready_chunk(world_to_tile(target->p));
    Chunk* const chunk = chunk_found;
    if (chunk == nullptr) return authoritative_command_failure(entry, chunk_error);
    if (find_active_hunt_task_for_target(target->id) != nullptr) {
        return authoritative_command_failure(entry, Error::TARGET_ALREADY_ASSIGNED);
    }
    HuntTask* task = create_authoritative_hunt_task(player, target);
    if (task == nullptr) return authoritative_command_failure(entry, Error::HUNT_TASK_CREATION_FAILED);
    record_new_tree(task);
    notify_idle_elf_of_new_task(player);
    return work_success(entry, target->id.value, 1);
}

// ---- stockpile and spawn ----

AuthoritativeGameCommandResult execute_authoritative_create_stockpile(const AuthoritativeGameCommandEntry& entry) {
    // Only the actor and player are checked; the stockpile path uses no task manager.
    if (entry.actor_id.value == 0) return authoritative_command_failure(entry, Error::INVALID_ACTOR);
    if (get_player(entry.actor_id) == nullptr) return authoritative_command_failure(entry, Error::MISSING_PLAYER);
    const AreaSlot& slot = entry.command.create_stockpile;
    if (!area_command_allowed(slot.start, slot.end)) return authoritative_command_failure(entry, Error::INVALID_AREA);
    const Area area = normalised(slot);
    // Zero width or height is refused. Example: corners (3,3) and (3,9) fail, while (3,3) and
    // (4,9) pass.
    if (area.max.x <= area.min.x || area.max.y <= area.min.y) {
        return authoritative_command_failure(entry, Error::INVALID_AREA);
    }
    // Readiness is checked at min and at max minus one on each axis. Example: corners (3,3) and
    // (5,6) check (3,3) and (4,5). Chunks lying between those two corners are not checked.
    const world_tile last{area.max.x - 1, area.max.y - 1};
    for (const world_tile corner : {area.min, last}) {
        const auto [chunk_found, chunk_error] = ready_chunk(corner);
        Chunk* const chunk = chunk_found;
        if (chunk == nullptr) return authoritative_command_failure(entry, chunk_error);
    }
    Stockpile* stockpile = create_stockpile_in_world(entry.actor_id, area.min, area.max);
    if (stockpile == nullptr) return authoritative_command_failure(entry, Error::STOCKPILE_CREATION_FAILED);
    return work_success(entry, stockpile->id.value, 1);
}

AuthoritativeGameCommandResult execute_authoritative_spawn_entity(const AuthoritativeGameCommandEntry& entry) {
    if (entry.actor_id.value == 0) return authoritative_command_failure(entry, Error::INVALID_ACTOR);
    if (get_player(entry.actor_id) == nullptr) return authoritative_command_failure(entry, Error::MISSING_PLAYER);
    const SpawnEntitySlot& slot = entry.command.spawn_entity;
    // ENTITY_TYPE::NONE is refused before any lookup; other values go to spawn_entity_by_type as
    // the raw byte.
    if (slot.entity_type == static_cast<u8>(ENTITY_TYPE::NONE)) {
        return authoritative_command_failure(entry, Error::INVALID_COMMAND);
    }
    const auto [chunk_found, chunk_error] = ready_chunk(slot.tile);
    Chunk* const chunk = chunk_found;
    if (chunk == nullptr) return authoritative_command_failure(entry, chunk_error);
    if (!is_traversable(slot.tile)) return authoritative_command_failure(entry, Error::POSITION_OCCUPIED);

    const EntitySpawnResult spawned =
        spawn_entity_by_type(slot.entity_type, entry.actor_id, tile_to_world_center(slot.tile));
    if (!spawned.ok) return authoritative_command_failure(entry, Error::ENTITY_SPAWN_FAILED);
    Entity* entity = get_entity_raw(spawned.id);
    // A spawn that reports ok but whose entity cannot be found answers ROLLBACK_FAILED.
    if (entity == nullptr) return authoritative_command_failure(entry, Error::ROLLBACK_FAILED);
    const bool is_elf = slot.entity_type == static_cast<u8>(ENTITY_TYPE::ELF);
    // Named before the creation is recorded, so the first row and the first
    // replication already carry the name.
    if (is_elf) {
        if (Elf* elf = get_elf(spawned.id)) elf->name = generate_elf_name();
    }
    const bool recorded = record_entity_committed_change(entity, CommittedWorldOperation::CREATE);
    tamrik_assert(recorded, "entity spawn publication failed id=% type=%", spawned.id, slot.entity_type);
    // The new elf seeks work only after its creation has been recorded.
    if (is_elf) {
        if (Elf* elf = get_elf(spawned.id)) elf_seek_task(elf);
    }
    return work_success(entry, spawned.id.value, 1);
}

}  // namespace tamrik
