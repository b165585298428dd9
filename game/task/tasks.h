// The task system: each player's task manager (a queue of root ids and the
// storage of every task record), the adders, the lookups, seeking and
// assignment, start, retry after a failed walk, schedule pauses, payload
// releases, completion, failure and cancellation of whole trees.
//
// Ownership: task records live by value in their owner's manager storage
// (`Player.task_manager->tasks`); a `Task*` handed out here stays valid until
// the record is removed (`task_remove_from_storage`, the teardown of the
// player). Callers keep task ids, not pointers, across frames.
//
// Threads:
// - Creation (the adders, `init_new_task`) and removal run on the main thread
//   only, while no group steps; the creation asserts it. They are the only
//   writers of the task index (game/player.h), so `get_task` and
//   `task_manager_for_task` read it from any thread without a lock.
// - Task managers and records are world structures of the cross-group guard
//   (game/world/group_guard.h). The operations a chunk-group thread calls from
//   an elf's update (start, completion, failure, requeue, cancellation, seek,
//   pause) each open one scope over every active group and the world for the
//   whole operation, so one player's elves stepped by different group threads
//   reach its manager one operation after another and each operation takes
//   effect whole. On the main thread the scope does nothing.
// - `notify_idle_tamrik_of_available_item` raised on a group thread only
//   notes the item kind in that group's slot; the main thread runs the noted
//   notifications after the group run (`run_deferred_task_notifications`), so
//   no seek ever runs for an elf that another thread steps.
#pragma once

#include <string_view>

#include "engine/types.h"
#include "game/object/object.h"
#include "game/player.h"

