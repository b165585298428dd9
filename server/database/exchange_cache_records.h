// The exchange caches a DbState carries: every stored bid order, ask order
// and transaction with its exchange, loaded once at start-up and kept in step
// with what the server writes, so that an exchange hydrated later gets its
// rows back from memory (server/database/exchange_caches.h has the
// operations).
//
// Each cache keeps its entries in the order they were loaded and appended (a
// removal moves the last entry into the freed place) and holds at most one
// entry per id, found through `by_id`.
//
// Ownership: by value inside DbState. Threads: the owner of the DbState.
#pragma once

#include <unordered_map>
#include <vector>

#include "game/object/object.h"

namespace tamrik {

struct Cached_Bid_Order {
    block_id exchange_id{};
    BidOrder order{};
};

struct Cached_Ask_Order {
    block_id exchange_id{};
    AskOrder order{};
};

struct Cached_Transaction {
    block_id exchange_id{};
    Transaction transaction{};
};

template <typename Entry>
struct DbExchangeCache {
    std::vector<Entry> entries;
    // Id -> position in entries.
    std::unordered_map<u64, std::size_t> by_id;
};

}  // namespace tamrik
