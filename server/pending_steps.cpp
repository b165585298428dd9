#include "server/pending_steps.h"

#include "engine/lifetime.h"

namespace tamrik::pending_step {


void process_pending_starter_states() {}
void flush_pending_starting_bundle_markers() {}

void clear_pending_starting_bundle_markers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 3, clear_pending_starting_bundle_markers);

}  // namespace tamrik::pending_step
