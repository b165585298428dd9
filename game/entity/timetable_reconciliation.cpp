#include "game/entity/timetable_reconciliation.h"

#include <algorithm>
#include <vector>

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf_sleep.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/item/item_pool.h"
#include "game/item/item_search.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// A new eat task's tree starts at this revision.
constexpr u64 NEW_TASK_TREE_REVISION = 1;

// An elf of an owner, as the frame's pass found it. The record stays where
// it is while the main thread reconciles (no group steps, nothing migrates).
struct OwnedElf {
    player_id owner;
    entity_id id;
    Elf* elf = nullptr;

    bool operator==(const OwnedElf& other) const {
        return owner == other.owner && id == other.id && elf == other.elf;
    }
};

bool owned_elf_less(const OwnedElf& a, const OwnedElf& b) {
    if (a.owner.value != b.owner.value) return a.owner.value < b.owner.value;
    return a.id.value < b.id.value;
}

// A personal task of the player that targets an elf, in the order of the
// player's storage (EatTasks, then SleepTasks).
struct PersonalTask {
    entity_id target;
    u32 order = 0;
    task_id id;
};

bool personal_task_less(const PersonalTask& a, const PersonalTask& b) {
    if (a.target.value != b.target.value) return a.target.value < b.target.value;
    return a.order < b.order;
}

// Scratch kept between frames (main thread only): the elves of the frame in
// scan order and sorted, the scan of the frame before (when it is the same,
// so is the sorted list), and the personal tasks of the player being
// reconciled.
struct ReconcileScratch {
    std::vector<OwnedElf> scan;
    std::vector<OwnedElf> previous_scan;
    std::vector<OwnedElf> elves;
    std::vector<PersonalTask> personal_tasks;
    // The player whose personal tasks are listed; null when none is.
    const Player* listed_player = nullptr;
};

ReconcileScratch& scratch() {
    static ReconcileScratch s;
    return s;
}

bool open_task(const Task& task) {
    return task.state != TASK_STATE::COMPLETED && task.state != TASK_STATE::CANCELLED;
}

// Whether the task, as it stands now, is a stale personal task of the elf.
template <typename T>
bool stale_for(const T& task, const Elf* elf) {
    return task.target_elf_id == elf->id && task.id != elf->taskid && open_task(task);
}

void list_personal_tasks(Player* player) {
    ReconcileScratch& s = scratch();
    s.personal_tasks.clear();
    s.listed_player = player;
    if (player->task_manager == nullptr) return;
    u32 order = 0;
    auto list = [&](auto& array) {
        for (auto& task : array) {
            if (task.target_elf_id.value != 0 && open_task(task)) {
                s.personal_tasks.push_back(PersonalTask{task.target_elf_id, order, task.id});
            }
            ++order;
        }
    };
    list(player->task_manager->tasks._eattask);
    list(player->task_manager->tasks._sleeptask);
    std::sort(s.personal_tasks.begin(), s.personal_tasks.end(), personal_task_less);
}

void cancel_stale(task_id id, const Elf* elf) {
    const ElfWorkCallSites& sites = elf_work_call_sites();
    Task* task = sites.get_task(id);
    if (task == nullptr) return;
    // The list was made before this player's earlier elves were handled:
    // test again as the task stands now.
    const bool stale = task->task_type == &type::EatTask    ? stale_for(*static_cast<EatTask*>(task), elf)
                       : task->task_type == &type::SleepTask ? stale_for(*static_cast<SleepTask*>(task), elf)
                                                             : false;
    if (stale) sites.task_cancel(task, "stale timetable personal task", entity_id{});
}

// The ids first, then the cancels, as a cancel may change the storage.
void remove_stale_by_scan(Player* player, Elf* elf) {
    TaskStorage& tasks = player->task_manager->tasks;
    std::vector<task_id> ids;
    for (EatTask& task : tasks._eattask) {
        if (stale_for(task, elf)) ids.push_back(task.id);
    }
    for (SleepTask& task : tasks._sleeptask) {
        if (stale_for(task, elf)) ids.push_back(task.id);
    }
    for (const task_id id : ids) cancel_stale(id, elf);
}

void remove_stale_from_list(Elf* elf) {
    const std::vector<PersonalTask>& list = scratch().personal_tasks;
    const PersonalTask key{elf->id, 0, task_id{}};
    auto it = std::lower_bound(list.begin(), list.end(), key, personal_task_less);
    // The cancels do not change the list (it is rebuilt per player).
    for (; it != list.end() && it->target == elf->id; ++it) {
        if (it->id == elf->taskid) continue;
        cancel_stale(it->id, elf);
    }
}

