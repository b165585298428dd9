// Day prices: VWAP of the day's fills, book midpoint, carried and base
// prices, and the store of final prices.

#include <algorithm>
#include <cmath>

#include "engine/assert.h"
#include "game/economy/economy.h"
#include "game/economy/economy_internal.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// Signed 128-bit sums of the day's counted fills of one item.
struct FillSums {
    // Σ price × volume and Σ volume over the counted fills.
    s128 price_volume = 0;
    s128 volume = 0;
    // Each sum stayed within 128 bits.
    bool price_volume_fits = true;
    bool volume_fits = true;
};

// Sums the fills in the (item, day) bucket, checking each again: same type, stamped at or after
// the epoch, and really on this day (day 0 also collects unreadable timestamps). Self-trades and
// non-positive prices or volumes are skipped. Example: fills (10, 3) and (12, 1) → price_volume
// 42, volume 4.
FillSums day_fill_sums(const EconomyRuntime& runtime, s32 item, Type item_type, s64 game_day) {
    FillSums sums;
    auto bucket = runtime.index.fills_by_item_day.find(economy_item_day_key(item, game_day));
    if (bucket == runtime.index.fills_by_item_day.end()) return sums;
    for (const u64 id : bucket->second) {
        const Transaction& fill = runtime.trade_records.at(id).transaction;
        if (fill.item_type != item_type) continue;
        // Written as !(>=) so that a NaN stamp is also rejected.
        if (!(fill.game_created >= runtime.accounting_epoch)) continue;
        if (economy_day_from_created(fill.game_created) != game_day) continue;
        if (fill.buyer_id == fill.seller_id) continue;
        if (fill.price < 1 || fill.volume < 1) continue;
        s128 product = 0;
        sums.price_volume_fits = sums.price_volume_fits && economy_mul128(fill.price, fill.volume, &product) &&
                                 economy_add128(&sums.price_volume, product);
        sums.volume_fits = sums.volume_fits && economy_add128(&sums.volume, fill.volume);
    }
    return sums;
}

}  // namespace

std::string_view price_source_name(ECONOMIC_PRICE_SOURCE source) {
    switch (source) {
        case ECONOMIC_PRICE_SOURCE::BASE: return "base";
        case ECONOMIC_PRICE_SOURCE::CARRIED: return "carried";
        case ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT: return "midpoint";
        case ECONOMIC_PRICE_SOURCE::MARKET_VWAP: return "VWAP";
    }
    // Reached only for a value outside the listed enumerators.
    return "unknown";
}

std::string_view price_confidence_name(ECONOMIC_CONFIDENCE confidence) {
    return confidence == ECONOMIC_CONFIDENCE::QUALIFIED ? "qualified" : "low";
}

std::string_view price_status_name(ECONOMIC_PRICE_STATUS status) {
    return status == ECONOMIC_PRICE_STATUS::FINAL ? "final" : "provisional";
}

// Negative and NaN stamps give 0, and so do days at or past ECONOMY_LAST_COUNTED_DAY, so the day
// always fits the 56 key bits.
s64 economy_day_from_created(f64 game_created) {
    if (!(game_created >= 0.0)) return 0;
    if (!(std::floor(game_created / WORLD_CLOCK_SECONDS_PER_DAY) < ECONOMY_LAST_COUNTED_DAY)) return 0;
    return world_clock_day_number(game_created);
}

// Fits s64 exactly when the high word is the sign extension of the low word's top bit. Example: −1
// → high all ones, low negative → ok; 2^63 → high 0 but low negative → fails.
EconomyNarrowed economy_int128_to_s64(s128 value) {
    const u64 low = static_cast<u64>(value);
    const u64 high = static_cast<u64>(value >> 64);
    const bool low_negative = static_cast<s64>(low) < 0;
    if ((high == 0 && !low_negative) || (high == ~u64{0} && low_negative)) return {static_cast<s64>(low), true};
    return {};
}

