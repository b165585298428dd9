#include "server/pending_steps.h"

#include "engine/lifetime.h"

namespace tamrik::pending_step {


void flush_pending_chunk_snapshots() {}
void flush_pending_init_acks() {}
void process_pending_starter_states() {}
void flush_pending_starting_bundle_markers() {}

void clear_pending_chunk_snapshots_and_acks() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 2, clear_pending_chunk_snapshots_and_acks);
void clear_pending_starting_bundle_markers() {}
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 3, clear_pending_starting_bundle_markers);

}  // namespace tamrik::pending_step
