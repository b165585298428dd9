// The exchange caches of the main DbState (exchange_cache_records.h): their
// operations and the start-up load that fills them.
//
// While `exchange_caches_loaded` is set, the order and transaction writers
// (order_records.h, transaction_records.h) put what they queue or execute
// into the caches and the per-exchange readers answer from them without a
// statement. A cache follows what was sent, not what committed. It never
// holds two entries of one id: a second put replaces the first in place.
// Finding an entry by id costs one hash probe; a per-exchange read walks the
// cache once (start-up and chunk hydration only).
//
// Threads: main thread only (the owner of the main connection).
#pragma once

#include "server/database/postgres_backend.h"

namespace tamrik {

inline u64 exchange_cache_entry_id(const Cached_Bid_Order& entry) { return entry.order.id.value; }
inline u64 exchange_cache_entry_id(const Cached_Ask_Order& entry) { return entry.order.id.value; }
inline u64 exchange_cache_entry_id(const Cached_Transaction& entry) { return entry.transaction.id.value; }

// Appends the entry, or replaces the entry with its id in place.
template <typename Entry>
void exchange_cache_put(DbExchangeCache<Entry>& cache, const Entry& entry) {
    const u64 id = exchange_cache_entry_id(entry);
    auto [at, fresh] = cache.by_id.try_emplace(id, cache.entries.size());
    if (fresh) {
        cache.entries.push_back(entry);
    } else {
        cache.entries[at->second] = entry;
    }
}

// The entry with the id, or null; valid until the cache next changes.
template <typename Entry>
Entry* exchange_cache_find(DbExchangeCache<Entry>& cache, u64 id) {
    auto found = cache.by_id.find(id);
    return found == cache.by_id.end() ? nullptr : &cache.entries[found->second];
}

// Removes the entry with the id (the last entry takes its place); false when
// there is none.
template <typename Entry>
bool exchange_cache_remove(DbExchangeCache<Entry>& cache, u64 id) {
    auto found = cache.by_id.find(id);
    if (found == cache.by_id.end()) return false;
    const std::size_t at = found->second;
    cache.by_id.erase(found);
    if (at + 1 != cache.entries.size()) {
        cache.entries[at] = std::move(cache.entries.back());
        cache.by_id[exchange_cache_entry_id(cache.entries[at])] = at;
    }
    cache.entries.pop_back();
    return true;
}

// Replaces the whole content with the entries, in their order.
template <typename Entry>
void exchange_cache_assign(DbExchangeCache<Entry>& cache, const std::vector<Entry>& entries) {
    cache.entries.clear();
    cache.by_id.clear();
    for (const Entry& entry : entries) exchange_cache_put(cache, entry);
}

template <typename Entry>
s64 exchange_cache_size(const DbExchangeCache<Entry>& cache) {
    return static_cast<s64>(cache.entries.size());
}

// A synchronous read of an exchange table (op "read", binary results): the
// start line with the parameter text, the statement with the exchange id as
// its one int8 parameter (no parameter for null), and the check against
// PGRES_TUPLES_OK, whose failure is logged there. The caller logs the finish
// line from `start`. Without a connection it fails at once, logging nothing.
struct DbExchangeQuery {
    DbOutcome outcome;
    PgResult result;
    f64 start = 0.0;
};
DbExchangeQuery db_exchange_query(DbState& db, std::string_view table, const char* sql, const block_id* exchange,
                                  std::string_view params_text);

// The start-up load (connection not in pipeline mode): the entity, block,
// item and task registries are seeded, in this order (the first failure is
// returned); then the bid orders, ask orders and transactions are read, each
// replacing its cache (a failed read is returned and leaves that cache and
// the ones after it empty); then exchange_caches_loaded is set and the line
// "startup.cache loaded entity_types=% block_types=% item_types=% task_types=%
// bid_orders=% ask_orders=% transactions=%" logged (verbose, Database).
DbOutcome db_load_startup_caches(DbState& db);

}  // namespace tamrik
