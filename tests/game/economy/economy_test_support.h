// Shared set-up of the economy tests: a runtime started on the compiled
// configuration, a persistence port that records what it was handed, and
// small builders of fills, quotes, holdings and events.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "game/changes/production_events.h"
#include "game/economy/economy.h"
#include "game/player.h"

namespace tamrik::test {

struct RecordedEconomyWrites {
    std::vector<economic_event_id> events;
    std::vector<std::pair<s64, s64>> days;  // (day, open day)
};

inline RecordedEconomyWrites& recorded_economy_writes() {
    static RecordedEconomyWrites writes;
    return writes;
}

inline void record_event_write(const EconomicProductionEvent* event) {
    recorded_economy_writes().events.push_back(event->id);
}
inline void record_day_write(s64 day, s64 open_day) { recorded_economy_writes().days.emplace_back(day, open_day); }

// The compiled configuration, loaded without the file.
inline void load_compiled_economy_config() {
    const EconomyFile file = make_default_economy_file();
    ASSERT_TRUE(economy_build_configs(&file, &economy_runtime().configs));
    economy_runtime().config_version = file.version;
}

// An empty runtime on the compiled configuration, started with the epoch and
// open day, a recording port and no players.
inline void start_test_economy(f64 epoch = 0.0, s64 open_day = 1) {
    economy_reset_runtime(false);
    load_compiled_economy_config();
    economy_initialize_runtime(epoch, open_day, {}, 0, false);
    economy_persistence_port() = EconomyPersistencePort{&record_event_write, &record_day_write};
    recorded_economy_writes() = {};
    deinit_authoritative_players();
}

inline void stop_test_economy() {
    economy_persistence_port() = EconomyPersistencePort{};
    economy_reset_runtime(false);
    deinit_authoritative_players();
}

inline void add_test_player(u64 id) {
    Player player;
    player.id = player_id{id};
    store_player(player);
}

// A moment inside the day (noon).
inline f64 noon_of(s64 day) { return (static_cast<f64>(day) - 0.5) * 86400.0; }

inline Transaction make_fill(u64 id, Type item, s64 price, s64 volume, f64 game_created, u64 buyer = 1,
                             u64 seller = 2) {
    Transaction fill;
    fill.id = transaction_id{id};
    fill.buyer_id = player_id{buyer};
    fill.seller_id = player_id{seller};
    fill.item_type = item;
    fill.price = price;
    fill.volume = volume;
    fill.game_created = game_created;
    return fill;
}

inline EconomyQuote make_quote(u64 order, bool is_bid, u64 owner, Type item, s64 price, s64 volume,
                               u64 exchange = 900) {
    return EconomyQuote{block_id{exchange}, order, player_id{owner}, item, price, volume, is_bid};
}

inline EconomyHolding make_holding(u64 id, u64 owner, Type item, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
    return EconomyHolding{item_id{id}, player_id{owner}, item, count, state};
}

inline EconomicProductionEvent make_event(u64 id, u64 producer, f64 game_created,
                                          std::initializer_list<EconomicProductionLine> lines) {
    EconomicProductionEvent event;
    event.id = economic_event_id{id};
    event.producer_id = player_id{producer};
    event.game_created = game_created;
    for (const EconomicProductionLine& line : lines) {
        EXPECT_TRUE(economy_add_production_line(&event, line.item_type, line.quantity, line.direction));
    }
    return event;
}

inline EconomicProductionLine output_line(Type item, s64 quantity) {
    return EconomicProductionLine{item, quantity, ECONOMIC_FLOW_DIRECTION::OUTPUT};
}
inline EconomicProductionLine input_line(Type item, s64 quantity) {
    return EconomicProductionLine{item, quantity, ECONOMIC_FLOW_DIRECTION::INPUT};
}

}  // namespace tamrik::test
