// Who watches which exchange: the process-wide table from an exchange's block
// id to the players subscribed to it, who receive its order and transaction
// messages (server/adapters/economy/exchange_projections.h).
//
// Invariants: a list holds no player twice and never player 0; its order is
// not kept (a removal moves the last player into the freed place); there is
// no limit on its length, and a player may watch several exchanges; an entry
// exists only while its list is not empty.
//
// Also the release and reset of everything the server keeps per exchange
// outside the market: the subscriptions and the order and transaction
// persistence states (persistence_state.h).
//
// Ownership: the table holds its entries by value; a pointer handed out stays
// valid until that entry is removed or the table is reset. Threads: main
// thread only (RPC handlers, logout, projections).
#pragma once

#include <vector>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct ExchangeSubscriptionState {
    block_id exchange_id{};
    std::vector<player_id> players;
};

// The entry of the exchange; with create, a missing one is made for an id
// that is not 0. Null otherwise.
ExchangeSubscriptionState* server_exchange_subscription_state(block_id exchange, bool create);
// The exchange's list, or null when nobody watches it; never creates.
const std::vector<player_id>* server_exchange_subscribers(block_id exchange);
// Adds the player; true when the list grew. False for either id 0.
bool server_subscribe_to_exchange(block_id exchange, player_id player);
// Removes the player; true when the list shrank. An emptied entry goes.
bool server_unsubscribe_from_exchange(block_id exchange, player_id player);
// Removes the player from every list (logout); emptied entries go.
void server_remove_exchange_subscriptions_for_player(player_id player);
s64 server_exchange_subscription_count();

// The exchange's block is going: its subscriptions and every order and
// transaction persistence state of it are dropped.
void release_server_exchange_adapter_state(block_id exchange);
// Empties the subscriptions and the exchange persistence states
// (connections' lifetime).
void reset_server_exchange_adapter_state();

}  // namespace tamrik
