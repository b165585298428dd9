// Stand-ins for the task, stockpile and craft-order senders until their
// modules define them: each sends nothing.
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

// Defined only in this file, so only the instantiations below exist; calling them for an unlisted
// task class fails to link.
template <typename TaskClass>
void send_replication_init_task_with_children(TaskClass*) {}
template <typename TaskClass>
void send_replication_update_task(TaskClass*) {}
// Emits one definition of each template for the given class.
#define TAMRIK_PENDING_TASK_SENDERS(Class)                                 \
    template void send_replication_init_task_with_children<Class>(Class*); \
    template void send_replication_update_task<Class>(Class*);
TAMRIK_PENDING_TASK_SENDERS(BuildTask)
TAMRIK_PENDING_TASK_SENDERS(BuildsiteHaulTask)
TAMRIK_PENDING_TASK_SENDERS(CraftHaulTask)
TAMRIK_PENDING_TASK_SENDERS(CraftTask)
TAMRIK_PENDING_TASK_SENDERS(ExchangeDepositTask)
TAMRIK_PENDING_TASK_SENDERS(ExchangeWithdrawTask)
TAMRIK_PENDING_TASK_SENDERS(GatherTask)
TAMRIK_PENDING_TASK_SENDERS(HuntTask)
TAMRIK_PENDING_TASK_SENDERS(ReapTask)
TAMRIK_PENDING_TASK_SENDERS(SowTask)
TAMRIK_PENDING_TASK_SENDERS(StockpileHaulTask)
TAMRIK_PENDING_TASK_SENDERS(WalkTask)
TAMRIK_PENDING_TASK_SENDERS(WoodCutTask)
TAMRIK_PENDING_TASK_SENDERS(MineOreTask)
TAMRIK_PENDING_TASK_SENDERS(EatTask)
TAMRIK_PENDING_TASK_SENDERS(SleepTask)
#undef TAMRIK_PENDING_TASK_SENDERS

void send_replication_destroy_task(entity_id, Type, task_id) {}

// Returns false, so a caller that counts successful sends counts none.
bool send_replication_init_stockpile(const Stockpile&, ENetPeer*) { return false; }
void send_replication_update_stockpile(const Stockpile*) {}
void send_replication_init_craftorder(block_id, world_tile, const CraftOrder&) {}
void send_replication_update_craftorder(block_id, world_tile, const CraftOrder&) {}
void send_replication_destroy_craftorder(block_id, world_tile, craftorder_id) {}

}  // namespace tamrik
