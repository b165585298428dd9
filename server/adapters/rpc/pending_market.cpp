/*
 * Gives the exchange subscribe and unsubscribe calls bodies that do nothing.
 */
#include "server/adapters/rpc/pending_market.h"

namespace tamrik::pending_market {

void server_subscribe_to_exchange(block_id, player_id) {}
void server_unsubscribe_from_exchange(block_id, player_id) {}

}  // namespace tamrik::pending_market