// Steps 4 and 5 of reconcile_player_timetable for a list of the player's elf
// ids in ascending order.
s64 reconcile_listed_elves(Player* player, const OwnedElf* first, const OwnedElf* last, f64 t) {
    const ELF_TIMETABLE_ACTIVITY activity = player_timetable_activity_at(&player->timetable, t);
    list_personal_tasks(player);
    for (const OwnedElf* at = first; at != last; ++at) {
        // As get_elf(id) would answer: the stored record, unless destroyed meanwhile.
        if (!has_flag(at->elf->lifecycle_state, ENTITY_STATE::DESTROYED)) {
            elf_timetable_apply_activity(player, at->elf, activity, t);
        }
    }
    scratch().listed_player = nullptr;
    return last - first;
}

// The live elves of every active group, sorted by owner and id: of one owner
// when `only` is given, else of every owner but the world owner (whom the
// pass over all players skips).
void scan_elves(std::vector<OwnedElf>& out, const player_id* only) {
    out.clear();
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (Elf& elf : group->entities._elf) {
            if (has_flag(elf.lifecycle_state, ENTITY_STATE::DESTROYED)) continue;
            if (only ? elf.owner_id != *only : elf.owner_id.value == 0) continue;
            out.push_back(OwnedElf{elf.owner_id, elf.id, &elf});
        }
    }
}

void collect_elves(std::vector<OwnedElf>& out, const player_id* only) {
    scan_elves(out, only);
    std::sort(out.begin(), out.end(), owned_elf_less);
}

// The frame's elves of every owner, sorted; sorted again only when the scan
// differs from the last frame's (an elf came, left, moved or died).
void collect_all_elves(ReconcileScratch& s) {
    scan_elves(s.scan, nullptr);
    if (s.scan == s.previous_scan) return;
    s.elves = s.scan;
    std::sort(s.elves.begin(), s.elves.end(), owned_elf_less);
    std::swap(s.scan, s.previous_scan);
}

void release_reservation(item_id id) {
    ItemStack* stack = get_item(id);
    if (stack == nullptr || !has_flag(stack->state, ITEM_STATE::RESERVED)) return;
    stack->state = stack->state & ~ITEM_STATE::RESERVED;
    bump_item_stack_revision(stack);
    (void)record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
}

}  // namespace

s64 reconcile_all_player_timetables(f64 t) {
    ReconcileScratch& s = scratch();
    collect_all_elves(s);
    const OwnedElf* begin = s.elves.data();
    const OwnedElf* end = begin + s.elves.size();
    s64 visited = 0;
    for (auto& [id, player] : player_table()) {
        if (player.id.value == 0 || !player_timetable_valid(&player.timetable)) continue;
        const OwnedElf* first = std::lower_bound(begin, end, OwnedElf{player.id, entity_id{}, nullptr}, owned_elf_less);
        const OwnedElf* last = first;
        while (last != end && last->owner == player.id) ++last;
        if (first == last) continue;
        visited += reconcile_listed_elves(&player, first, last, t);
    }
    return visited;
}

s64 reconcile_player_timetable(Player* player, f64 t) {
    if (player == nullptr || !player_timetable_valid(&player->timetable)) return 0;
    std::vector<OwnedElf> elves;
    collect_elves(elves, &player->id);
    if (elves.empty()) return 0;
    return reconcile_listed_elves(player, elves.data(), elves.data() + elves.size(), t);
}

