/*
 * Keeps the process-wide map from player id to ENet peer, built on first use. Binding replaces an
 * earlier peer. Unbinding can require that the peer still match. Lookups give null for id 0 or an
 * unbound id. The map is emptied first among the connections lifetime resets.
 */
#include "server/adapters/player_sessions.h"

#include "engine/lifetime.h"

#include <unordered_map>

namespace tamrik {

namespace {

std::unordered_map<player_id, ENetPeer*>& sessions() {
    static std::unordered_map<player_id, ENetPeer*> table;
    return table;
}

}  // namespace

bool bind_server_player_session(player_id id, ENetPeer* peer) {
    if (id.value == 0 || peer == nullptr) return false;
    sessions()[id] = peer;
    return true;
}

bool unbind_server_player_session(player_id id, ENetPeer* peer) {
    auto& table = sessions();
    const auto found = table.find(id);
    if (found == table.end()) return false;
    // A given peer must match, so unbinding an old connection cannot remove a newer binding of the
    // same player. A null peer removes whatever is bound.
    if (peer != nullptr && found->second != peer) return false;
    table.erase(found);
    return true;
}

ENetPeer* server_player_session_peer(player_id id) {
    // Id 0 is never bound, so it returns null without a lookup.
    if (id.value == 0) return nullptr;
    const auto& table = sessions();
    const auto found = table.find(id);
    return found == table.end() ? nullptr : found->second;
}

ENetPeer* server_player_session_peer(const Player* player) {
    return player == nullptr ? nullptr : server_player_session_peer(player->id);
}

s64 server_player_session_count() { return static_cast<s64>(sessions().size()); }

void reset_server_player_sessions() { sessions().clear(); }
// Ordered first among the connections lifetime resets.
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_FIRST, reset_server_player_sessions);

}  // namespace tamrik