const EconomyItemConfig* economy_find_item_config(Type item) {
    const std::vector<EconomyItemConfig>& configs = economy_runtime().configs;
    auto found = std::find_if(configs.begin(), configs.end(), [&](const EconomyItemConfig& c) { return c.item_type == item; });
    return found == configs.end() ? nullptr : &*found;
}

const EconomyItemConfig* economy_frozen_item_config(Type item) {
    const std::vector<EconomyItemConfig>& frozen = economy_runtime().frozen_configs;
    auto found = std::find_if(frozen.begin(), frozen.end(), [&](const EconomyItemConfig& c) { return c.item_type == item; });
    // Falls back to the live config when there is no frozen entry.
    return found == frozen.end() ? economy_find_item_config(item) : &*found;
}

const EconomicItemPrice* economy_find_price(std::span<const EconomicItemPrice> prices, Type item) {
    auto found = std::find_if(prices.begin(), prices.end(), [&](const EconomicItemPrice& p) { return p.item_type == item; });
    return found == prices.end() ? nullptr : &*found;
}

// lower_bound finds the first stored day ≥ game_day, and the one before it is the latest strictly
// earlier day. Example: stored days 3, 5, 8 and game_day 8 → day 5. The pointer is invalidated by
// the next push to final_prices.
const EconomicItemPrice* economy_find_previous_final_price(Type item, s64 game_day) {
    const EconomyRuntime& runtime = economy_runtime();
    auto by_item = runtime.index.final_price_by_item_day.find(item);
    if (by_item == runtime.index.final_price_by_item_day.end()) return nullptr;
    auto later = by_item->second.lower_bound(game_day);
    if (later == by_item->second.begin()) return nullptr;
    return &runtime.final_prices[std::prev(later)->second];
}

// Best bid is the highest bid key and best ask the lowest ask key. The book is rejected when one
// owner leads both sides, when it is crossed, or when either best level is thinner than the
// minimum depth. A locked book (ask == bid) is accepted.
EconomyMidpoint economy_book_midpoint(Type item, s64 minimum_quote_depth) {
    const s32 index = economy_item_index(item);
    if (index < 0) return {};
    EconomyRuntime& runtime = economy_runtime();
    const std::map<s64, EconomyQuoteLevel>& bids = economy_quote_side(runtime, index, true);
    const std::map<s64, EconomyQuoteLevel>& asks = economy_quote_side(runtime, index, false);
    if (bids.empty() || asks.empty()) return {};
    const auto& [bid_price, bid_level] = *bids.rbegin();
    const auto& [ask_price, ask_level] = *asks.begin();
    // The earliest quote at each best price stands for its side.
    if (bid_level.owners_by_sequence.begin()->second == ask_level.owners_by_sequence.begin()->second) return {};
    if (ask_price < bid_price) return {};
    if (bid_level.depth < minimum_quote_depth || ask_level.depth < minimum_quote_depth) return {};
    // Widened so ask − bid cannot overflow. Rounds toward the bid: bid 10, ask 13 → 10 + 3/2 = 11.
    const s128 midpoint = static_cast<s128>(bid_price) + (static_cast<s128>(ask_price) - bid_price) / 2;
    const EconomyNarrowed price = economy_int128_to_s64(midpoint);
    const EconomyNarrowed depth = economy_int128_to_s64(std::min(bid_level.depth, ask_level.depth));
    if (!price.ok || !depth.ok) return {};
    return {price.value, depth.value, true};
}

