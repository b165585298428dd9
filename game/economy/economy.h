// The economy: one exact price per economy item type and game day, the
// production of each day, GDP and wealth, the closing of each game day and
// the economy snapshot a player asks for.
//
// One process-wide record, EconomyRuntime, holds everything:
// - the configuration (economy_config.h) and the frozen base prices;
// - mirrors of the market, fed from outside: item holdings (the world-change
//   consumer and the exchange projection), resting exchange orders as quotes
//   and exchange fills as trade records (the exchange projections), and the
//   database loader;
// - the accepted production events (recorded by producers into their chunk
//   group, game/changes/production_events.h, and taken over by the
//   world-change consumer through commit_server_economic_event);
// - the closed days: final prices, one record per day (GDP, world wealth),
//   and each player's closing wealth, each written once.
//
// Every frame economy_advance_day closes the days that have ended; a closed
// day is handed to the persistence port (EconomyPersistencePort, installed by
// the server), which writes it and retries until it lands.
//
// Prices: a tradeable item's day price is the volume-weighted average of the
// day's counted fills (VWAP) when their volume reaches the item's minimum,
// else the midpoint of the best resting bid and ask when both have the
// minimum depth, else the last final price carried forward, else the base
// price. Money and quantity sums are formed in 128 bits and narrowed at the
// end: a figure that does not fit 64 bits is invalid (or a price falls back
// to its next source) instead of failing.
//
// Indices: the tables keep indices beside them (fills by item and day, events
// by day, holdings by owner and counts by item type, quotes by key and by
// price level, closed days by day and by player), so that a day price, GDP,
// wealth, a snapshot and a day close cost what the day and the players hold,
// not the whole history, and a quote update or removal costs a logarithm of
// the number of quotes. Results are those of a full scan of the tables.
// Read the tables freely; change them only through the operations here.
//
// Ownership: the runtime owns its tables. A pointer handed out into a table
// (a config, a holding, an event) stays valid until that table changes: the
// next projection, acceptance or reset; a pointer to a closed day's entry
// (a final price, a daily record, a closing wealth) until the next reset.
//
// Threads: main thread only (begin phase, consumers and projections, command
// phase, start-up load); nothing here takes a lock. The production event id
// counter (production_events.h) is atomic and shared with the group threads.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/types.h"
#include "game/changes/journal.h"
#include "game/economy/economy_config.h"
#include "game/object/object.h"

