// The market's place in the server: installs the exchange flush into the
// frame flush (persistence_flush_hooks) and the teardown of a chunk's
// exchanges (chunk_exchange_teardown(), run by the chunk teardown of the
// command host), which releases each exchange's adapter state
// (subscriptions, order and fill persistence states) and then frees its
// market and its asset stacks.
//
// Threads: main thread; install at start-up before the frame loop.
#pragma once

namespace tamrik {

struct Chunk;

void install_exchange_adapters();
// The order and fill messages of the exchange projection (part of the
// installation above).
void install_exchange_replication_senders();
void server_exchange_chunk_teardown(Chunk* chunk);

}  // namespace tamrik
