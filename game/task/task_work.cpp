// Seeking and assignment, start, retry, pauses, payload releases,
// completion, failure and cancellation.
#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "game/block/block_kinds.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/elf.h"
#include "game/entity/elf_work_call_sites.h"
#include "game/entity/entity.h"
#include "game/entity/timetable_reconciliation.h"
#include "game/item/item_moves.h"
#include "game/item/item_pool.h"
#include "game/item/item_search.h"
#include "game/navigation/pathfinding.h"
#include "game/task/build_tasks.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/world/group_guard.h"

namespace tamrik {

namespace {

// Every active group and the world: what a task operation on a group thread
// may reach (the owner's manager, the tree's records, items of any group,
// the journals of the elves it routes by). Nothing on the main thread.
GroupGuardSet every_group_and_world() {
    GroupGuardSet set;
    // On the main thread no group is running, so the set stays empty and a scope built from it
    // covers nothing; on a group thread it widens to every active group plus the world.
    if (group_guard_running_group() == nullptr) return set;
    set.add_all_groups();
    set.add_world();
    return set;
}

// Holds a CrossGroupScope built from every_group_and_world() for as long as the object lives; each
// public entry point below makes one before it touches tasks, elves or items, and nested calls
// each open their own.
class TaskWorldScope {
public:
    TaskWorldScope() : scope_(every_group_and_world()) {}

private:
    CrossGroupScope scope_;
};

// Only COMPLETED and CANCELLED count as finished; every other state counts as live for queue
// pruning and for the subtask walk.
bool is_finished(const Task* task) {
    return task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED;
}

bool elf_destroyed(const Elf* elf) { return has_flag(elf->lifecycle_state, ENTITY_STATE::DESTROYED); }

// Removes only the first match, so duplicate ids stay; an absent id leaves the vector unchanged.
void erase_first(std::vector<task_id>& ids, task_id id) {
    auto found = std::find(ids.begin(), ids.end(), id);
    if (found != ids.end()) ids.erase(found);
}

// task_requeue_for_retry refuses these five kinds, so a walk failure on them ends in cancellation
// through finish_failed_task.
bool is_haul_kind_refusing_retry(const Task* task) {
    const Type kind = task->task_type;
    return kind == &type::StockpileHaulTask || kind == &type::BuildsiteHaulTask || kind == &type::CraftHaulTask ||
           kind == &type::ExchangeDepositTask || kind == &type::ExchangeWithdrawTask;
}

// Default target of release_exchange_asset_call_site: it releases nothing and reports false until
// the stored pointer is replaced.
bool release_no_exchange_asset(Exchange*, player_id, Type, s64) { return false; }

void nothing_on_cancel(Task*) {}

// ---- deferred notifications ----

struct DeferredItemKinds {
    // Holds the distinct item kinds noted on one group's thread, in kinds[0, count);
    // run_deferred_task_notifications drains them and resets count to 0.
    std::array<Type, TASK_DEFERRED_ITEM_KINDS_PER_GROUP> kinds{};
    s64 count = 0;
};

// A function-local static shared by all calls, one slot per chunk group, indexed by group id minus
// one, so group ids run from 1 to CHUNK_GROUP_COUNT.
std::array<DeferredItemKinds, CHUNK_GROUP_COUNT>& deferred_item_kinds() {
    static std::array<DeferredItemKinds, CHUNK_GROUP_COUNT> slots;
    return slots;
}

void note_item_kind(ChunkGroup& group, Type item_type) {
    // Noting the same kind twice is a no-op: two Log notes in one group leave count at 1. A new
    // kind beyond TASK_DEFERRED_ITEM_KINDS_PER_GROUP trips the assert.
    DeferredItemKinds& slot = deferred_item_kinds()[static_cast<std::size_t>(group.id.value - 1)];
    for (s64 i = 0; i < slot.count; ++i) {
        if (slot.kinds[static_cast<std::size_t>(i)] == item_type) return;
    }
    tamrik_assert(slot.count < TASK_DEFERRED_ITEM_KINDS_PER_GROUP, "deferred item notifications full group=%",
                  group.id);
    slot.kinds[static_cast<std::size_t>(slot.count++)] = item_type;
}

// For every player with a task manager, clears the wait (next_assignment_attempt_time = 0) on
// queued haul subtasks that still lack an item this kind could satisfy. BuildsiteHaulTask reacts
// only to Log, and CraftHaulTask reacts when its own item_type matches. Idle elves are woken at
// most once per player.
void run_available_item_notification(Type item_type) {
    for (auto& [player_key, player] : player_table()) {
        TaskManager* manager = player.task_manager;
        if (manager == nullptr) continue;
        bool reset = false;
        // Seeks below may reorder the queue, so the walk finishes first.
        for (task_id root : manager->taskqueue) {
            Task* sub = get_next_subtask(root);
            if (sub == nullptr || sub->state != TASK_STATE::QUEUED) continue;
            if (sub->task_type == &type::BuildsiteHaulTask) {
                if (!static_cast<BuildsiteHaulTask*>(sub)->has_found_item && item_type == &type::Log) {
                    sub->next_assignment_attempt_time = 0.0;
                    reset = true;
                }
            } else if (sub->task_type == &type::CraftHaulTask) {
                auto* haul = static_cast<CraftHaulTask*>(sub);
                if (!haul->has_found_item && haul->item_type == item_type) {
                    sub->next_assignment_attempt_time = 0.0;
                    reset = true;
                }
            }
        }
        // notify_idle_elf_of_new_task asserts that no group is running, which is why group-thread
        // callers go through note_item_kind instead.
        if (reset) notify_idle_elf_of_new_task(&player);
    }
}

void publish_task(Task* task, CommittedWorldOperation op, entity_id elf, const char* failure) {
    // The failure text must hold one % for the task id.
    const bool recorded = record_task_committed_change(task, op, elf);
    tamrik_assert(recorded, failure, task->id);
}

// The cancellation with the starvation's rule: `seek` false keeps every
// worker of the climb from seeking.
void cancel_internal(Task* task, std::string_view reason, entity_id elf, bool descendant, entity_id inherited_elf,
                     bool keep_idle, bool seek) {
    if (task == nullptr) return;
    // own_elf is the elf this frame clears: the explicit one, else the task's assignee. tree_elf
    // additionally falls back to the elf inherited from the caller, then to the first assignee
    // found in the subtree. It routes the publications and picks who seeks at the end.
    const entity_id own_elf = elf.value != 0 ? elf : task->assigned_elf_id;
    entity_id tree_elf = own_elf;
    if (tree_elf.value == 0) tree_elf = inherited_elf;
    if (tree_elf.value == 0) tree_elf = task_tree_assigned_elf(task);
    // A non-root cancel that is not a descent climbs to the root, and this task is then cancelled
    // as the root's descendant. Example: cancelling leaf C under B under R runs
    // cancel_internal(R), which reaches B and then C with descendant true. If the parent record is
    // gone, only this subtree is cancelled.
    if (!descendant && task->parent_id.value != 0) {
        if (Task* parent = get_task(task->parent_id)) {
            log_warning(LOG_TOPIC_TASKS, "task.cancel dependency id=% parent=% reason=%", task->id, task->parent_id,
                        reason);
            cancel_internal(parent, reason, entity_id{}, false, tree_elf, false, seek);
            return;
        }
    }
    // Each child unlinks itself while it is cancelled.
    const std::size_t child_count = task->children.size();
    // The children are copied first because the vector shrinks as each child unlinks; max(count,
    // 1) keeps the request non-zero when there are no children.
    auto* copy = static_cast<task_id*>(talloc(sizeof(task_id) * std::max<std::size_t>(child_count, 1),
                                              alignof(task_id)));
    std::copy(task->children.begin(), task->children.end(), copy);
    for (task_id child_id : std::span<const task_id>(copy, child_count)) {
        if (Task* child = get_task(child_id)) {
            // Children pass keep_idle true, so only the top frame lets an elf seek.
            cancel_internal(child, reason, entity_id{}, true, tree_elf, true, seek);
        } else {
            log_warning(LOG_TOPIC_TASKS, "task.cancel missing child id=% parent=% reason=%", child_id, task->id,
                        reason);
            // No child record exists to unlink itself, so its id is removed here.
            erase_first(task->children, child_id);
        }
    }
    log_warning(LOG_TOPIC_TASKS, "task.cancel id=% type=% owner=% reason=%", task->id, task_kind_name(task),
                task->owner_id, reason);
    // Payloads and the hook run while the task is still linked and not yet CANCELLED. The parent
    // link is cut before the state changes.
    task_cancel_payload(task);
    task_cancel_hook()(task);
    task_unlink_from_parent(task, tree_elf);
    task->state = TASK_STATE::CANCELLED;
    // seek_again and publish are both false: the worker drops cargo and goes IDLE, but it does not
    // seek and is not recorded here. Only the top frame's tail below does that.
    task_clear_elf_assignment(task, own_elf, false, false);
    publish_task(task, CommittedWorldOperation::DESTROY, tree_elf, "task cancellation publication failed task=%");
    // Descendant frames, trees with no known elf and starvation cancels stop here.
    if (keep_idle || tree_elf.value == 0 || !seek) return;
    if (Elf* worker = get_elf(tree_elf)) {
        // Seeking happens before the elf's record, so the recorded update already reflects any new
        // assignment.
        elf_seek_task(worker);
        const bool recorded = record_entity_committed_change(worker, CommittedWorldOperation::UPDATE);
        tamrik_assert(recorded, "task cancellation elf publication failed task=% elf=%", task->id, tree_elf);
    }
}

}  // namespace

// ---- seeking and assignment ----

Task* get_next_subtask(task_id root) { return get_next_subtask(get_task(root)); }

// Depth-first in child order. A finished or missing child is skipped, and the first child that
// yields a queued subtask wins. A live child with nothing queued blocks its later siblings, so
// children run in order. The task itself is returned only once its children are all done and it is
// QUEUED. Example: children A (COMPLETED) and B (RUNNING, no children) yield null, so the parent
// waits.
Task* get_next_subtask(Task* task) {
    if (task == nullptr || is_finished(task)) return nullptr;
    for (task_id child_id : task->children) {
        Task* child = get_task(child_id);
        if (child == nullptr) continue;
        if (Task* sub = get_next_subtask(child)) return sub;
        if (!is_finished(child)) return nullptr;
    }
    return task->state == TASK_STATE::QUEUED ? task : nullptr;
}

bool task_has_generated_chunk_route(const Task* task, const Elf* elf) {
    if (task == nullptr || elf == nullptr) return false;
    // Reachability is judged per chunk, from the chunk under the elf to the chunk of the task's
    // location.
    const chunk_key from = world_tile_to_chunk_key(world_to_tile(elf->p));
    const chunk_key to = world_tile_to_chunk_key(task->location);
    return generated_chunk_route_exists(from, to);
}

bool task_elf_retry_pending(const Task* task, entity_id elf, f64 now) {
    if (task == nullptr || elf.value == 0) return false;
    for (const TaskAssignmentRetry& slot : task->assignment_retries) {
        // An expired slot no longer blocks, but it stays in place until task_note_assignment_retry
        // reuses it.
        if (slot.elf_id == elf && now < slot.retry_at) return true;
    }
    return false;
}

void task_note_assignment_retry(Task* task, entity_id elf, f64 now, f64 delay) {
    if (task == nullptr || elf.value == 0) return;
    std::size_t oldest = 0;
    // Slots are walked in order. The first slot that already belongs to this elf, or is empty (id
    // 0), takes now+delay. Otherwise the slot with the smallest retry_at is overwritten, keeping
    // the earliest index on ties. Example: retry_at values 5, 3, 7 belonging to other elves →
    // index 1 is replaced.
    for (std::size_t i = 0; i < task->assignment_retries.size(); ++i) {
        TaskAssignmentRetry& slot = task->assignment_retries[i];
        if (slot.elf_id == elf) {
            slot.retry_at = now + delay;
            return;
        }
        if (slot.elf_id.value == 0) {
            slot = TaskAssignmentRetry{elf, now + delay};
            return;
        }
        if (slot.retry_at < task->assignment_retries[oldest].retry_at) oldest = i;
    }
    task->assignment_retries[oldest] = TaskAssignmentRetry{elf, now + delay};
}

void task_delay_assignment(Task* task, f64 now) {
    // The delay applies to every elf, unlike the per-elf retry slots.
    if (task != nullptr) task->next_assignment_attempt_time = now + TASK_NOT_READY_DELAY_SECONDS;
}

void elf_seek_task(Elf* elf) {
    if (elf == nullptr || elf_destroyed(elf)) return;
    // On a group thread an elf may only seek if it belongs to the running group.
    if (ChunkGroup* running = group_guard_running_group()) {
        GroupGuardSet own;
        own.add(running);
        GroupGuardSet elf_group;
        elf_group.add_entity(elf->id);
        tamrik_assert(own.covers(elf_group), "seek on a group thread for an elf of another group elf=%", elf->id);
    }
    TaskWorldScope guard;
    Player* player = get_player(elf->owner_id);
    if (player == nullptr || player->task_manager == nullptr) return;
    // An elf whose timetable forbids work leaves the queue untouched.
    if (!elf_timetable_allows_work(elf)) return;
    std::vector<task_id>& queue = player->task_manager->taskqueue;
    const f64 now = task_process_clock();
    std::size_t i = 0;
    // The walk uses an index because entries are erased and rotated during it. Erasing, or
    // rotating a root to the back, leaves i on the next root, which has slid into position i.
    while (i < queue.size()) {
        const task_id root_id = queue[i];
        Task* root = get_task(root_id);
        // Missing and finished roots are pruned as they are met.
        if (root == nullptr || is_finished(root)) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        Task* sub = get_next_subtask(root);
        // Skipped for this pass: roots with nothing queued, personal timetable tasks, tasks still
        // waiting out their attempt time, and tasks this elf must not retry yet.
        if (sub == nullptr || is_timetable_personal_task(sub) || sub->next_assignment_attempt_time > now ||
            task_elf_retry_pending(sub, elf->id, now)) {
            ++i;
            continue;
        }
        if (!task_has_generated_chunk_route(sub, elf)) {
            // Only this elf is held off; other elves can still try the task.
            task_note_assignment_retry(sub, elf->id, now, TASK_ROUTE_RETRY_DELAY_SECONDS);
            ++i;
            continue;
        }
        // The world distance divided by TASK_RANGE_TILE_SIZE gives tiles. Beyond
        // TASK_FELLING_RANGE_TILES the elf passes the task without noting a retry.
        if (sub->task_type == &type::WoodCutTask &&
            distance(elf->p, tile_to_world(sub->location)) / TASK_RANGE_TILE_SIZE > TASK_FELLING_RANGE_TILES) {
            ++i;
            continue;
        }
        bool ready = true;
        const TaskToolSpec tool = sub->tool;
        // An equipped tool of enough power makes a claim unnecessary. Otherwise the best owned
        // tool's id is stored in claimed_tool_id. A missing tool blocks the task only when the
        // requirement is REQUIRED.
        if (tool.requirement != TASK_TOOL_REQUIREMENT::NONE && tool.action != TOOL_ACTION::NONE) {
            if (equipped_tool(elf, tool.action, tool.minimum_power) != nullptr) {
                task_release_tool_claim(sub);
            } else {
                const std::optional<item_id> found = find_best_owned_tool(
                    tool.action, elf->owner_id, world_to_tile(elf->p), sub->location, tool.minimum_power);
                if (found) {
                    sub->claimed_tool_id = *found;
                } else {
                    task_release_tool_claim(sub);
                    if (tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED) ready = false;
                }
            }
        }
        if (sub->task_type == &type::BuildsiteHaulTask || sub->task_type == &type::CraftHaulTask) {
            const bool build_haul = sub->task_type == &type::BuildsiteHaulTask;
            bool& has_found = build_haul ? static_cast<BuildsiteHaulTask*>(sub)->has_found_item
                                         : static_cast<CraftHaulTask*>(sub)->has_found_item;
            item_id& found_item =
                build_haul ? static_cast<BuildsiteHaulTask*>(sub)->itemid : static_cast<CraftHaulTask*>(sub)->itemid;
            // A previously found item that no longer exists is forgotten, so the search runs
            // again.
            if (has_found && get_item(found_item) == nullptr) {
                has_found = false;
                found_item = item_id{};
            }
            if (!has_found) {
                const std::optional<item_id> found =
                    build_haul ? find_best_log(sub->location)
                               : find_best_item(static_cast<CraftHaulTask*>(sub)->item_type, sub->location, 1);
                if (found) {
                    has_found = true;
                    found_item = *found;
                } else {
                    ready = false;
                }
            }
        } else if (sub->task_type == &type::ExchangeDepositTask) {
            const ItemStack* stack = get_item(static_cast<ExchangeDepositTask*>(sub)->itemid);
            // A deposit is not ready once its stack is gone or no longer belongs to the task's
            // owner.
            if (stack == nullptr || stack->owner_id != sub->owner_id) ready = false;
        }
        // The claim is dropped first in either case. A required-tool task stays where it is and
        // gets no delay, so the next seek tries it again.
        if (!ready) {
            task_release_tool_claim(sub);
            if (tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED) {
                ++i;
                continue;
            }
            // The delay is set before rotating to the back. When the walk reaches the rotated root
            // again this pass, its attempt time is in the future and it is skipped rather than
            // retried.
            task_delay_assignment(sub, now);
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
            queue.push_back(root_id);
            continue;
        }
        if (task_assign(sub, elf)) {
            // task_assign has already erased a root that was taken itself. When a subtask was
            // taken, its root moves to the back so other roots get elves before this tree's next
            // step.
            if (sub != root) {
                queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
                queue.push_back(root_id);
            }
            return;
        }
        // A failed assignment must not keep the tool reserved.
        task_release_tool_claim(sub);
        ++i;
    }
    // Reached only when no root accepted this elf.
    log_verbose(LOG_TOPIC_TASKS, "elf_seek_task: elf=% no suitable task in queue (count=%)", elf->id, queue.size());
}

bool task_assign(Task* task, Elf* elf) {
    if (task == nullptr || elf == nullptr || task->state != TASK_STATE::QUEUED) return false;
    // Eat and sleep tasks are bound to one elf; any other elf is refused.
    if (task->task_type == &type::EatTask && static_cast<EatTask*>(task)->target_elf_id != elf->id) return false;
    if (task->task_type == &type::SleepTask && static_cast<SleepTask*>(task)->target_elf_id != elf->id) return false;
    TaskWorldScope guard;
    // The id is erased only if present in the queue, which holds roots, so assigning a subtask
    // leaves the queue alone.
    if (TaskManager* manager = task_manager_for_task(task)) erase_first(manager->taskqueue, task->id);
    task->state = TASK_STATE::ASSIGNED;
    task->assigned_elf_id = elf->id;
    elf->assigned = true;
    elf->taskid = task->id;
    log_info(LOG_TOPIC_TASKS, "task.assign id=% type=% owner=% elf=%", task->id, task_kind_name(task), task->owner_id,
             elf->id);
    const bool task_recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, elf->id);
    const bool elf_recorded = record_entity_committed_change(elf, CommittedWorldOperation::UPDATE);
    tamrik_assert(task_recorded && elf_recorded, "task assignment publication failed task=% elf=%", task->id, elf->id);
    return true;
}

