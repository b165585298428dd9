/*
 * Keeps, per chunk key, a list of players waiting for that chunk, in a file-local map of heap-held
 * lists that is emptied when the connections lifetime is reset.
 */
#include "server/adapters/chunk_waiters.h"

#include "engine/lifetime.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace tamrik {

namespace {

// Lists are held by pointer so that a returned list survives rehashing.
std::unordered_map<chunk_key, std::unique_ptr<ChunkWaiterList>> chunk_waiters;

}  // namespace

void server_add_chunk_waiter(chunk_key key, player_id player) {
    // Player 0 is never listed, and returning before the lookup also keeps it from creating an
    // empty entry.
    if (player.value == 0) return;
    ChunkWaiterList* list = server_chunk_waiter_list(key, true);
    // A linear scan keeps each player once, so a repeated request leaves the list and its order
    // unchanged.
    if (std::find(list->begin(), list->end(), player) == list->end()) list->push_back(player);
}

ChunkWaiterList* server_chunk_waiter_list(chunk_key key, bool create) {
    auto found = chunk_waiters.find(key);
    if (found != chunk_waiters.end()) return found->second.get();
    if (!create) return nullptr;
    // Reached only when the key is absent, so emplace always inserts here.
    return chunk_waiters.emplace(key, std::make_unique<ChunkWaiterList>()).first->second.get();
}

s64 server_chunk_waiter_count(chunk_key key) {
    const ChunkWaiterList* list = server_chunk_waiter_list(key, false);
    return list == nullptr ? 0 : static_cast<s64>(list->size());
}

void server_clear_chunk_waiters(chunk_key key) { chunk_waiters.erase(key); }

void reset_server_chunk_waiters() { chunk_waiters.clear(); }
LIFETIME_RESET(Lifetime::CONNECTIONS, LIFETIME_ORDER_TABLES + 2, reset_server_chunk_waiters);

}  // namespace tamrik
