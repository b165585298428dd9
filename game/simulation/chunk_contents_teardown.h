// What a torn-down chunk's blocks hold beyond the world map: each
// workshop's orders, recipe and stacks, and each exchange's market and
// assets (with whatever the server keeps for the exchange). The server
// installs `deinit_authoritative_chunk_contents`, with its own clean-ups of
// the chunk, as the tilemap's chunk teardown hook; the blocks themselves
// stay stored until the world map removes them.
//
// Threads: main thread, while no group steps (unload, world reset, shutdown).
#pragma once

namespace tamrik {

struct Chunk;

// How a chunk's exchanges are released: `deinit_chunk_exchanges` unless the
// server puts its teardown (adapter state first) here.
using ChunkExchangeTeardown = void (*)(Chunk* chunk);
ChunkExchangeTeardown& chunk_exchange_teardown();

// Workshops first, then exchanges. Null is ignored.
void deinit_authoritative_chunk_contents(Chunk* chunk);

}  // namespace tamrik