namespace tamrik {

// ---- constants ----

// A worker whose chunk has no generated route to the task is not offered it
// again for this long (process-clock seconds).
inline constexpr f64 TASK_ROUTE_RETRY_DELAY_SECONDS = 1.0;
// A task lacking its item or its wanted tool waits this long for everyone.
inline constexpr f64 TASK_NOT_READY_DELAY_SECONDS = 10.0;
// The worker whose walk failed is kept away from the requeued task this long.
inline constexpr f64 TASK_WALK_RETRY_DELAY_SECONDS = 10.0;
// A WoodCutTask farther than this from the worker is passed over (tiles).
inline constexpr f32 TASK_FELLING_RANGE_TILES = 128.0f;
// World units per tile for the felling range test.
inline constexpr f32 TASK_RANGE_TILE_SIZE = 32.0f;
// Per-worker back-off slots of a task.
inline constexpr s64 TASK_ASSIGNMENT_RETRY_SLOTS = 8;
// Distinct item kinds one group can note for the main thread in one frame.
inline constexpr s64 TASK_DEFERRED_ITEM_KINDS_PER_GROUP = 32;

// ---- process clock ----

// Seconds since the server started: the clock of back-off times (never game
// time, never stored). Tests replace the source.
using TaskProcessClock = f64 (*)();
TaskProcessClock& task_process_clock_source();
f64 task_process_clock();

// ---- records and managers ----

// "BuildTask", ... for a task's kind; "Task" for null.
std::string_view task_kind_name(const Task* task);

// Takes the next task id; QUEUED, revision 1, no elf, attempt time 0.
// Main thread only.
void init_new_task(Task* task, player_id owner, task_id parent);

// Stores a copy; the stored record, or null. Main thread only.
BuildTask* task_add_to_storage(TaskManager* manager, const BuildTask& task);
BuildsiteHaulTask* task_add_to_storage(TaskManager* manager, const BuildsiteHaulTask& task);
CraftHaulTask* task_add_to_storage(TaskManager* manager, const CraftHaulTask& task);
CraftTask* task_add_to_storage(TaskManager* manager, const CraftTask& task);
ExchangeDepositTask* task_add_to_storage(TaskManager* manager, const ExchangeDepositTask& task);
ExchangeWithdrawTask* task_add_to_storage(TaskManager* manager, const ExchangeWithdrawTask& task);
GatherTask* task_add_to_storage(TaskManager* manager, const GatherTask& task);
HuntTask* task_add_to_storage(TaskManager* manager, const HuntTask& task);
ReapTask* task_add_to_storage(TaskManager* manager, const ReapTask& task);
SowTask* task_add_to_storage(TaskManager* manager, const SowTask& task);
// Stockpile hauling appends the id to the queue itself.
StockpileHaulTask* task_add_to_storage(TaskManager* manager, const StockpileHaulTask& task);
WoodCutTask* task_add_to_storage(TaskManager* manager, const WoodCutTask& task);
MineOreTask* task_add_to_storage(TaskManager* manager, const MineOreTask& task);
EatTask* task_add_to_storage(TaskManager* manager, const EatTask& task);
SleepTask* task_add_to_storage(TaskManager* manager, const SleepTask& task);

// Stores, appends the id to the queue, logs "task.create root ...".
BuildTask* task_add_root(TaskManager* manager, const BuildTask& task);
CraftTask* task_add_root(TaskManager* manager, const CraftTask& task);
ExchangeDepositTask* task_add_root(TaskManager* manager, const ExchangeDepositTask& task);
ExchangeWithdrawTask* task_add_root(TaskManager* manager, const ExchangeWithdrawTask& task);
GatherTask* task_add_root(TaskManager* manager, const GatherTask& task);
HuntTask* task_add_root(TaskManager* manager, const HuntTask& task);
ReapTask* task_add_root(TaskManager* manager, const ReapTask& task);
SowTask* task_add_root(TaskManager* manager, const SowTask& task);
WoodCutTask* task_add_root(TaskManager* manager, const WoodCutTask& task);
MineOreTask* task_add_root(TaskManager* manager, const MineOreTask& task);
EatTask* task_add_root(TaskManager* manager, const EatTask& task);
SleepTask* task_add_root(TaskManager* manager, const SleepTask& task);

// Stores, appends the id to the parent's children when the parent exists
// (then logs "task.create child ..."); the stored child either way.
BuildsiteHaulTask* task_add_child(TaskManager* manager, task_id parent, const BuildsiteHaulTask& task);
CraftHaulTask* task_add_child(TaskManager* manager, task_id parent, const CraftHaulTask& task);

// Any record of the task family, stored as it is (the row loader, which
// restores WalkTask records too). Main thread only.
Task* task_add_loaded_record(TaskManager* manager, const Task& task);

// The task of any player; null for 0 or an id nobody holds. O(1) through the
// task index; builds with checks compare it with the walk over the players.
Task* get_task(task_id id);
// The walk over the player table (table order, first holder wins).
Task* get_task_scan(task_id id);
// Whether builds with checks compare every `get_task` with the scan (on by
// default there; the benchmark turns it off to time the index).
bool& task_index_verification();
// The owner's manager, else the holder found through the index.
TaskManager* task_manager_for_task(const Task* task);
// The same answer through the walk over the player table.
TaskManager* task_manager_for_task_scan(const Task* task);
bool task_manager_contains(TaskManager* manager, task_id id);
// Position among the parent's children, or a root's in the queue; 0 otherwise.
s64 task_order_index(const Task* task);
// Drops the id from the queue (order kept) and the record from the storage.
// Main thread only.
bool task_remove_from_storage(Task* task);
// QUEUED, ASSIGNED or RUNNING.
bool task_is_active(const Task* task);
// An EatTask or a SleepTask.
bool is_timetable_personal_task(const Task* task);

// ---- seeking and assignment ----

Task* get_next_subtask(task_id root);
Task* get_next_subtask(Task* task);
bool task_has_generated_chunk_route(const Task* task, const Elf* elf);
void task_note_assignment_retry(Task* task, entity_id elf, f64 now, f64 delay);
bool task_elf_retry_pending(const Task* task, entity_id elf, f64 now);
void task_delay_assignment(Task* task, f64 now);
// Assigns at most one task of the owner's queue to the elf. Nothing for a
// DESTROYED elf.
void elf_seek_task(Elf* elf);
bool task_assign(Task* task, Elf* elf);
// Every unassigned IDLE elf of the player that is not DESTROYED seeks, in
// group and storage order. Main thread only.
void notify_idle_elf_of_new_task(Player* player);
// Waiting haul subtasks for the kind may be tried at once; their owners'
// idle elves seek. On a group thread: noted for the main thread.
void notify_idle_tamrik_of_available_item(Type item_type);
// Runs the notifications the groups noted during the run. Main thread,
// after the groups' run and before the frame's commit.
void run_deferred_task_notifications();
entity_id task_tree_assigned_elf(const Task* task);

// ---- start, retry, pause, clearing ----

void task_start(Task* task);
bool task_requeue_for_retry(Task* task, entity_id elf);
bool task_can_pause_for_schedule_transition(const Task* task);
bool task_pause_for_schedule_transition(Task* task, entity_id elf);
void task_clear_elf_assignment(Task* task, entity_id elf, bool seek_again, bool publish);

// ---- payloads and parent links ----

void task_release_tool_claim(Task* task);
void task_release_carried_or_reserved_item(item_id item, world_tile fallback);
void publish_item_state_update(ItemStack* stack);
void task_finalize_success_payload(Task* task);
void task_cancel_payload(Task* task);
void task_mark_delivered_item(Task* task);
void task_unlink_from_parent(Task* child, entity_id elf);
bool task_has_child(const Task* task, task_id id);

// The exchange's release of reserved assets (a cancelled withdrawal), which
// the market installs at start-up; unset, nothing is released and the answer
// is false.
using ReleaseExchangeAsset = bool (*)(Exchange* exchange, player_id player, Type item_type, s64 amount);
ReleaseExchangeAsset& release_exchange_asset_call_site();

// ---- completion, failure, cancellation ----

void task_complete(Task* task, entity_id elf);
void finish_failed_task(Task* task, entity_id elf, std::string_view reason);
void task_checkpoint_completed_block(Task* task);
void task_cancel(Task* task, std::string_view reason, entity_id elf);
// The cancel of a starving worker's task: like `task_cancel`, but no elf of
// the tree seeks afterwards (a dead worker must not take new work).
void task_cancel_without_seek(Task* task, std::string_view reason, entity_id elf);
void task_cancel_internal(Task* task, std::string_view reason, entity_id elf, bool descendant, entity_id inherited_elf,
                          bool keep_idle);

// Run for every cancelled task, after its payload went back and before it
// is marked CANCELLED, on cancellation only (never on a pause or requeue).
// The stockpiles and workshops fill it (stockpile tile release, craft-order
// reset); the default does nothing. Set while no group steps.
using TaskCancelHook = void (*)(Task* task);
TaskCancelHook& task_cancel_hook();

// ---- wiring ----

// Fills the task entries of `elf_work_call_sites()`. Main thread, while no
// group steps.
void install_task_elf_work_call_sites();

}  // namespace tamrik
