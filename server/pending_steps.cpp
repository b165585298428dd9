#include "server/pending_steps.h"

#include "engine/lifetime.h"

namespace tamrik::pending_step {


void retry_pending_server_destroys() {}
void send_replication_update() {}

// The consumers refer to everything else of the world.
void reset_server_world_change_consumers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST + 1, reset_server_world_change_consumers);

}  // namespace tamrik::pending_step
