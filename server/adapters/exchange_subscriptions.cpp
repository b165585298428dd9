/*
 * Keeps, per exchange, the list of subscribed players in one process-wide map keyed by block id.
 * An entry is made on first subscribe and erased when its list empties, when its exchange is
 * released, or on reset. Lists built through subscribe hold no duplicates, and removal swaps in
 * the last player, so order is not kept. Release and reset also clear the exchange persistence
 * states.
 */
#include "server/adapters/exchange_subscriptions.h"

#include <algorithm>
#include <unordered_map>

#include "engine/lifetime.h"
#include "server/adapters/persistence/persistence_state.h"

namespace tamrik {

namespace {

std::unordered_map<block_id, ExchangeSubscriptionState>& subscriptions() {
    static std::unordered_map<block_id, ExchangeSubscriptionState> table;
    return table;
}

// Removes every occurrence, moving the last player into each freed place.
bool remove_player(std::vector<player_id>& players, player_id player) {
    bool removed = false;
    for (std::size_t i = 0; i < players.size();) {
        if (players[i] == player) {
            players[i] = players.back();
            players.pop_back();
            removed = true;
        } else {
            ++i;
        }
    }
    return removed;
}

}  // namespace

ExchangeSubscriptionState* server_exchange_subscription_state(block_id exchange, bool create) {
    auto& table = subscriptions();
    auto found = table.find(exchange);
    if (found != table.end()) return &found->second;
    // An existing entry is found before the zero check, but a zero block id never gets a new one.
    if (!create || exchange.value == 0) return nullptr;
    ExchangeSubscriptionState& state = table[exchange];
    state.exchange_id = exchange;
    return &state;
}

const std::vector<player_id>* server_exchange_subscribers(block_id exchange) {
    ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange, false);
    return state ? &state->players : nullptr;
}

bool server_subscribe_to_exchange(block_id exchange, player_id player) {
    if (exchange.value == 0 || player.value == 0) return false;
    ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange, true);
    // A duplicate subscribe changes nothing and returns false.
    if (std::find(state->players.begin(), state->players.end(), player) != state->players.end()) return false;
    state->players.push_back(player);
    return true;
}

bool server_unsubscribe_from_exchange(block_id exchange, player_id player) {
    ExchangeSubscriptionState* state = server_exchange_subscription_state(exchange, false);
    if (!state || player.value == 0) return false;
    const bool removed = remove_player(state->players, player);
    // The entry goes as soon as its list is empty, even when this player was not in it.
    if (state->players.empty()) subscriptions().erase(exchange);
    return removed;
}

void server_remove_exchange_subscriptions_for_player(player_id player) {
    if (player.value == 0) return;
    std::vector<block_id> emptied;
    for (auto& [exchange, state] : subscriptions()) {
        remove_player(state.players, player);
        if (state.players.empty()) emptied.push_back(exchange);
    }
    // Erased after the loop, because erasing inside the range-for would invalidate its iterator.
    for (block_id exchange : emptied) subscriptions().erase(exchange);
}

s64 server_exchange_subscription_count() { return static_cast<s64>(subscriptions().size()); }

// Drops the exchange's subscriptions and its persistence states together; a zero id does neither.
void release_server_exchange_adapter_state(block_id exchange) {
    if (exchange.value == 0) return;
    subscriptions().erase(exchange);
    release_exchange_persistence_states(exchange);
}

void reset_server_exchange_adapter_state() {
    subscriptions().clear();
    reset_exchange_persistence_states();
}
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 3, reset_server_exchange_adapter_state);

}  // namespace tamrik