void notify_idle_elf_of_new_task(Player* player) {
    if (player == nullptr) return;
    tamrik_assert(group_guard_running_group() == nullptr, "idle elf notification on a group thread player=%",
                  player->id);
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (Elf& elf : group->entities._elf) {
            // The queue changes as each elf seeks, so later elves see what earlier ones left.
            // Assigned, busy and destroyed elves are passed over.
            if (elf.owner_id != player->id || elf.assigned || elf.state != ELF_STATE::IDLE || elf_destroyed(&elf)) {
                continue;
            }
            elf_seek_task(&elf);
        }
    }
}

void notify_idle_tamrik_of_available_item(Type item_type) {
    // A group thread only records the kind; the main thread runs the notification at once.
    if (ChunkGroup* group = group_guard_running_group()) {
        note_item_kind(*group, item_type);
        return;
    }
    run_available_item_notification(item_type);
}

void run_deferred_task_notifications() {
    // Each group's kinds run separately, so a kind noted in two groups is notified twice.
    for (DeferredItemKinds& slot : deferred_item_kinds()) {
        for (s64 i = 0; i < slot.count; ++i) run_available_item_notification(slot.kinds[static_cast<std::size_t>(i)]);
        slot.count = 0;
    }
}

entity_id task_tree_assigned_elf(const Task* task) {
    if (task == nullptr) return entity_id{};
    // Preorder search: the first assignee found, starting with the task itself and then its
    // children in order.
    if (task->assigned_elf_id.value != 0) return task->assigned_elf_id;
    for (task_id child : task->children) {
        const entity_id found = task_tree_assigned_elf(get_task(child));
        if (found.value != 0) return found;
    }
    return entity_id{};
}