namespace tamrik {

using s128 = __int128;

// Closed days a snapshot's history lists, newest first.
inline constexpr s64 ECONOMY_HISTORY_DAYS = 30;
// The first game day; a started economy's open day is at least this.
inline constexpr s64 ECONOMY_FIRST_GAME_DAY = 1;

// ---- mirrors ----

// One item stack as the economy sees it (keyed by its id).
struct EconomyHolding {
    item_id id;
    player_id owner_id;
    Type item_type = nullptr;
    s64 count = 0;
    ITEM_STATE state{};
};

// One resting exchange order; identified by (exchange_id, order_id, is_bid).
struct EconomyQuote {
    block_id exchange_id;
    u64 order_id = 0;
    player_id owner_id;
    Type item_type = nullptr;
    s64 price = 0;
    s64 volume = 0;
    bool is_bid = false;
};

// One exchange fill (keyed by the transaction id).
struct EconomyTradeRecord {
    block_id exchange_id;
    Transaction transaction;
};

// ---- closed days ----

struct EconomyDailyRecord {
    EconomicGDP gdp;
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    bool wealth_valid = false;
};

// One player's closing wealth of one day; owns its lines.
struct EconomyDailyPlayerWealth {
    s64 game_day = 0;
    EconomicWealthSnapshot snapshot;
};

// ---- the runtime ----

struct EconomyQuoteKey {
    block_id exchange_id;
    u64 order_id = 0;
    bool is_bid = false;
    friend bool operator==(const EconomyQuoteKey&, const EconomyQuoteKey&) = default;
};

struct EconomyQuoteKeyHash {
    std::size_t operator()(const EconomyQuoteKey& key) const noexcept;
};

// A quote in the table with its place in the quote list (first insertion).
struct EconomyQuoteEntry {
    u64 sequence = 0;
    EconomyQuote quote;
};

// The quotes of one price on one side of one item's book (volume >= 1 only).
struct EconomyQuoteLevel {
    std::map<u64, player_id> owners_by_sequence;  // earliest first
    s128 depth = 0;
};

// Eligible holdings (owner not 0) of one item type, summed.
struct EconomyHeldType {
    Type item_type = nullptr;
    s128 count = 0;
    s64 holdings = 0;
};

// The indices beside the tables (see the file comment).
struct EconomyIndices {
    // Fills by (economy item index, game day of their stamp): transaction ids.
    std::unordered_map<u64, std::vector<u64>> fills_by_item_day;
    // Accepted events by the game day of their stamp.
    std::unordered_map<s64, std::vector<u64>> events_by_day;
    // Holdings with a non-zero owner, by owner, and their counts by type.
    std::unordered_map<player_id, std::unordered_set<u64>> holdings_by_owner;
    std::vector<EconomyHeldType> held_types;
    // Quotes: the price levels of each economy item's bid side (0) and ask
    // side (1), and the next place in the quote list.
    std::array<std::array<std::map<s64, EconomyQuoteLevel>, 2>, ECONOMY_ITEM_TYPE_COUNT> quote_levels;
    u64 next_quote_sequence = 1;
    // Closed days: final prices by day and by (item, day); records by day;
    // closing wealth by day and by (player, day). Values are positions in
    // the runtime's lists.
    std::unordered_map<s64, std::vector<std::size_t>> final_prices_by_day;
    std::unordered_map<Type, std::map<s64, std::size_t>> final_price_by_item_day;
    std::unordered_map<s64, std::size_t> daily_record_by_day;
    std::unordered_map<s64, std::vector<std::size_t>> player_wealth_by_day;
    std::unordered_map<player_id, std::map<s64, std::size_t>> player_wealth_by_player_day;
};

struct EconomyRuntime {
    bool active = false;
    f64 accounting_epoch = -1.0;
    s64 open_day = 0;
    s64 first_day = 0;
    bool first_day_partial = false;
    s64 config_version = 0;
    std::vector<EconomyItemConfig> configs;
    std::vector<EconomyItemConfig> frozen_configs;
    std::unordered_map<u64, EconomyTradeRecord> trade_records;  // by transaction id
    // The quote list: each quote by its key with its place in the list
    // (first insertion; an update keeps the place, a removal frees it).
    // economy_quotes_in_order gives the list itself.
    std::unordered_map<EconomyQuoteKey, EconomyQuoteEntry, EconomyQuoteKeyHash> quotes;
    std::unordered_map<u64, EconomyHolding> holdings;                // by item id
    std::unordered_map<u64, EconomicProductionEvent> events;         // accepted, by event id
    // The closed days, in storing order; an entry never moves.
    std::deque<EconomicItemPrice> final_prices;
    std::deque<EconomyDailyRecord> daily_records;
    std::deque<EconomyDailyPlayerWealth> daily_player_wealth;
    EconomyIndices index;
};

// The one runtime.
EconomyRuntime& economy_runtime();

// ---- persistence port (installed by the server) ----

// The economy's durable writes. Null entries write nothing (tests, tools).
struct EconomyPersistencePort {
    // An accepted production event; the port retries a failed write.
    void (*persist_production_event)(const EconomicProductionEvent* event) = nullptr;
    // A closed day with the open day that follows it (day + 1).
    void (*persist_finalized_day)(s64 day, s64 open_day) = nullptr;
};
EconomyPersistencePort& economy_persistence_port();

// ---- labels and helpers ----

// "base", "carried", "midpoint", "VWAP"; "unknown" for any other value.
std::string_view price_source_name(ECONOMIC_PRICE_SOURCE source);
// "qualified" for QUALIFIED, "low" for any other value.
std::string_view price_confidence_name(ECONOMIC_CONFIDENCE confidence);
// "final" for FINAL, "provisional" for any other value.
std::string_view price_status_name(ECONOMIC_PRICE_STATUS status);

// The game day of a moment in game seconds: 0 for a negative time (and for a
// time that is no finite moment, or lies beyond any representable day),
// else the world clock's day number (86400 * k belongs to day k + 1).
s64 economy_day_from_created(f64 game_created);

struct EconomyNarrowed {
    s64 value = 0;
    bool ok = false;
};
// The value when it fits 64 signed bits, else (0, false).
EconomyNarrowed economy_int128_to_s64(s128 value);

// ---- configuration lookups ----

// The first current row of the item type, or null.
const EconomyItemConfig* economy_find_item_config(Type item);
// The first frozen row of the item type; without one the current row; else null.
const EconomyItemConfig* economy_frozen_item_config(Type item);

// ---- mirrors ----

// Mirrors a stack: nothing for null or id 0; a DESTROYED stack or one with a
// count below 1 leaves the holdings; any other replaces its holding.
void economy_project_holding(const ItemStack* stack);
// Removes the holding with the id; id 0 does nothing.
void economy_remove_holding(item_id id);
// A holding read from the database: kept unless its id is 0, its count is
// below 1 or it has the DESTROYED flag (any owner, 0 included).
void economy_seed_holding(const EconomyHolding& holding);
// Replaces the quote with the same key in place, or appends it; a quote with
// order id 0 or the item type Empty (or none) is ignored.
void economy_project_quote(const EconomyQuote& quote);
// Removes the quote with the key, keeping the order of the rest.
void economy_remove_quote(block_id exchange_id, u64 order_id, bool is_bid);
// The quote list in its order (a copy; for inspection and tests).
std::vector<EconomyQuote> economy_quotes_in_order();
// Stores {exchange, copy of the transaction} under the transaction id,
// replacing an earlier record; id 0 is ignored.
void economy_project_transaction(block_id exchange_id, const Transaction& transaction);

// ---- prices ----

// The first entry of the list for the item type, or null.
const EconomicItemPrice* economy_find_price(std::span<const EconomicItemPrice> prices, Type item);
// The stored final price of the item with the greatest day below game_day, or null.
const EconomicItemPrice* economy_find_previous_final_price(Type item, s64 game_day);

struct EconomyMidpoint {
    s64 price = 0;
    s64 depth = 0;
    bool ok = false;
};
// The midpoint of the item's best bid and best ask (earliest quote wins a
// price tie); fails on a missing side, the same owner on both best quotes, a
// crossed book, or a depth below the minimum at either best price.
EconomyMidpoint economy_book_midpoint(Type item, s64 minimum_quote_depth);

// The item's price on the day: VWAP, midpoint, carried, base (see above).
// Without a configuration row: price 0, source BASE.
EconomicItemPrice economy_calculate_item_price(Type item, s64 game_day, ECONOMIC_PRICE_STATUS status);
// Appends the price of each of the 11 item types in the fixed order.
void economy_build_prices(s64 game_day, ECONOMIC_PRICE_STATUS status, std::vector<EconomicItemPrice>* out);
// Appends the carried price list of a catch-up day (FINAL): each configured
// item's last final price before the day (source CARRIED), else its base
// price.
void economy_build_carried_prices(s64 game_day, std::vector<EconomicItemPrice>* out);
// Stores a final price once per (day, item); an equal second store changes
// nothing, one that differs in price or source stops the process.
void economy_store_final_price(const EconomicItemPrice& price);

// ---- production ----

// Takes an accepted event over: false for null, id 0, producer 0, a stamp
// before the accounting epoch or a stamp that is no finite moment; true
// without change when the id is known; otherwise stores a copy, raises the
// event id counter above it and, with persist, hands it to the port.
bool economy_accept_production_event(const EconomicProductionEvent* event, bool persist);

// The world-change consumer's ECONOMIC_PRODUCTION row: the event named by the
// change (id) in the group named by its scope id is accepted with persistence
// and removed from the group. An event stamped before the accounting epoch is
// removed and dropped with a warning; a missing or otherwise refused event
// stops the process ("server economic event commit failed id=%").
void commit_server_economic_event(const CommittedWorldChange& change);

// ---- GDP and wealth ----

EconomicGDP economy_calculate_gdp(s64 game_day, ECONOMIC_PRICE_STATUS status,
                                  std::span<const EconomicItemPrice> prices, bool partial);

struct EconomyWorldWealth {
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    bool valid = false;
};
// Every holding with a non-zero owner, valued at the prices (Gold at its count).
EconomyWorldWealth economy_world_wealth(std::span<const EconomicItemPrice> prices);

// The player's wealth at the prices; lines in the order the player's
// holdings are met (no sort order is promised). Owner 0 holds nothing.
EconomicWealthSnapshot economy_build_wealth(player_id owner_id, s64 game_day, ECONOMIC_PRICE_STATUS status,
                                            std::span<const EconomicItemPrice> prices);
// A deep copy (the copy owns its own lines).
EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& snapshot);
// Frees the lines and resets the snapshot to its zero value; null does nothing.
void economy_deinit_wealth(EconomicWealthSnapshot* snapshot);

