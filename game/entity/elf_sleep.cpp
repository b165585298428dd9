/*
 * Finds, claims and keeps beds for sleeping elves. find_available_sleep_bed scans every ready
 * chunk for the nearest reachable bed of the elf's owner; elf_start_sleep claims it before the
 * sleep task is made and gives the claim back when making or assigning fails;
 * sleep_task_ensure_bed_claim re-takes the claim under a group guard while the elf sleeps. A
 * claim's liveness is judged by reading the claimant's current task, and each liveness test clears
 * a stale claim as a side effect.
 */
#include "game/entity/elf_sleep.h"

#include <array>
#include <limits>

#include "engine/assert.h"
#include "game/block/block_kinds.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/navigation/pathfinding.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

// A new sleep task's tree starts at this revision.
constexpr u64 NEW_TASK_TREE_REVISION = 1;

// Straight neighbours only; a bed reachable only diagonally has no access tile.
constexpr std::array<world_tile, 4> ACCESS_OFFSETS = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Destroyed beds and beds still being built are never claimed.
bool bed_unusable(const Bed* bed) {
    return has_flag(bed->state, BLOCK_STATE::DESTROYED) || has_flag(bed->state, BLOCK_STATE::BUILDING);
}

// The elf's own claim is accepted before liveness is tested, so it is never cleared here; another
// elf's stale claim is cleared by the liveness test and then overwritten.
bool sleep_task_ensure_bed_claim_in_guard(SleepTask* task, Elf* elf) {
    if (task == nullptr || elf == nullptr || task->target_elf_id != elf->id) return false;
    Bed* bed = get_bed_globally_raw(task->bedid);
    if (bed == nullptr || bed_unusable(bed) || bed->owner_id != elf->owner_id) return false;
    if (bed->sleeping_elf_id == elf->id) return true;
    if (sleep_bed_claim_is_live(bed)) return false;
    bed->sleeping_elf_id = elf->id;
    return true;
}

}  // namespace

bool sleep_bed_has_access_tile(const Bed* bed) {
    if (bed == nullptr) return false;
    for (const world_tile offset : ACCESS_OFFSETS) {
        if (is_traversable(world_tile{bed->pos.x + offset.x, bed->pos.y + offset.y})) return true;
    }
    return false;
}

// Live only when the claimant exists, holds a task, and that task is a SleepTask for this bed and
// this elf; every other non-zero claim falls through to the clear.
bool sleep_bed_claim_is_live(Bed* bed) {
    if (bed == nullptr || bed->sleeping_elf_id.value == 0) return false;
    const ElfWorkCallSites& sites = elf_work_call_sites();
    if (const Elf* claimant = get_elf(bed->sleeping_elf_id); claimant && claimant->taskid.value != 0) {
        const Task* task = sites.get_task(claimant->taskid);
        if (task != nullptr && task->task_type == &type::SleepTask) {
            const SleepTask* sleep = static_cast<const SleepTask*>(task);
            if (sleep->bedid == bed->id && sleep->target_elf_id == claimant->id) return true;
        }
    }
    bed->sleeping_elf_id = entity_id{};
    return false;
}

bool sleep_task_ensure_bed_claim(SleepTask* task, Elf* elf) {
    // The bed's group, the claimant's group (its task is read), the elf's
    // group and the world (task storage).
    return with_group_guard(
        [&](GroupGuardSet& set) {
            set.add_world();
            if (elf) set.add_entity(elf->id);
            if (task == nullptr) return;
            Bed* bed = get_bed_globally_raw(task->bedid);
            if (bed == nullptr) return;
            ChunkGroup* bed_group = get_chunk_group(bed->pos);
            set.add(bed_group);
            // The claimant is added only once the bed's group is held, so its id is read under
            // that group's guard; the world is always added for the task lookup.
            if (group_guard_holds(bed_group)) set.add_entity(bed->sleeping_elf_id);
        },
        [&] { return sleep_task_ensure_bed_claim_in_guard(task, elf); });
}

Bed* find_available_sleep_bed(Elf* elf) {
    if (elf == nullptr) return nullptr;
    Bed* best = nullptr;
    f32 best_distance = std::numeric_limits<f32>::max();
    const world_tile from = world_to_tile(elf->p);
    for (Chunk& chunk : world_tilemap().chunk_storage) {
        // Chunks still generating are skipped.
        if (chunk.generation_state != ChunkGenerationState::READY) continue;
        for (Bed& bed : chunk.blocks._bed) {
            if (bed.owner_id != elf->owner_id) continue;
            if (bed_unusable(&bed)) continue;
            if (sleep_bed_claim_is_live(&bed)) continue;
            if (!sleep_bed_has_access_tile(&bed)) continue;
            const ChunkGroup* group = get_chunk_group(bed.pos);
            if (group == nullptr) continue;
            // The costly path search runs last, after the cheap filters; a stale claim met here
            // was already cleared by the liveness test.
            if (!find_interaction_path(from, bed.pos, group->id, true).ok) continue;
            const f32 d = distance(elf->p, tile_to_world(bed.pos));
            // Equal distances go to the lower bed id, so the choice does not depend on chunk
            // order.
            if (best == nullptr || d < best_distance || (d == best_distance && bed.id.value < best->id.value)) {
                best = &bed;
                best_distance = d;
            }
        }
    }
    return best;
}

bool elf_start_sleep(Elf* elf) {
    if (elf == nullptr || elf->owner_id.value == 0 || elf->taskid.value != 0) return false;
    Player* player = get_player(elf->owner_id);
    if (player == nullptr) return false;
    Bed* bed = find_available_sleep_bed(elf);
    if (bed == nullptr) return false;
    // Claimed before the task is made; a failed maker gives the claim back.
    bed->sleeping_elf_id = elf->id;
    const ElfWorkCallSites& sites = elf_work_call_sites();
    SleepTask* task = sites.create_authoritative_sleep_task(player, elf, bed);
    if (task == nullptr) {
        release_bed_sleep_claim(bed->id, elf->id);
        return false;
    }
    const bool published =
        record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, NEW_TASK_TREE_REVISION);
    // Publication comes before assignment; a failed assignment releases the claim, and either
    // failure stops at the assertion.
    const bool assigned = sites.task_assign(task, elf);
    if (!assigned) release_bed_sleep_claim(bed->id, elf->id);
    tamrik_assert(published && assigned, "SleepTask publication failed task=% elf=%", task->id, elf->id);
    return true;
}

}  // namespace tamrik