// ---- start, retry, pause, clearing ----

void task_start(Task* task) {
    // Only ASSIGNED moves to RUNNING; any other state is left unchanged.
    if (task == nullptr || task->state != TASK_STATE::ASSIGNED) return;
    TaskWorldScope guard;
    task->state = TASK_STATE::RUNNING;
    log_info(LOG_TOPIC_TASKS, "task.start id=% type=% owner=% elf=%", task->id, task_kind_name(task), task->owner_id,
             task->assigned_elf_id);
    bool recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, entity_id{});
    if (Elf* elf = get_elf(task->assigned_elf_id)) {
        // The elf's record is added only when the elf exists, and one assert covers both records.
        recorded = record_entity_committed_change(elf, CommittedWorldOperation::UPDATE) && recorded;
    }
    tamrik_assert(recorded, "task start publication failed task=% elf=%", task->id, task->assigned_elf_id);
}

bool task_requeue_for_retry(Task* task, entity_id elf) {
    if (task == nullptr || is_haul_kind_refusing_retry(task)) return false;
    TaskWorldScope guard;
    // worker is the explicit elf or the task's assignee, captured before the assignment is cleared
    // below.
    const entity_id worker = elf.value != 0 ? elf : task->assigned_elf_id;
    task_cancel_payload(task);
    task->walk_failed = false;
    task->state = TASK_STATE::QUEUED;
    task->assigned_elf_id = entity_id{};
    // The retry slot is noted before task_clear_elf_assignment makes the worker seek, so that seek
    // skips this task while other elves may still take it.
    task_note_assignment_retry(task, worker, task_process_clock(), TASK_WALK_RETRY_DELAY_SECONDS);
    if (task->parent_id.value == 0) {
        // Only roots go back on the manager's queue; a subtask is reached through its root.
        if (TaskManager* manager = task_manager_for_task(task)) manager->taskqueue.push_back(task->id);
    }
    publish_task(task, CommittedWorldOperation::UPDATE, worker, "task requeue publication failed task=%");
    task_clear_elf_assignment(task, worker, true, true);
    return true;
}