void elf_timetable_apply_activity(Player* player, Elf* elf, ELF_TIMETABLE_ACTIVITY activity, f64 t) {
    if (player == nullptr || elf == nullptr) return;
    const ElfWorkCallSites& sites = elf_work_call_sites();
    elf_timetable_remove_stale_personal_tasks(player, elf);
    ELF_TIMETABLE_ACTIVITY current = elf->active_timetable_activity;
    if (current == ELF_TIMETABLE_ACTIVITY::NONE && elf->taskid.value != 0) {
        current = sites.is_timetable_personal_task(sites.get_task(elf->taskid)) ? activity
                                                                                : ELF_TIMETABLE_ACTIVITY::WORK;
    }
    if (current == activity) {
        if (elf->pending_timetable_activity != ELF_TIMETABLE_ACTIVITY::NONE) {
            elf->pending_timetable_activity = ELF_TIMETABLE_ACTIVITY::NONE;
        }
    } else {
        Task* task = elf->taskid.value != 0 ? sites.get_task(elf->taskid) : nullptr;
        if (task != nullptr && sites.is_timetable_personal_task(task)) {
            sites.task_cancel(task, "timetable activity changed", elf->id);
        } else if (task != nullptr && !sites.task_pause_for_schedule_transition(task, elf->id)) {
            elf->pending_timetable_activity = activity;
            return;
        }
        elf->active_timetable_activity = activity;
        elf->pending_timetable_activity = ELF_TIMETABLE_ACTIVITY::NONE;
        elf->timetable_retry_at = 0.0;
    }
    if (elf->taskid.value != 0) return;
    switch (activity) {
        case ELF_TIMETABLE_ACTIVITY::WORK:
            elf_timetable_set_idle_state(elf, ELF_STATE::IDLE);
            sites.elf_seek_task(elf);
            return;
        case ELF_TIMETABLE_ACTIVITY::FREE_TIME: elf_timetable_set_idle_state(elf, ELF_STATE::FREE_TIME); return;
        case ELF_TIMETABLE_ACTIVITY::EAT: elf_timetable_start_eating(player, elf, t); return;
        case ELF_TIMETABLE_ACTIVITY::SLEEP: elf_timetable_request_sleep(elf, t); return;
        default: elf_timetable_set_idle_state(elf, ELF_STATE::IDLE); return;
    }
}

void elf_timetable_remove_stale_personal_tasks(Player* player, Elf* elf) {
    if (player == nullptr || player->task_manager == nullptr || elf == nullptr) return;
    if (scratch().listed_player == player) {
        remove_stale_from_list(elf);
    } else {
        remove_stale_by_scan(player, elf);
    }
}

void elf_timetable_set_idle_state(Elf* elf, ELF_STATE state) {
    if (elf == nullptr || elf->taskid.value != 0 || elf->state == state) return;
    elf->state = state;
    elf->v = vec2{};
    elf->a = vec2{};
    const bool published = record_entity_committed_change(elf, CommittedWorldOperation::UPDATE);
    tamrik_assert(published, "timetable idle state publication failed elf=%", elf->id);
}

void elf_timetable_start_eating(Player* player, Elf* elf, f64 t) {
    if (player == nullptr || elf == nullptr || elf->taskid.value != 0) return;
    elf_timetable_set_idle_state(elf, ELF_STATE::IDLE);
    if (elf->hunger >= TIMETABLE_FULL_HUNGER || elf->timetable_retry_at > t) return;
    const std::optional<item_id> bread =
        find_best_owned_item(&type::Bread, player->id, world_to_tile(elf->p), TIMETABLE_MEAL_MINIMUM_COUNT);
    if (!bread) {
        elf->timetable_retry_at = t + TIMETABLE_RETRY_WAIT_GAME_SECONDS;
        elf_timetable_set_idle_state(elf, ELF_STATE::IDLE);
        return;
    }
    const ElfWorkCallSites& sites = elf_work_call_sites();
    const ItemSlot* slot = get_item_slot(*bread);
    EatTask* task = slot != nullptr ? sites.create_authoritative_eat_task(player, elf, *bread, slot->pos) : nullptr;
    if (task == nullptr) {
        release_reservation(*bread);
        elf->timetable_retry_at = t + TIMETABLE_RETRY_WAIT_GAME_SECONDS;
        return;
    }
    const bool published =
        record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, NEW_TASK_TREE_REVISION);
    const bool assigned = sites.task_assign(task, elf);
    tamrik_assert(published && assigned, "scheduled EatTask publication failed task=% elf=%", task->id, elf->id);
    elf->timetable_retry_at = 0.0;
}

void elf_timetable_request_sleep(Elf* elf, f64 t) {
    if (elf == nullptr || elf->taskid.value != 0) return;
    elf_timetable_set_idle_state(elf, ELF_STATE::IDLE);
    if (elf->timetable_retry_at > t) return;
    elf->timetable_retry_at = elf_start_sleep(elf) ? 0.0 : t + TIMETABLE_RETRY_WAIT_GAME_SECONDS;
}

bool elf_timetable_allows_work(const Elf* elf) {
    if (elf == nullptr || elf->owner_id.value == 0) return true;
    const Player* player = get_player(elf->owner_id);
    if (player == nullptr || !player_timetable_valid(&player->timetable)) return true;
    return player_timetable_activity_at(&player->timetable, current_game_seconds()) == ELF_TIMETABLE_ACTIVITY::WORK;
}

}  // namespace tamrik