// Chooses the first source that works, in this order: VWAP of the day's fills (the only QUALIFIED
// source), book midpoint, the last earlier final price, the base price. An unknown item keeps the
// default price with source BASE. A non-tradeable item gets its base price.
EconomicItemPrice economy_calculate_item_price(Type item, s64 game_day, ECONOMIC_PRICE_STATUS status) {
    EconomicItemPrice result;
    result.item_type = item;
    result.source = ECONOMIC_PRICE_SOURCE::BASE;
    result.confidence = ECONOMIC_CONFIDENCE::LOW;
    result.game_day = game_day;
    result.status = status;
    const EconomyItemConfig* config = economy_find_item_config(item);
    if (config == nullptr) return result;
    result.price = config->base_price;
    if (!economy_item_tradeable(item)) return result;

    const EconomyRuntime& runtime = economy_runtime();
    const FillSums sums = day_fill_sums(runtime, economy_item_index(item), item, game_day);
    const EconomyNarrowed volume = sums.volume_fits ? economy_int128_to_s64(sums.volume) : EconomyNarrowed{};
    // Recorded even when it is below the daily minimum, so callers can see the volume.
    if (volume.ok) result.eligible_volume = volume.value;
    if (volume.ok && volume.value >= config->minimum_daily_volume && volume.value > 0 && sums.price_volume_fits) {
        // Truncating division of positive terms: half up.
        const EconomyNarrowed vwap = economy_int128_to_s64((sums.price_volume + sums.volume / 2) / sums.volume);
        // A VWAP below 1 falls through to the midpoint.
        if (vwap.ok && vwap.value >= 1) {
            result.price = vwap.value;
            result.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
            result.confidence = ECONOMIC_CONFIDENCE::QUALIFIED;
            return result;
        }
    }
    const EconomyMidpoint midpoint = economy_book_midpoint(item, config->minimum_quote_depth);
    if (midpoint.ok) {
        result.price = midpoint.price;
        result.quote_depth = midpoint.depth;
        result.source = ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT;
        return result;
    }
    if (const EconomicItemPrice* carried = economy_find_previous_final_price(item, game_day)) {
        result.price = carried->price;
        result.source = ECONOMIC_PRICE_SOURCE::CARRIED;
        return result;
    }
    return result;
}

void economy_build_prices(s64 game_day, ECONOMIC_PRICE_STATUS status, std::vector<EconomicItemPrice>* out) {
    if (out == nullptr) return;
    // Appends to out without clearing it.
    for (const Type item : economy_item_types()) out->push_back(economy_calculate_item_price(item, game_day, status));
}

// Final prices with no market lookup: the last earlier final price if there is one, otherwise the
// base price. Items without a config are skipped.
void economy_build_carried_prices(s64 game_day, std::vector<EconomicItemPrice>* out) {
    if (out == nullptr) return;
    for (const Type item : economy_item_types()) {
        const EconomyItemConfig* config = economy_find_item_config(item);
        if (config == nullptr) continue;
        EconomicItemPrice price;
        price.item_type = item;
        price.price = config->base_price;
        price.source = ECONOMIC_PRICE_SOURCE::BASE;
        price.confidence = ECONOMIC_CONFIDENCE::LOW;
        price.game_day = game_day;
        price.status = ECONOMIC_PRICE_STATUS::FINAL;
        if (const EconomicItemPrice* previous = economy_find_previous_final_price(item, game_day)) {
            price.price = previous->price;
            price.source = ECONOMIC_PRICE_SOURCE::CARRIED;
        }
        out->push_back(price);
    }
}

// The first write for an item and day wins. A second write must match its price and source, or the
// assert fires. The position is recorded both per item/day and per day.
void economy_store_final_price(const EconomicItemPrice& price) {
    EconomyRuntime& runtime = economy_runtime();
    std::map<s64, std::size_t>& by_day = runtime.index.final_price_by_item_day[price.item_type];
    if (auto stored = by_day.find(price.game_day); stored != by_day.end()) {
        const EconomicItemPrice& old = runtime.final_prices[stored->second];
        tamrik_assert(old.price == price.price && old.source == price.source,
                      "attempted to mutate final economic price day=% item=% old=% new=%", price.game_day,
                      price.item_type, old.price, price.price);
        return;
    }
    const std::size_t position = runtime.final_prices.size();
    runtime.final_prices.push_back(price);
    by_day.emplace(price.game_day, position);
    runtime.index.final_prices_by_day[price.game_day].push_back(position);
}

}  // namespace tamrik
