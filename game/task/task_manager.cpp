// Task records, managers, the adders and the lookups.
#include <algorithm>
#include <type_traits>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/timing.h"
#include "game/object/id_counters.h"
#include "game/task/tasks.h"

namespace tamrik {

namespace {

// Seconds since engine init, used as the default process clock.
f64 default_process_clock() { return seconds_since_init(); }

// Called both when a task is initialised and when one is stored. It runs before any null check, so
// a null argument off the main thread still trips it.
void assert_main_thread_creation() {
    tamrik_assert(is_main_thread(), "task creation off the main thread thread=%", context().thread_index);
}

// The bucket array of kind T in the storage.
template <typename T>
BucketArray<T, STORAGE_BUCKET_SLOTS>& kind_array(TaskStorage& storage) {
    // Visits every bucket array of the storage and keeps the one whose type is exactly
    // BucketArray<T, STORAGE_BUCKET_SLOTS>. The if constexpr keeps the assignment from being
    // compiled for the other kinds.
    BucketArray<T, STORAGE_BUCKET_SLOTS>* found = nullptr;
    for_each_task_array(storage, [&found](auto& array) {
        if constexpr (std::is_same_v<std::decay_t<decltype(array)>, BucketArray<T, STORAGE_BUCKET_SLOTS>>) {
            found = &array;
        }
    });
    return *found;
}

template <typename T>
T* add_to_storage(TaskManager* manager, const T& task) {
    assert_main_thread_creation();
    if (manager == nullptr) return nullptr;
    BucketArray<T, STORAGE_BUCKET_SLOTS>& array = kind_array<T>(manager->tasks);
    // The slot is read before the add and looked up again after it. The returned pointer is
    // therefore the stored record rather than the caller's copy, and the assert checks the storage
    // put it there.
    const BucketLocation where = array.next_add_location();
    if (!task_storage_add(&manager->tasks, task)) return nullptr;
    T* stored = array.at(where);
    tamrik_assert(stored != nullptr && stored->id == task.id, "task storage put task=% elsewhere", task.id);
    // Only a record that actually landed in storage is indexed. A null manager or a refused add
    // returns null with nothing indexed.
    task_index_add(stored, manager);
    return stored;
}

template <typename T>
T* add_root(TaskManager* manager, const T& task) {
    T* stored = add_to_storage(manager, task);
    if (stored == nullptr) return nullptr;
    // Only roots join the manager's task queue; children are reached through their parent's
    // children list.
    manager->taskqueue.push_back(stored->id);
    log_info(LOG_TOPIC_TASKS, "task.create root id=% type=% owner=% location=%", stored->id, task_kind_name(stored),
             stored->owner_id, stored->location);
    return stored;
}

template <typename T>
T* add_child(TaskManager* manager, task_id parent_id, const T& task) {
    T* stored = add_to_storage(manager, task);
    Task* parent = get_task(parent_id);
    // When the parent id finds no task, the child stays stored and unlinked and is still returned.
    if (stored != nullptr && parent != nullptr) {
        parent->children.push_back(stored->id);
        log_info(LOG_TOPIC_TASKS, "task.create child id=% type=% parent=% owner=% location=%", stored->id,
                 task_kind_name(stored), parent_id, stored->owner_id, stored->location);
    }
    return stored;
}

// Position of the id, with 0 when it is absent, so the first entry and a missing id look the same.
// Example: {7, 9, 4} gives 2 for 4 and 0 for 5.
s64 index_in(const std::vector<task_id>& ids, task_id id) {
    auto found = std::find(ids.begin(), ids.end(), id);
    return found == ids.end() ? 0 : static_cast<s64>(found - ids.begin());
}

}  // namespace

// Returned by reference so callers can swap the clock function; it starts at the engine clock.
TaskProcessClock& task_process_clock_source() {
    static TaskProcessClock source = &default_process_clock;
    return source;
}

// The source is read on every call, so a swap takes effect on the next read.
f64 task_process_clock() { return task_process_clock_source()(); }

// Null tasks and tasks without a type both report "Task".
std::string_view task_kind_name(const Task* task) {
    if (task == nullptr || task->task_type == nullptr) return "Task";
    return task->task_type->name;
}

void init_new_task(Task* task, player_id owner, task_id parent) {
    assert_main_thread_creation();
    if (task == nullptr) return;
    // fetch_add returns the counter's value before the increment, so each new task takes the
    // current value and leaves the next one for the following task.
    task->id = task_id{object_id_counters().task.fetch_add(1)};
    task->owner_id = owner;
    task->parent_id = parent;
    task->assigned_elf_id = entity_id{};
    task->state = TASK_STATE::QUEUED;
    // A new record starts at revision 1, QUEUED, with no elf and a next assignment attempt time of
    // 0.
    task->revision = 1;
    task->next_assignment_attempt_time = 0.0;
}

// Each macro stamps out one non-template overload per kind, forwarding to the templates above.
#define TAMRIK_TASK_ADD_TO_STORAGE(Kind) \
    Kind* task_add_to_storage(TaskManager* manager, const Kind& task) { return add_to_storage(manager, task); }
#define TAMRIK_TASK_ADD_ROOT(Kind) \
    Kind* task_add_root(TaskManager* manager, const Kind& task) { return add_root(manager, task); }
#define TAMRIK_TASK_ADD_CHILD(Kind)                                                \
    Kind* task_add_child(TaskManager* manager, task_id parent, const Kind& task) { \
        return add_child(manager, parent, task);                                   \
    }

// Every kind listed gets a storage-only adder; root adders exclude the two haul kinds, which are
// the only ones given child adders. WalkTask has no adder here.
TAMRIK_TASK_ADD_TO_STORAGE(BuildTask)
TAMRIK_TASK_ADD_TO_STORAGE(BuildsiteHaulTask)
TAMRIK_TASK_ADD_TO_STORAGE(CraftHaulTask)
TAMRIK_TASK_ADD_TO_STORAGE(CraftTask)
TAMRIK_TASK_ADD_TO_STORAGE(ExchangeDepositTask)
TAMRIK_TASK_ADD_TO_STORAGE(ExchangeWithdrawTask)
TAMRIK_TASK_ADD_TO_STORAGE(GatherTask)
TAMRIK_TASK_ADD_TO_STORAGE(HuntTask)
TAMRIK_TASK_ADD_TO_STORAGE(ReapTask)
TAMRIK_TASK_ADD_TO_STORAGE(SowTask)
TAMRIK_TASK_ADD_TO_STORAGE(StockpileHaulTask)
TAMRIK_TASK_ADD_TO_STORAGE(WoodCutTask)
TAMRIK_TASK_ADD_TO_STORAGE(MineOreTask)
TAMRIK_TASK_ADD_TO_STORAGE(EatTask)
TAMRIK_TASK_ADD_TO_STORAGE(SleepTask)

TAMRIK_TASK_ADD_ROOT(BuildTask)
TAMRIK_TASK_ADD_ROOT(CraftTask)
TAMRIK_TASK_ADD_ROOT(ExchangeDepositTask)
TAMRIK_TASK_ADD_ROOT(ExchangeWithdrawTask)
TAMRIK_TASK_ADD_ROOT(GatherTask)
TAMRIK_TASK_ADD_ROOT(HuntTask)
TAMRIK_TASK_ADD_ROOT(ReapTask)
TAMRIK_TASK_ADD_ROOT(SowTask)
TAMRIK_TASK_ADD_ROOT(WoodCutTask)
TAMRIK_TASK_ADD_ROOT(MineOreTask)
TAMRIK_TASK_ADD_ROOT(EatTask)
TAMRIK_TASK_ADD_ROOT(SleepTask)

TAMRIK_TASK_ADD_CHILD(BuildsiteHaulTask)
TAMRIK_TASK_ADD_CHILD(CraftHaulTask)

#undef TAMRIK_TASK_ADD_TO_STORAGE
#undef TAMRIK_TASK_ADD_ROOT
#undef TAMRIK_TASK_ADD_CHILD

Task* task_add_loaded_record(TaskManager* manager, const Task& task) {
    // Loaded records keep their stored ids and go straight to storage and the index. They are
    // neither queued nor linked to a parent here, and an unknown type gives null.
    switch (task_type_of(task.task_type)) {
#define TAMRIK_LOADED(VALUE, Kind) \
    case TASK_TYPE::VALUE: return add_to_storage(manager, static_cast<const Kind&>(task));
        TAMRIK_LOADED(BUILDTASK, BuildTask)
        TAMRIK_LOADED(BUILDSITEHAULTASK, BuildsiteHaulTask)
        TAMRIK_LOADED(CRAFTHAULTASK, CraftHaulTask)
        TAMRIK_LOADED(CRAFTTASK, CraftTask)
        TAMRIK_LOADED(EXCHANGEDEPOSITTASK, ExchangeDepositTask)
        TAMRIK_LOADED(EXCHANGEWITHDRAWTASK, ExchangeWithdrawTask)
        TAMRIK_LOADED(GATHERTASK, GatherTask)
        TAMRIK_LOADED(HUNTTASK, HuntTask)
        TAMRIK_LOADED(REAPTASK, ReapTask)
        TAMRIK_LOADED(SOWTASK, SowTask)
        TAMRIK_LOADED(STOCKPILEHAULTASK, StockpileHaulTask)
        TAMRIK_LOADED(WALKTASK, WalkTask)
        TAMRIK_LOADED(WOODCUTTASK, WoodCutTask)
        TAMRIK_LOADED(MINEORETASK, MineOreTask)
        TAMRIK_LOADED(EATTASK, EatTask)
        TAMRIK_LOADED(SLEEPTASK, SleepTask)
#undef TAMRIK_LOADED
        default: return nullptr;
    }
}

// A linear walk over every player's manager. A zero id gives null without walking.
Task* get_task_scan(task_id id) {
    if (id.value == 0) return nullptr;
    for (auto& [player_key, player] : player_table()) {
        if (player.task_manager == nullptr) continue;
        if (Task* task = find_task_by_id(&player.task_manager->tasks, id)) return task;
    }
    return nullptr;
}

// On by default in builds without NDEBUG and off with it. Returned by reference so it can be
// switched at run time.
bool& task_index_verification() {
#ifdef NDEBUG
    static bool verify = false;
#else
    static bool verify = true;
#endif
    return verify;
}

Task* get_task(task_id id) {
    if (id.value == 0) return nullptr;
    const TaskIndexEntry* entry = task_index_find(id);
    Task* found = nullptr;
    if (entry != nullptr) {
        // Entries marked shared are answered by the full scan instead of the stored pointer.
        found = entry->shared ? get_task_scan(id) : entry->task;
    }
    // With verification on, every lookup also runs the full scan and asserts both answers agree,
    // so each call costs a walk over all managers.
    if (task_index_verification()) {
        Task* scanned = get_task_scan(id);
        tamrik_assert(found == scanned, "task index answer differs from the scan task=%", id);
    }
    return found;
}

TaskManager* task_manager_for_task_scan(const Task* task) {
    if (task == nullptr) return nullptr;
    // The owner's manager is returned without checking that it holds the task. Only ownerless
    // tasks, or owners with no manager, fall back to searching every manager.
    if (task->owner_id.value != 0) {
        Player* owner = get_player(task->owner_id);
        if (owner != nullptr && owner->task_manager != nullptr) return owner->task_manager;
    }
    for (auto& [player_key, player] : player_table()) {
        if (task_manager_contains(player.task_manager, task->id)) return player.task_manager;
    }
    return nullptr;
}

TaskManager* task_manager_for_task(const Task* task) {
    if (task == nullptr) return nullptr;
    // The owner shortcut returns before the index is consulted, so verification covers only tasks
    // without a usable owner.
    if (task->owner_id.value != 0) {
        Player* owner = get_player(task->owner_id);
        if (owner != nullptr && owner->task_manager != nullptr) return owner->task_manager;
    }
    const TaskIndexEntry* entry = task_index_find(task->id);
    TaskManager* found = nullptr;
    if (entry != nullptr) found = entry->shared ? task_manager_for_task_scan(task) : entry->manager;
    if (task_index_verification()) {
        tamrik_assert(found == task_manager_for_task_scan(task),
                      "task index manager differs from the scan task=%", task->id);
    }
    return found;
}

bool task_manager_contains(TaskManager* manager, task_id id) {
    if (manager == nullptr) return false;
    return find_task_by_id(&manager->tasks, id) != nullptr;
}

// A child's order is its position in the parent's children list, and a root's is its position in
// the manager's queue. A missing parent, manager or entry gives 0.
s64 task_order_index(const Task* task) {
    if (task == nullptr) return 0;
    if (task->parent_id.value != 0) {
        const Task* parent = get_task(task->parent_id);
        return parent == nullptr ? 0 : index_in(parent->children, task->id);
    }
    const TaskManager* manager = task_manager_for_task(task);
    return manager == nullptr ? 0 : index_in(manager->taskqueue, task->id);
}

bool task_remove_from_storage(Task* task) {
    tamrik_assert(is_main_thread(), "task removal off the main thread thread=%", context().thread_index);
    if (task == nullptr) return false;
    // The manager must be found before the record leaves storage, since the lookup reads the task.
    TaskManager* manager = task_manager_for_task(task);
    if (manager == nullptr) return false;
    // The id is copied first so nothing reads the task after storage drops it. Only the first
    // queue entry with that id is erased.
    const task_id id = task->id;
    auto queued = std::find(manager->taskqueue.begin(), manager->taskqueue.end(), id);
    if (queued != manager->taskqueue.end()) manager->taskqueue.erase(queued);
    const bool removed = remove_task_from_storage(&manager->tasks, id);
    // The index entry is dropped only when storage really removed the record.
    if (removed) task_index_remove(id, manager);
    return removed;
}

// Only QUEUED, ASSIGNED and RUNNING count as active; a null task and every other state do not.
bool task_is_active(const Task* task) {
    if (task == nullptr) return false;
    return task->state == TASK_STATE::QUEUED || task->state == TASK_STATE::ASSIGNED ||
           task->state == TASK_STATE::RUNNING;
}

// True only for the eat and sleep kinds.
bool is_timetable_personal_task(const Task* task) {
    return task != nullptr && (task->task_type == &type::EatTask || task->task_type == &type::SleepTask);
}

}  // namespace tamrik
