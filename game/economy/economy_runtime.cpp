// The runtime's life (reset, start), day closing, the stores of closed days,
// production acceptance and the economy snapshot.

#include <algorithm>
#include <cmath>

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/logging.h"
#include "game/changes/production_events.h"
#include "game/economy/economy.h"
#include "game/economy/economy_internal.h"
#include "game/player.h"
#include "game/world/chunk_group.h"
#include "game/world_clock.h"

namespace tamrik {

namespace {

// Empty backing storage for days that have no entries.
const std::vector<std::size_t> no_positions;

// The span points into the index's vector and is valid only until that table changes.
std::span<const std::size_t> positions_of(const std::unordered_map<s64, std::vector<std::size_t>>& table, s64 day) {
    auto found = table.find(day);
    return found == table.end() ? std::span<const std::size_t>{no_positions} : std::span<const std::size_t>{found->second};
}

// Keeps only the first snapshot per player and day; later ones are dropped without an assert.
void store_player_wealth(EconomyRuntime& runtime, s64 game_day, EconomicWealthSnapshot&& snapshot) {
    std::map<s64, std::size_t>& by_day = runtime.index.player_wealth_by_player_day[snapshot.owner_id];
    if (by_day.count(game_day) != 0) return;
    const std::size_t position = runtime.daily_player_wealth.size();
    by_day.emplace(game_day, position);
    runtime.index.player_wealth_by_day[game_day].push_back(position);
    runtime.daily_player_wealth.push_back(EconomyDailyPlayerWealth{game_day, std::move(snapshot)});
}

// The runtime is filled again by the loader after a reload; the
// configuration belongs to the process (read by init).
void reset_economy_runtime() { economy_reset_runtime(true); }
// Runs on a STORED_TABLES reset and keeps the process's configs.
LIFETIME_RESET(Lifetime::STORED_TABLES, LIFETIME_ORDER_TABLES + 4, reset_economy_runtime);

}  // namespace

// A single function-local runtime, built on first use.
EconomyRuntime& economy_runtime() {
    static EconomyRuntime runtime;
    return runtime;
}

EconomyPersistencePort& economy_persistence_port() {
    static EconomyPersistencePort port;
    return port;
}

// ---- life ----

void economy_reset_runtime(bool keep_config) {
    // Everything is rebuilt fresh: stores, indices, frozen configs and the active flag.
    // config_version always carries over, and the configs carry over only if keep_config is set.
    // The event id counter is reset as well.
    EconomyRuntime& runtime = economy_runtime();
    EconomyRuntime fresh;
    fresh.config_version = runtime.config_version;
    if (keep_config) fresh.configs = std::move(runtime.configs);
    runtime = std::move(fresh);
    reset_economy_event_id_counter();
}

// Loads the configs if they are missing and clamps open_day to the first game day. If no valid
// first_day is given, it uses open_day and marks it partial when (first_day − 1) × seconds per day
// is before the epoch. Example: first_day 3, epoch 2.5 days → 2 < 2.5 → partial.
void economy_initialize_runtime(f64 accounting_epoch, s64 open_day, std::span<const EconomyItemConfig> frozen_configs,
                                s64 first_day, bool first_day_partial) {
    EconomyRuntime& runtime = economy_runtime();
    if (runtime.configs.empty()) init_economy_config();
    runtime.accounting_epoch = accounting_epoch;
    runtime.open_day = std::max(open_day, ECONOMY_FIRST_GAME_DAY);
    if (first_day >= ECONOMY_FIRST_GAME_DAY) {
        runtime.first_day = first_day;
        runtime.first_day_partial = first_day_partial;
    } else {
        runtime.first_day = runtime.open_day;
        runtime.first_day_partial =
            static_cast<f64>(runtime.first_day - 1) * WORLD_CLOCK_SECONDS_PER_DAY < accounting_epoch;
    }
    // The list may alias the runtime's own frozen list.
    std::vector<EconomyItemConfig> frozen(frozen_configs.begin(), frozen_configs.end());
    // An empty frozen list falls back to a copy of the live configs.
    runtime.frozen_configs = frozen.empty() ? runtime.configs : std::move(frozen);
    runtime.active = true;
    economy_remember_event_id(economic_event_id{0});
}

// ---- days ----

void economy_advance_day(f64 now) {
    // Closes every day from open_day up to, but not including, today. Only the first of these uses
    // live prices; the rest are catch-up days with carried prices. Example: open_day 5, today 8 →
    // close 5, then 6 and 7 as catch-up → open_day 8.
    EconomyRuntime& runtime = economy_runtime();
    if (!runtime.active) return;
    const s64 today = economy_day_from_created(now);
    // Nothing to close while the open day is already today or later.
    if (runtime.open_day >= today) return;
    const s64 first_open = runtime.open_day;
    while (runtime.open_day < today) {
        const bool partial = runtime.open_day == runtime.first_day && runtime.first_day_partial;
        const bool catch_up = runtime.open_day > first_open;
        economy_finalize_day(runtime.open_day, partial, catch_up);
        runtime.open_day += 1;
    }
}

// The order matters: prices are stored as final first, then GDP and world wealth are built from
// that same list, then the daily record and every player's closing wealth (except id 0), and
// persistence runs last over [game_day, game_day + 1).
void economy_finalize_day(s64 game_day, bool partial, bool catch_up) {
    std::vector<EconomicItemPrice> prices;
    if (catch_up) {
        economy_build_carried_prices(game_day, &prices);
    } else {
        economy_build_prices(game_day, ECONOMIC_PRICE_STATUS::FINAL, &prices);
    }
    // Finalizing the same day again asserts if any price or source differs.
    for (const EconomicItemPrice& price : prices) economy_store_final_price(price);

    EconomyDailyRecord record;
    record.gdp = economy_calculate_gdp(game_day, ECONOMIC_PRICE_STATUS::FINAL, prices, partial);
    const EconomyWorldWealth world = economy_world_wealth(prices);
    record.world_wealth = world.world_wealth;
    record.gold_supply = world.gold_supply;
    record.wealth_valid = world.valid;
    economy_store_daily_record(record);

    EconomyRuntime& runtime = economy_runtime();
    for (const auto& [id, player] : player_table()) {
        if (id.value == 0) continue;
        store_player_wealth(runtime, game_day,
                            economy_build_wealth(id, game_day, ECONOMIC_PRICE_STATUS::FINAL, prices));
    }

    if (economy_persistence_port().persist_finalized_day != nullptr) {
        economy_persistence_port().persist_finalized_day(game_day, game_day + 1);
    }
}

// The first record per day wins. A repeat is checked only on nominal_value_added.
void economy_store_daily_record(const EconomyDailyRecord& record) {
    EconomyRuntime& runtime = economy_runtime();
    const s64 day = record.gdp.game_day;
    if (auto stored = runtime.index.daily_record_by_day.find(day); stored != runtime.index.daily_record_by_day.end()) {
        const EconomyDailyRecord& old = runtime.daily_records[stored->second];
        tamrik_assert(old.gdp.nominal_value_added == record.gdp.nominal_value_added,
                      "attempted to mutate final GDP day=%", day);
        return;
    }
    runtime.index.daily_record_by_day.emplace(day, runtime.daily_records.size());
    runtime.daily_records.push_back(record);
}

void economy_store_daily_player_wealth(s64 game_day, const EconomicWealthSnapshot& snapshot) {
    store_player_wealth(economy_runtime(), game_day, economy_copy_wealth(snapshot));
}

// Returns the total from the latest stored day strictly before game_day. With no such day it
// returns 0, the same as a real zero wealth.
s64 economy_previous_closing_wealth(player_id owner_id, s64 game_day) {
    const EconomyRuntime& runtime = economy_runtime();
    auto player = runtime.index.player_wealth_by_player_day.find(owner_id);
    if (player == runtime.index.player_wealth_by_player_day.end()) return 0;
    auto later = player->second.lower_bound(game_day);
    if (later == player->second.begin()) return 0;
    return runtime.daily_player_wealth[std::prev(later)->second].snapshot.total;
}

const EconomyDailyRecord* economy_find_daily_record(s64 game_day) {
    const EconomyRuntime& runtime = economy_runtime();
    auto found = runtime.index.daily_record_by_day.find(game_day);
    return found == runtime.index.daily_record_by_day.end() ? nullptr : &runtime.daily_records[found->second];
}

const EconomyDailyPlayerWealth* economy_find_daily_player_wealth(player_id owner_id, s64 game_day) {
    const EconomyRuntime& runtime = economy_runtime();
    auto player = runtime.index.player_wealth_by_player_day.find(owner_id);
    if (player == runtime.index.player_wealth_by_player_day.end()) return nullptr;
    auto found = player->second.find(game_day);
    return found == player->second.end() ? nullptr : &runtime.daily_player_wealth[found->second];
}

std::span<const std::size_t> economy_final_price_positions(s64 game_day) {
    return positions_of(economy_runtime().index.final_prices_by_day, game_day);
}

std::span<const std::size_t> economy_daily_player_wealth_positions(s64 game_day) {
    return positions_of(economy_runtime().index.player_wealth_by_day, game_day);
}

// ---- production ----

bool economy_accept_production_event(const EconomicProductionEvent* event, bool persist) {
    // Rejects null events, id 0, producer 0, and stamps that are before the epoch or not finite
    // (NaN fails the >=, infinity fails isfinite). A duplicate id returns true without indexing or
    // persisting it again.
    if (event == nullptr || event->id.value == 0 || event->producer_id.value == 0) return false;
    EconomyRuntime& runtime = economy_runtime();
    if (!(event->game_created >= runtime.accounting_epoch) || !std::isfinite(event->game_created)) return false;
    // The event is copied into the runtime, so the group's event can be removed afterwards.
    auto [entry, fresh] = runtime.events.try_emplace(event->id.value, *event);
    if (!fresh) return true;
    runtime.index.events_by_day[economy_day_from_created(event->game_created)].push_back(event->id.value);
    economy_remember_event_id(event->id);
    if (persist && economy_persistence_port().persist_production_event != nullptr) {
        economy_persistence_port().persist_production_event(&entry->second);
    }
    return true;
}

// Takes the committed event out of its chunk group. Events stamped before the epoch are logged and
// dropped; any other event must be accepted, or the assert fires. In both cases the event leaves
// the group.
void commit_server_economic_event(const CommittedWorldChange& change) {
    ChunkGroup* group = find_chunk_group_by_id(chunk_group_id{change.scope_id});
    const economic_event_id id{change.id};
    const EconomicProductionEvent* event = find_chunk_group_economic_event(group, id);
    tamrik_assert(event != nullptr, "server economic event commit failed id=%", change.id);
    // A clock set back behind the epoch (a debug clock change, a restored
    // clock) stamps events the economy cannot count; they are not kept.
    const f64 epoch = economy_runtime().accounting_epoch;
    if (!(event->game_created >= epoch) || !std::isfinite(event->game_created)) {
        log_warning(LOG_TOPIC_CONTENT,
                    "Dropped economic production event id=% game_created=%: it is not stamped at or after the "
                    "accounting epoch %.",
                    change.id, event->game_created, epoch);
        (void)economy_remove_group_event(group, id);
        return;
    }
    const bool accepted = economy_accept_production_event(event, true);
    tamrik_assert(accepted, "server economic event commit failed id=%", change.id);
    (void)economy_remove_group_event(group, id);
}

// ---- snapshot ----

EconomySnapshot economy_build_snapshot(player_id player, f64 now) {
    // A provisional view of today: live prices, GDP so far, world and player wealth, the previous
    // closing wealth, and a history of earlier days, newest first. Example: today 10 with a
    // history of 7 days → rows for days 9 down to 3, skipping days without a record.
    const EconomyRuntime& runtime = economy_runtime();
    EconomySnapshot snapshot;
    const s64 today = economy_day_from_created(now);
    snapshot.game_day = today;
    snapshot.status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
    snapshot.generated_game_created = now;
    economy_build_prices(today, ECONOMIC_PRICE_STATUS::PROVISIONAL, &snapshot.prices);
    const bool partial = today == runtime.first_day && runtime.first_day_partial;
    snapshot.nominal_gdp = economy_calculate_gdp(today, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices, partial);
    const EconomyWorldWealth world = economy_world_wealth(snapshot.prices);
    snapshot.world_wealth = world.world_wealth;
    snapshot.gold_supply = world.gold_supply;
    snapshot.world_wealth_valid = world.valid;
    snapshot.player_wealth = economy_build_wealth(player, today, ECONOMIC_PRICE_STATUS::PROVISIONAL, snapshot.prices);
    snapshot.previous_closing_wealth = economy_previous_closing_wealth(player, today);
    const s64 oldest = std::max(ECONOMY_FIRST_GAME_DAY, today - ECONOMY_HISTORY_DAYS);
    for (s64 day = today - 1; day >= oldest; --day) {
        const EconomyDailyRecord* record = economy_find_daily_record(day);
        if (record == nullptr) continue;
        const EconomyDailyPlayerWealth* closing = economy_find_daily_player_wealth(player, day);
        EconomicDailySummary row;
        row.game_day = day;
        row.nominal_value_added = record->gdp.nominal_value_added;
        row.real_value_added = record->gdp.real_value_added;
        row.world_wealth = record->world_wealth;
        row.gold_supply = record->gold_supply;
        // A player with no closing snapshot for that day shows 0.
        row.player_closing_wealth = closing != nullptr ? closing->snapshot.total : 0;
        row.valid = record->gdp.valid && record->wealth_valid;
        row.partial = record->gdp.partial;
        snapshot.history.push_back(row);
    }
    return snapshot;
}

}  // namespace tamrik
