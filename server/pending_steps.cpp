#include "server/pending_steps.h"

#include "engine/lifetime.h"

namespace tamrik::pending_step {


void flush_pending_chunk_snapshots() {}
void flush_pending_init_acks() {}
void retry_pending_server_destroys() {}
void send_replication_update() {}

// The consumers refer to everything else of the world.
void reset_server_world_change_consumers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST + 1, reset_server_world_change_consumers);
void clear_pending_chunk_snapshots_and_acks() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 2, clear_pending_chunk_snapshots_and_acks);

}  // namespace tamrik::pending_step
