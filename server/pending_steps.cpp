#include "server/pending_steps.h"

#include "engine/lifetime.h"

namespace tamrik::pending_step {


void process_pending_starter_states() {}
void retry_pending_server_destroys() {}
void send_replication_update() {}
void flush_pending_starting_bundle_markers() {}

// The consumers refer to everything else of the world.
void reset_server_world_change_consumers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_FIRST + 1, reset_server_world_change_consumers);
void clear_pending_starting_bundle_markers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 3, clear_pending_starting_bundle_markers);

}  // namespace tamrik::pending_step
