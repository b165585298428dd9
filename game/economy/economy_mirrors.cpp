// The economy's mirrors of the market (holdings, quotes, trade records) and
// the indices kept beside them.

#include <algorithm>

#include "game/economy/economy.h"
#include "game/economy/economy_internal.h"

namespace tamrik {

namespace {

// ---- holdings ----

EconomyHeldType& held_type(EconomyRuntime& runtime, Type item) {
    // Finds or appends the entry for the type. Entries are never removed. The returned reference
    // is only valid until the next push_back, so callers use it at once.
    std::vector<EconomyHeldType>& types = runtime.index.held_types;
    auto found = std::find_if(types.begin(), types.end(), [&](const EconomyHeldType& t) { return t.item_type == item; });
    if (found != types.end()) return *found;
    types.push_back(EconomyHeldType{item, 0, 0});
    return types.back();
}

// Only holdings with an owner count anywhere; stored holdings always have a
// count of at least 1 and no DESTROYED flag.
void index_holding(EconomyRuntime& runtime, const EconomyHolding& holding) {
    // Ownerless holdings are stored in runtime.holdings but enter no index, so neither world
    // wealth nor player wealth sees them.
    if (holding.owner_id.value == 0) return;
    runtime.index.holdings_by_owner[holding.owner_id].insert(holding.id.value);
    EconomyHeldType& type = held_type(runtime, holding.item_type);
    type.count += holding.count;
    type.holdings += 1;
}

// Must be given the same values that were indexed, so the totals subtract exactly what was added.
void unindex_holding(EconomyRuntime& runtime, const EconomyHolding& holding) {
    if (holding.owner_id.value == 0) return;
    auto owner = runtime.index.holdings_by_owner.find(holding.owner_id);
    if (owner != runtime.index.holdings_by_owner.end()) {
        owner->second.erase(holding.id.value);
        if (owner->second.empty()) runtime.index.holdings_by_owner.erase(owner);
    }
    EconomyHeldType& type = held_type(runtime, holding.item_type);
    type.count -= holding.count;
    type.holdings -= 1;
}

// On a replace, the old values are unindexed before being overwritten, then the new values are
// indexed. Example: a stack going from 5 to 3 units moves its type's count by −5 then +3, and an
// owner change moves it between owner sets.
void store_holding(const EconomyHolding& holding) {
    EconomyRuntime& runtime = economy_runtime();
    auto [entry, fresh] = runtime.holdings.try_emplace(holding.id.value, holding);
    if (!fresh) {
        unindex_holding(runtime, entry->second);
        entry->second = holding;
    }
    index_holding(runtime, entry->second);
}

// The same unit and DESTROYED rule, without the owner check, so ownerless stacks may still be
// stored.
bool holding_counts(s64 count, ITEM_STATE state) { return count >= 1 && !has_flag(state, ITEM_STATE::DESTROYED); }

// ---- quotes ----

void index_quote(EconomyRuntime& runtime, u64 sequence, const EconomyQuote& quote) {
    const s32 item = economy_item_index(quote.item_type);
    if (item < 0 || quote.volume < 1) return;
    EconomyQuoteLevel& level = economy_quote_side(runtime, item, quote.is_bid)[quote.price];
    level.owners_by_sequence.emplace(sequence, quote.owner_id);
    level.depth += quote.volume;
}

// Erases the level when its last quote leaves, so best-price lookups never land on an empty level.
void unindex_quote(EconomyRuntime& runtime, u64 sequence, const EconomyQuote& quote) {
    const s32 item = economy_item_index(quote.item_type);
    if (item < 0 || quote.volume < 1) return;
    std::map<s64, EconomyQuoteLevel>& side = economy_quote_side(runtime, item, quote.is_bid);
    auto level = side.find(quote.price);
    if (level == side.end()) return;
    level->second.owners_by_sequence.erase(sequence);
    level->second.depth -= quote.volume;
    if (level->second.owners_by_sequence.empty()) side.erase(level);
}

// ---- trade records ----

void index_fill(EconomyRuntime& runtime, const EconomyTradeRecord& record) {
    // Files the fill under (item index, day). A timestamp that cannot be turned into a day lands
    // in day 0.
    const s32 item = economy_item_index(record.transaction.item_type);
    if (item < 0) return;
    const s64 day = economy_day_from_created(record.transaction.game_created);
    runtime.index.fills_by_item_day[economy_item_day_key(item, day)].push_back(record.transaction.id.value);
}

// Swap-and-pop removal: the order of ids within a bucket is not kept.
void unindex_fill(EconomyRuntime& runtime, const EconomyTradeRecord& record) {
    const s32 item = economy_item_index(record.transaction.item_type);
    if (item < 0) return;
    const s64 day = economy_day_from_created(record.transaction.game_created);
    auto bucket = runtime.index.fills_by_item_day.find(economy_item_day_key(item, day));
    if (bucket == runtime.index.fills_by_item_day.end()) return;
    std::vector<u64>& ids = bucket->second;
    auto found = std::find(ids.begin(), ids.end(), record.transaction.id.value);
    if (found != ids.end()) {
        *found = ids.back();
        ids.pop_back();
    }
    if (ids.empty()) runtime.index.fills_by_item_day.erase(bucket);
}

}  // namespace

// Mixes the two id hashes and adds a constant only on the bid side, so the same order id on both
// sides hashes differently.
std::size_t EconomyQuoteKeyHash::operator()(const EconomyQuoteKey& key) const noexcept {
    const std::size_t a = std::hash<u64>{}(key.exchange_id.value);
    const std::size_t b = std::hash<u64>{}(key.order_id);
    return (a * 0x9E3779B97F4A7C15ull) ^ (b + (key.is_bid ? 0x632BE59BD9B4E019ull : 0));
}

// Null stacks and id 0 are ignored. A used-up or destroyed stack is removed from the mirror
// instead of stored.
void economy_project_holding(const ItemStack* stack) {
    if (stack == nullptr || stack->id.value == 0) return;
    if (!holding_counts(stack->count, stack->state)) {
        economy_remove_holding(stack->id);
        return;
    }
    store_holding(EconomyHolding{stack->id, stack->owner_id, stack->item_type, stack->count, stack->state});
}

// Unknown ids are ignored, so repeated removals do nothing.
void economy_remove_holding(item_id id) {
    if (id.value == 0) return;
    EconomyRuntime& runtime = economy_runtime();
    auto found = runtime.holdings.find(id.value);
    if (found == runtime.holdings.end()) return;
    unindex_holding(runtime, found->second);
    runtime.holdings.erase(found);
}

void economy_seed_holding(const EconomyHolding& holding) {
    // Unlike economy_project_holding, an invalid seed is skipped and any existing holding with
    // that id is left alone.
    if (holding.id.value == 0 || !holding_counts(holding.count, holding.state)) return;
    store_holding(holding);
}

// The key is (exchange, order, side). A new quote takes the next sequence number and keeps it
// through every later update, so its time priority within a level survives partial fills and
// moves.
void economy_project_quote(const EconomyQuote& quote) {
    if (quote.order_id == 0 || quote.item_type == nullptr || quote.item_type == &type::Empty) return;
    EconomyRuntime& runtime = economy_runtime();
    const EconomyQuoteKey key{quote.exchange_id, quote.order_id, quote.is_bid};
    auto [entry, fresh] = runtime.quotes.try_emplace(key, EconomyQuoteEntry{runtime.index.next_quote_sequence, quote});
    if (fresh) {
        runtime.index.next_quote_sequence += 1;
        index_quote(runtime, entry->second.sequence, quote);
        return;
    }
    EconomyQuote& stored = entry->second.quote;
    const s32 item = economy_item_index(quote.item_type);
    // Fast path: same item, price and owner with both volumes positive. Example: stored volume 10,
    // new volume 7 → level depth −3.
    if (item >= 0 && stored.item_type == quote.item_type && stored.price == quote.price &&
        stored.owner_id == quote.owner_id && stored.volume >= 1 && quote.volume >= 1) {
        // A partial fill: the quote stays at its level, only the depth moves.
        economy_quote_side(runtime, item, quote.is_bid).at(quote.price).depth += quote.volume - stored.volume;
        stored = quote;
        return;
    }
    // Anything else is a full move out of the old level and into the new one, keeping the original
    // sequence number.
    unindex_quote(runtime, entry->second.sequence, stored);
    stored = quote;
    index_quote(runtime, entry->second.sequence, quote);
}

void economy_remove_quote(block_id exchange_id, u64 order_id, bool is_bid) {
    EconomyRuntime& runtime = economy_runtime();
    auto found = runtime.quotes.find(EconomyQuoteKey{exchange_id, order_id, is_bid});
    if (found == runtime.quotes.end()) return;
    unindex_quote(runtime, found->second.sequence, found->second.quote);
    runtime.quotes.erase(found);
}

// Returns copies of the quotes, ordered by when each key was first projected.
std::vector<EconomyQuote> economy_quotes_in_order() {
    std::vector<const EconomyQuoteEntry*> entries;
    for (const auto& [key, entry] : economy_runtime().quotes) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const EconomyQuoteEntry* a, const EconomyQuoteEntry* b) { return a->sequence < b->sequence; });
    std::vector<EconomyQuote> quotes;
    quotes.reserve(entries.size());
    for (const EconomyQuoteEntry* entry : entries) quotes.push_back(entry->quote);
    return quotes;
}

// Re-projecting an id unindexes the old record first, so a changed item or timestamp moves the
// fill to its new bucket.
void economy_project_transaction(block_id exchange_id, const Transaction& transaction) {
    if (transaction.id.value == 0) return;
    EconomyRuntime& runtime = economy_runtime();
    auto [entry, fresh] =
        runtime.trade_records.try_emplace(transaction.id.value, EconomyTradeRecord{exchange_id, transaction});
    if (!fresh) {
        unindex_fill(runtime, entry->second);
        entry->second = EconomyTradeRecord{exchange_id, transaction};
    }
    index_fill(runtime, entry->second);
}

}  // namespace tamrik
