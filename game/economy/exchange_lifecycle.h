// The life of an exchange block: its placement, the rollback of a placement,
// the teardown of its market and assets with its chunk, and the final
// removal of an order once its removal has been projected and persisted.
//
// An exchange that holds anything (an order, live or removed, a transaction
// or an asset slot) is populated. A populated exchange is never destroyed:
// rolling its placement back, or destroying it, stops the process ("cannot
// rollback populated Exchange id=%", "cannot destroy populated Exchange
// id=%"), so no stored order, fill or asset row is left without its block.
// It is torn down only with its chunk.
//
// Threads: main thread, while the chunk-group threads wait at their barrier.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"
#include "game/world/block_placement.h"

namespace tamrik {

struct Chunk;

// An Exchange owned by the player at the tile (a new block id); the block
// spawn's result.
BlockSpawnResult spawn_exchange(player_id owner, world_tile tile);

// True when the exchange holds nothing: no order in either table (removed
// ones count), no item slot, and no level or transaction in any book. False
// for a missing exchange.
bool exchange_authoritative_runtime_is_empty(Exchange* exchange);

// The rollback of a placement: the exchange with the id in the chunk holding
// the tile (also when flagged destroyed) is torn down and removed from the
// world. False when there is none; a populated one stops the process.
bool remove_exchange_from_world(world_tile tile, block_id id);

// The live exchange with the id in the chunk holding the tile, looked up only
// when that chunk is READY: a request names any tile, and a chunk still being
// generated belongs to its worker thread. Null otherwise.
Exchange* get_exchange_in_ready_chunk(world_tile tile, block_id id);

// Stops the process when the exchange is populated; call before destroying
// an exchange block.
void assert_exchange_may_be_destroyed(Exchange* exchange);

// Frees the market (deinit_exchange_market), then takes every asset stack
// out of its holder and pool, the last slot first, and frees the slots.
// Nothing for a missing exchange.
void deinit_exchange_authoritative_runtime(Exchange* exchange);
// Frees every order and level and empties the tables and books.
void deinit_exchange_market(Exchange* exchange);
// deinit_exchange_authoritative_runtime for every exchange of the chunk.
void deinit_chunk_exchanges(Chunk* chunk);

// Deletes and frees a removed order from its table (BIDORDER: bid_orders,
// ASKORDER: ask_orders). False for a missing exchange, id 0, another order
// type, an order not in the table or one still live.
bool remove_projected_exchange_order(Exchange* exchange, ORDER_TYPE order_type, u64 order_id);

}  // namespace tamrik
