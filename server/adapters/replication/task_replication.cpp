// Task messages: every one is broadcast to every logged-in player, whoever
// owns the task; a tree goes out children first (post-order).
#include <type_traits>

#include "game/player.h"
#include "game/task/tasks.h"
#include "generated/object_storage.h"
#include "generated/wire_records.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

// Calls visit(ConcreteTask*) with the task as its own class; nothing for a
// class outside the family.
template <typename Visit>
void visit_task_class(Task* task, Visit&& visit) {
    // The stored task_type, mapped through task_type_of, picks the concrete class; the static_cast
    // relies on that field matching the object's real class. Kinds outside the sixteen cases reach
    // default and are skipped without a call, so such a child never goes out.
    switch (task_type_of(task->task_type)) {
        case TASK_TYPE::BUILDTASK: return visit(static_cast<BuildTask*>(task));
        case TASK_TYPE::BUILDSITEHAULTASK: return visit(static_cast<BuildsiteHaulTask*>(task));
        case TASK_TYPE::CRAFTHAULTASK: return visit(static_cast<CraftHaulTask*>(task));
        case TASK_TYPE::CRAFTTASK: return visit(static_cast<CraftTask*>(task));
        case TASK_TYPE::EXCHANGEDEPOSITTASK: return visit(static_cast<ExchangeDepositTask*>(task));
        case TASK_TYPE::EXCHANGEWITHDRAWTASK: return visit(static_cast<ExchangeWithdrawTask*>(task));
        case TASK_TYPE::GATHERTASK: return visit(static_cast<GatherTask*>(task));
        case TASK_TYPE::HUNTTASK: return visit(static_cast<HuntTask*>(task));
        case TASK_TYPE::REAPTASK: return visit(static_cast<ReapTask*>(task));
        case TASK_TYPE::SOWTASK: return visit(static_cast<SowTask*>(task));
        case TASK_TYPE::STOCKPILEHAULTASK: return visit(static_cast<StockpileHaulTask*>(task));
        case TASK_TYPE::WALKTASK: return visit(static_cast<WalkTask*>(task));
        case TASK_TYPE::WOODCUTTASK: return visit(static_cast<WoodCutTask*>(task));
        case TASK_TYPE::MINEORETASK: return visit(static_cast<MineOreTask*>(task));
        case TASK_TYPE::EATTASK: return visit(static_cast<EatTask*>(task));
        case TASK_TYPE::SLEEPTASK: return visit(static_cast<SleepTask*>(task));
        default: return;
    }
}

// One task message: operation, OBJECT_TYPE TASK, the task's type as one byte, then the whole
// concrete record, broadcast to every logged-in player; the upsert and update differ only in the
// operation.
template <typename TaskClass>
void broadcast_task_record(REPLICATION_TYPE operation, TaskClass* task) {
    Packet packet{};
    packet_begin_replication(&packet, operation, OBJECT_TYPE::TASK);
    packet_write(&packet, static_cast<u8>(task_type_of(task->task_type)));
    packet_write(&packet, *task);
    packet_broadcast(&packet);
}

}  // namespace

// The children lists form a forest (no task lies below itself), so the
// recursion ends.
template <typename TaskClass>
void send_replication_init_task_with_children(TaskClass* task) {
    // Each child's subtree is sent before the task itself: for A with child B, and B with child C,
    // the order is C, B, A.
    for (const task_id child_id : task->children) {
        Task* child = get_task(child_id);
        // A child id that get_task does not resolve is skipped; the parent is still sent.
        if (child == nullptr) continue;
        // The generic lambda re-enters this template with the child's concrete class, one instance
        // per class.
        visit_task_class(child, [](auto* concrete) { send_replication_init_task_with_children(concrete); });
    }
    broadcast_task_record(REPLICATION_TYPE::UPSERT, task);
}

template <typename TaskClass>
void send_replication_update_task(TaskClass* task) {
    broadcast_task_record(REPLICATION_TYPE::UPDATE, task);
}

// Explicit instantiations of both templates for each of the sixteen classes that visit_task_class
// names, in the same order; the recursion above needs every one of them.
#define TAMRIK_TASK_SENDERS(Class)                                         \
    template void send_replication_init_task_with_children<Class>(Class*); \
    template void send_replication_update_task<Class>(Class*);
TAMRIK_TASK_SENDERS(BuildTask)
TAMRIK_TASK_SENDERS(BuildsiteHaulTask)
TAMRIK_TASK_SENDERS(CraftHaulTask)
TAMRIK_TASK_SENDERS(CraftTask)
TAMRIK_TASK_SENDERS(ExchangeDepositTask)
TAMRIK_TASK_SENDERS(ExchangeWithdrawTask)
TAMRIK_TASK_SENDERS(GatherTask)
TAMRIK_TASK_SENDERS(HuntTask)
TAMRIK_TASK_SENDERS(ReapTask)
TAMRIK_TASK_SENDERS(SowTask)
TAMRIK_TASK_SENDERS(StockpileHaulTask)
TAMRIK_TASK_SENDERS(WalkTask)
TAMRIK_TASK_SENDERS(WoodCutTask)
TAMRIK_TASK_SENDERS(MineOreTask)
TAMRIK_TASK_SENDERS(EatTask)
TAMRIK_TASK_SENDERS(SleepTask)
#undef TAMRIK_TASK_SENDERS

void send_replication_destroy_task(entity_id elf, Type task_type, task_id id) {
    // Built from plain values, not a task pointer, so it can be sent after the task is gone: type
    // byte, elf id, task id.
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
    packet_write(&packet, static_cast<u8>(task_type_of(task_type)));
    packet_write(&packet, elf.value);
    packet_write(&packet, id.value);
    packet_broadcast(&packet);
}

// Every stored task is sent with the tasks below it, whatever its state, so
// a task with ancestors goes out once more for each of them.
void send_init_tasks(Player* player) {
    // A null player or task manager, or an empty store, sends nothing.
    if (player == nullptr || player->task_manager == nullptr) return;
    TaskStorage& storage = player->task_manager->tasks;
    if (storage.count < 1) return;
    // The lambda takes whatever type for_each_task passes, and the template is instantiated for
    // it.
    for_each_task(storage, [](auto& task) { send_replication_init_task_with_children(&task); });
}

}  // namespace tamrik