// ---- the runtime's life and its days ----

// Empties the runtime: mirrors, events, closed days and frozen prices (the
// current configuration only without keep_config); inactive, epoch -1, open
// and first day 0, the event id counter back to 1. config_version stays.
void economy_reset_runtime(bool keep_config);
// Starts the economy (loading the configuration when it has none): the
// epoch, the open day (at least 1), the first day and its partial flag
// (derived from the open day and the epoch when first_day is below 1), the
// frozen prices (a copy of the list, or of the configuration when the list
// is empty); active.
void economy_initialize_runtime(f64 accounting_epoch, s64 open_day, std::span<const EconomyItemConfig> frozen_configs,
                                s64 first_day, bool first_day_partial);
// Closes every day that has ended by `now` (game seconds): the first from
// the market, the rest of the same call as catch-up days. Nothing while the
// economy is inactive or the open day has not ended.
void economy_advance_day(f64 now);
// Closes one day: final prices, the day's record, every player's closing
// wealth, then hands the day to the persistence port.
void economy_finalize_day(s64 game_day, bool partial, bool catch_up);
// Stores a closed day's record once; a second one with a different nominal
// value added stops the process ("attempted to mutate final GDP day=%").
void economy_store_daily_record(const EconomyDailyRecord& record);
// Stores a deep copy of one player's closing wealth once per (player, day);
// a second one is ignored.
void economy_store_daily_player_wealth(s64 game_day, const EconomicWealthSnapshot& snapshot);
// The total of the player's latest closing wealth before the day, or 0.
s64 economy_previous_closing_wealth(player_id owner_id, s64 game_day);

// Lookups of the closed days (null / empty when the day is not stored).
const EconomyDailyRecord* economy_find_daily_record(s64 game_day);
const EconomyDailyPlayerWealth* economy_find_daily_player_wealth(player_id owner_id, s64 game_day);
// Positions in final_prices / daily_player_wealth of the day's entries, in
// storing order.
std::span<const std::size_t> economy_final_price_positions(s64 game_day);
std::span<const std::size_t> economy_daily_player_wealth_positions(s64 game_day);

// Today's figures for the player (provisional) and its last 30 closed days.
EconomySnapshot economy_build_snapshot(player_id player, f64 now);

}  // namespace tamrik