bool task_can_pause_for_schedule_transition(const Task* task) {
    // A null task never blocks a schedule change. A craft blocks only while its workshop is
    // CRAFTING, exchange tasks always block, and hauls block while HAULING.
    if (task == nullptr) return true;
    const Type kind = task->task_type;
    if (kind == &type::CraftTask) {
        const auto* craft = static_cast<const CraftTask*>(task);
        const Workshop* workshop = get_workshop_from_chunk(task->location, craft->workshopid);
        return workshop == nullptr || workshop->workshopstate != WORKSHOP_STATE::CRAFTING;
    }
    if (kind == &type::ExchangeDepositTask || kind == &type::ExchangeWithdrawTask) return false;
    if (kind == &type::StockpileHaulTask) {
        return static_cast<const StockpileHaulTask*>(task)->haul_state != HAUL_STATE::HAULING;
    }
    if (kind == &type::BuildsiteHaulTask) {
        return static_cast<const BuildsiteHaulTask*>(task)->haul_state != HAUL_STATE::HAULING;
    }
    if (kind == &type::CraftHaulTask) return static_cast<const CraftHaulTask*>(task)->haul_state != HAUL_STATE::HAULING;
    return true;
}

bool task_pause_for_schedule_transition(Task* task, entity_id elf) {
    if (task == nullptr) return false;
    TaskWorldScope guard;
    if (!task_can_pause_for_schedule_transition(task)) return false;
    if (Elf* worker = get_elf(elf)) {
        // The behaviour is destroyed and the path cleared so the elf stops working the task before
        // its payload is released.
        if (worker->behaviour != nullptr) {
            elf_work_call_sites().destroy_behaviour(worker->behaviour);
            worker->behaviour = nullptr;
            worker->path.clear();
        }
    }
    task_cancel_payload(task);
    task->walk_failed = false;
    task->state = TASK_STATE::QUEUED;
    task->assigned_elf_id = entity_id{};
    // A zero attempt time lets any elf take the paused task at once.
    task->next_assignment_attempt_time = 0.0;
    if (task->parent_id.value == 0) {
        if (TaskManager* manager = task_manager_for_task(task)) {
            // Unlike a retry, the pause checks the queue first, so a root already there is not
            // added twice.
            if (std::find(manager->taskqueue.begin(), manager->taskqueue.end(), task->id) ==
                manager->taskqueue.end()) {
                manager->taskqueue.push_back(task->id);
            }
        }
    }
    const bool recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, elf);
    tamrik_assert(recorded, "schedule transition task pause publication failed task=% elf=%", task->id, elf);
    // The elf is cleared and recorded but does not seek, leaving the next step to its timetable.
    task_clear_elf_assignment(task, elf, false, true);
    return true;
}

