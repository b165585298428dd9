// The market services the exchange requests call, under their names, until
// the market runtime brings them: the exchange's subscriber list. Both do
// nothing.
//
// Threads: main thread only.
#pragma once

#include "game/object/object.h"

namespace tamrik::pending_market {

void server_subscribe_to_exchange(block_id exchange, player_id player);
void server_unsubscribe_from_exchange(block_id exchange, player_id player);

}  // namespace tamrik::pending_market