void task_clear_elf_assignment(Task* task, entity_id elf, bool seek_again, bool publish) {
    entity_id worker_id = elf;
    // When elf is zero, the task's assignee is cleared; with neither, nothing happens.
    if (worker_id.value == 0 && task != nullptr) worker_id = task->assigned_elf_id;
    if (worker_id.value == 0) return;
    TaskWorldScope guard;
    Elf* worker = get_elf(worker_id);
    if (worker == nullptr) return;
    const world_tile tile = world_to_tile(worker->p);
    // Cargo is dropped one stack at a time at the worker's tile, skipping destroyed stacks and the
    // equipped tool. The loop stops when no droppable stack is left or a drop fails, so it cannot
    // spin on a stuck stack.
    while (elf_has_cargo(worker)) {
        item_id cargo{};
        for (const ItemSlot& slot : worker->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (stack == nullptr || has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
            if (stack->id == worker->equipped_tool_id) continue;
            cargo = stack->id;
            break;
        }
        if (cargo.value == 0 || !drop_entity_item_to_world(cargo, tile)) break;
    }
    worker->assigned = false;
    worker->taskid = task_id{};
    // The worker is IDLE before it seeks, so elf_seek_task sees it free.
    worker->state = ELF_STATE::IDLE;
    if (seek_again) elf_seek_task(worker);
    if (publish) {
        const bool recorded = record_entity_committed_change(worker, CommittedWorldOperation::UPDATE);
        tamrik_assert(recorded, "task elf-clear publication failed task=% elf=%",
                      task != nullptr ? task->id : task_id{}, worker_id);
    }
}

// ---- payloads and parent links ----

void task_release_tool_claim(Task* task) {
    if (task == nullptr) return;
    // The RESERVED flag is cleared and published only if set; the claim id is reset either way.
    if (ItemStack* stack = get_item(task->claimed_tool_id)) {
        if (has_flag(stack->state, ITEM_STATE::RESERVED)) {
            stack->state = stack->state & ~ITEM_STATE::RESERVED;
            publish_item_state_update(stack);
        }
    }
    task->claimed_tool_id = item_id{};
}

void task_release_carried_or_reserved_item(item_id item, world_tile fallback) {
    ItemStack* stack = get_item(item);
    if (stack == nullptr) return;
    const std::optional<ItemOwner> owner = get_item_owner(item);
    // An item carried by an entity is put down at the fallback tile, and the drop result is
    // ignored. An item lying elsewhere only loses its reservation.
    if (owner && owner->kind == OWNER_KIND::ENTITY) {
        (void)drop_entity_item_to_world(item, fallback);
        return;
    }
    if (has_flag(stack->state, ITEM_STATE::RESERVED)) {
        stack->state = stack->state & ~ITEM_STATE::RESERVED;
        publish_item_state_update(stack);
    }
}

void publish_item_state_update(ItemStack* stack) {
    if (stack == nullptr) return;
    // The revision is bumped before the change is recorded, so the record carries the new
    // revision.
    bump_item_stack_revision(stack);
    const bool recorded = record_item_committed_change(stack, CommittedWorldOperation::UPDATE);
    tamrik_assert(recorded, "item state publication failed stack=%", stack->id);
}

void task_finalize_success_payload(Task* task) {
    if (task == nullptr) return;
    task_release_tool_claim(task);
    // A finished build haul is reset to START with no item, ready to repeat; a finished sleep
    // frees its bed.
    if (task->task_type == &type::BuildsiteHaulTask) {
        auto* haul = static_cast<BuildsiteHaulTask*>(task);
        task_release_carried_or_reserved_item(haul->itemid, task->location);
        haul->has_found_item = false;
        haul->itemid = item_id{};
        haul->haul_state = HAUL_STATE::START;
    } else if (task->task_type == &type::SleepTask) {
        auto* sleep = static_cast<SleepTask*>(task);
        release_bed_sleep_claim(sleep->bedid, sleep->target_elf_id);
        sleep->bedid = block_id{};
    }
}

ReleaseExchangeAsset& release_exchange_asset_call_site() {
    // A function-local static, replaceable through the returned reference; task_cancel_payload
    // reaches exchanges only through it.
    static ReleaseExchangeAsset release = &release_no_exchange_asset;
    return release;
}

void task_cancel_payload(Task* task) {
    if (task == nullptr) return;
    task_release_tool_claim(task);
    // Every kind first gives up its tool claim. Haul and eat kinds then release their item at the
    // task's location and reset to START, and sleep frees its bed.
    switch (task_type_of(task->task_type)) {
        case TASK_TYPE::STOCKPILEHAULTASK: {
            auto* haul = static_cast<StockpileHaulTask*>(task);
            task_release_carried_or_reserved_item(haul->itemid, task->location);
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            break;
        }
        case TASK_TYPE::BUILDSITEHAULTASK: {
            auto* haul = static_cast<BuildsiteHaulTask*>(task);
            task_release_carried_or_reserved_item(haul->itemid, task->location);
            haul->has_found_item = false;
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            break;
        }
        case TASK_TYPE::CRAFTHAULTASK: {
            auto* haul = static_cast<CraftHaulTask*>(task);
            task_release_carried_or_reserved_item(haul->itemid, task->location);
            haul->has_found_item = false;
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            break;
        }
        case TASK_TYPE::EXCHANGEDEPOSITTASK: {
            auto* haul = static_cast<ExchangeDepositTask*>(task);
            task_release_carried_or_reserved_item(haul->itemid, task->location);
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            break;
        }
        case TASK_TYPE::EXCHANGEWITHDRAWTASK: {
            auto* withdraw = static_cast<ExchangeWithdrawTask*>(task);
            // The exchange is asked to release the withdrawn amount only if it can still be found,
            // and the result is ignored.
            if (Exchange* exchange = get_exchange_globally(withdraw->exchangeid)) {
                (void)release_exchange_asset_call_site()(exchange, task->owner_id,
                                                         item_type_from_name(withdraw->item_type_name),
                                                         withdraw->amount);
            }
            break;
        }
        case TASK_TYPE::EATTASK: {
            auto* eat = static_cast<EatTask*>(task);
            task_release_carried_or_reserved_item(eat->itemid, task->location);
            eat->itemid = item_id{};
            break;
        }
        case TASK_TYPE::SLEEPTASK: {
            auto* sleep = static_cast<SleepTask*>(task);
            release_bed_sleep_claim(sleep->bedid, sleep->target_elf_id);
            sleep->bedid = block_id{};
            break;
        }
        default: break;
    }
}

void task_mark_delivered_item(Task* task) {
    if (task == nullptr) return;
    // The item has already moved, so only the task's fields are reset. A kind not listed,
    // including BuildsiteHaulTask, reaches the assert.
    switch (task_type_of(task->task_type)) {
        case TASK_TYPE::STOCKPILEHAULTASK: {
            auto* haul = static_cast<StockpileHaulTask*>(task);
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            return;
        }
        case TASK_TYPE::CRAFTHAULTASK: {
            auto* haul = static_cast<CraftHaulTask*>(task);
            haul->has_found_item = false;
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            return;
        }
        case TASK_TYPE::EXCHANGEDEPOSITTASK: {
            auto* haul = static_cast<ExchangeDepositTask*>(task);
            haul->itemid = item_id{};
            haul->haul_state = HAUL_STATE::START;
            return;
        }
        default: break;
    }
    tamrik_assert(false, "task % type % cannot commit a delivered item", task->id, task_kind_name(task));
}

void task_unlink_from_parent(Task* child, entity_id elf) {
    if (child == nullptr || child->parent_id.value == 0) return;
    Task* parent = get_task(child->parent_id);
    if (parent != nullptr && task_has_child(parent, child->id)) {
        erase_first(parent->children, child->id);
        // The parent's record is routed by the child's assignee if there is one, else by the
        // caller's elf.
        const entity_id routing = child->assigned_elf_id.value != 0 ? child->assigned_elf_id : elf;
        const bool recorded = record_task_committed_change(parent, CommittedWorldOperation::UPDATE, routing);
        tamrik_assert(recorded, "task parent unlink publication failed parent=% child=%", parent->id, child->id);
    }
    // parent_id is cleared even when the parent is missing or does not list the child.
    child->parent_id = task_id{};
}

bool task_has_child(const Task* task, task_id id) {
    if (task == nullptr) return false;
    return std::find(task->children.begin(), task->children.end(), id) != task->children.end();
}

// ---- completion, failure, cancellation ----

void task_complete(Task* task, entity_id elf) {
    if (task == nullptr) return;
    TaskWorldScope guard;
    // When repeat_buildsite_haul_if_needed returns true, the task is not completed and none of the
    // steps below run.
    if (repeat_buildsite_haul_if_needed(task, elf)) return;
    log_info(LOG_TOPIC_TASKS, "task.complete id=% type=% owner=% elf=%", task->id, task_kind_name(task),
             task->owner_id, elf);
    task_checkpoint_completed_block(task);
    task_finalize_success_payload(task);
    // The same elf routes the unlink and the final DESTROY record; the assignee is still set at
    // this point.
    const entity_id publishing = elf.value != 0 ? elf : task->assigned_elf_id;
    task_unlink_from_parent(task, publishing);
    task->state = TASK_STATE::COMPLETED;
    // The worker seeks and is recorded before the task's DESTROY record.
    task_clear_elf_assignment(task, elf, true, true);
    publish_task(task, CommittedWorldOperation::DESTROY, publishing, "task completion publication failed task=%");
}

void task_checkpoint_completed_block(Task* task) {
    if (task == nullptr) return;
    // Build tasks checkpoint their block and sow tasks their wheat; a missing target only logs,
    // and the record result is ignored.
    if (task->task_type == &type::BuildTask) {
        const block_id id = static_cast<BuildTask*>(task)->blockid;
        if (Block* block = get_block_from_chunk(task->location, id)) {
            (void)record_block_committed_change(block, CommittedWorldOperation::UPDATE);
        } else {
            log_warning(LOG_TOPIC_TASKS, "task.block_checkpoint missing block task=% block=% location=%", task->id, id,
                        task->location);
        }
    } else if (task->task_type == &type::SowTask) {
        const block_id id = static_cast<SowTask*>(task)->wheatid;
        if (Wheat* wheat = get_wheat_from_chunk(task->location, id)) {
            (void)record_block_committed_change(wheat, CommittedWorldOperation::UPDATE);
        } else {
            log_warning(LOG_TOPIC_TASKS, "task.block_checkpoint missing block task=% block=% location=%", task->id, id,
                        task->location);
        }
    }
}

void finish_failed_task(Task* task, entity_id elf, std::string_view reason) {
    if (task == nullptr) return;
    TaskWorldScope guard;
    // Only a walk failure whose retry is accepted avoids cancellation, which otherwise climbs to
    // the root.
    if (task->walk_failed && task_requeue_for_retry(task, elf)) return;
    task_cancel(task, reason, elf);
}

void task_cancel(Task* task, std::string_view reason, entity_id elf) {
    TaskWorldScope guard;
    cancel_internal(task, reason, elf, false, entity_id{}, false, true);
}

void task_cancel_without_seek(Task* task, std::string_view reason, entity_id elf) {
    TaskWorldScope guard;
    // Same as task_cancel, except no elf seeks afterwards.
    cancel_internal(task, reason, elf, false, entity_id{}, false, false);
}

void task_cancel_internal(Task* task, std::string_view reason, entity_id elf, bool descendant, entity_id inherited_elf,
                          bool keep_idle) {
    TaskWorldScope guard;
    // Exposes the descent flags, with seeking left on.
    cancel_internal(task, reason, elf, descendant, inherited_elf, keep_idle, true);
}

TaskCancelHook& task_cancel_hook() {
    // A function-local static; the default does nothing, and cancel_internal calls it after
    // payloads are released.
    static TaskCancelHook hook = &nothing_on_cancel;
    return hook;
}

// ---- wiring ----

void install_task_elf_work_call_sites() {
    // Wires this file's entry points into elf_work_call_sites. Starvation cancels use the
    // non-seeking variant, and task_start is adapted through a lambda that drops the elf id.
    ElfWorkCallSites& sites = elf_work_call_sites();
    sites.get_task = &get_task;
    sites.is_timetable_personal_task = &is_timetable_personal_task;
    sites.task_assign = &task_assign;
    sites.task_start = [](Task* task, entity_id) { task_start(task); };
    sites.task_complete = &task_complete;
    sites.finish_failed_task = &finish_failed_task;
    sites.task_cancel = &task_cancel;
    sites.task_cancel_for_starvation = &task_cancel_without_seek;
    sites.task_pause_for_schedule_transition = &task_pause_for_schedule_transition;
    sites.elf_seek_task = &elf_seek_task;
}

}  // namespace tamrik
