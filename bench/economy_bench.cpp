// The economy's costs that must not grow with its history or its tables:
// - a snapshot and a day close with the same day's activity, after 1 and
//   after 1,000 earlier days of fills, events and closed days;
// - a day close for 1 and for 100 players over the same holdings;
// - a quote update (a partial fill), a quote moved to another price, and a
//   removal with a re-insertion, among 1,000 and among 100,000 quotes; the
//   plain list update (find by key) for contrast.
// Each pair runs in one program; the target is a ratio within 2x. A day close
// is timed over 21 days closed in a row, so "1 earlier day" spans 1 to 21.
//
// Prints: median microseconds of each case, then each ratio.
#include <cstdio>
#include <random>
#include <vector>

#include "bench/bench_timing.h"
#include "game/changes/production_events.h"
#include "game/economy/economy.h"
#include "game/player.h"

namespace tamrik {
namespace {

constexpr f64 DAY = 86400.0;
constexpr s64 FILLS_PER_DAY = 60;
constexpr s64 EVENTS_PER_DAY = 30;
constexpr s64 HISTORY_PLAYERS = 10;
constexpr u64 HOLDINGS = 2'000;
constexpr s64 QUOTES_PER_BOOK_SIDE_MIN = 4;
constexpr int CLOSE_REPEATS = 21;
constexpr int SNAPSHOT_REPEATS = 201;
constexpr int QUOTE_OPERATIONS = 2'000;
constexpr int LIST_OPERATIONS = 200;
constexpr f64 TARGET_RATIO = 2.0;

const Type TRADED[] = {&type::Log, &type::Bread, &type::Flour, &type::Berry};

void start_economy() {
    economy_reset_runtime(false);
    const EconomyFile file = make_default_economy_file();
    (void)economy_build_configs(&file, &economy_runtime().configs);
    economy_initialize_runtime(0.0, 1, {}, 0, false);
    economy_persistence_port() = EconomyPersistencePort{};
}

void set_players(s64 count) {
    deinit_authoritative_players();
    for (s64 i = 1; i <= count; ++i) {
        Player player;
        player.id = player_id{static_cast<u64>(i)};
        store_player(player);
    }
}

struct Ids {
    u64 fill = 1;
    u64 event = 1;
};

// One day's market and production.
void day_activity(s64 day, Ids& ids, std::mt19937& rng) {
    std::uniform_int_distribution<s64> price(2, 20), volume(1, 15), player(1, HISTORY_PLAYERS), item(0, 3);
    const f64 start = (static_cast<f64>(day) - 1.0) * DAY;
    for (s64 i = 0; i < FILLS_PER_DAY; ++i) {
        Transaction fill;
        fill.id = transaction_id{ids.fill++};
        fill.buyer_id = player_id{static_cast<u64>(player(rng))};
        fill.seller_id = player_id{static_cast<u64>(player(rng))};
        fill.item_type = TRADED[item(rng)];
        fill.price = price(rng);
        fill.volume = volume(rng);
        fill.game_created = start + DAY * static_cast<f64>(i) / static_cast<f64>(FILLS_PER_DAY);
        economy_project_transaction(block_id{900}, fill);
    }
    for (s64 i = 0; i < EVENTS_PER_DAY; ++i) {
        EconomicProductionEvent event;
        event.id = economic_event_id{ids.event++};
        event.producer_id = player_id{static_cast<u64>(player(rng))};
        event.game_created = start + DAY * static_cast<f64>(i) / static_cast<f64>(EVENTS_PER_DAY);
        (void)economy_add_production_line(&event, TRADED[item(rng)], volume(rng), ECONOMIC_FLOW_DIRECTION::OUTPUT);
        (void)economy_add_production_line(&event, TRADED[item(rng)], volume(rng), ECONOMIC_FLOW_DIRECTION::INPUT);
        (void)economy_accept_production_event(&event, false);
    }
}

void seed_holdings(s64 owners) {
    for (u64 i = 1; i <= HOLDINGS; ++i) {
        const u64 owner = 1 + (i % static_cast<u64>(owners));
        const Type item = i % 5 == 0 ? &type::Gold : TRADED[i % 4];
        economy_seed_holding(EconomyHolding{item_id{i}, player_id{owner}, item, static_cast<s64>(1 + i % 30),
                                           ITEM_STATE::NONE});
    }
}

void seed_book() {
    u64 order = 1;
    for (Type item : TRADED) {
        for (s64 i = 0; i < QUOTES_PER_BOOK_SIDE_MIN; ++i) {
            economy_project_quote(EconomyQuote{block_id{900}, order++, player_id{1}, item, 5 - i, 30, true});
            economy_project_quote(EconomyQuote{block_id{900}, order++, player_id{2}, item, 8 + i, 30, false});
        }
    }
}

// The median time of closing one day, over CLOSE_REPEATS days in a row, each
// with the same activity (set up outside the timing); the open day is
// `first` and its activity is already in.
f64 consecutive_closes(s64 first, Ids& ids, std::mt19937& rng) {
    std::vector<f64> samples;
    for (int i = 0; i < CLOSE_REPEATS; ++i) {
        const s64 day = first + i;
        if (i > 0) day_activity(day, ids, rng);
        const f64 end = static_cast<f64>(day) * DAY + 1.0;
        samples.push_back(bench::median_ns(1, [&] { economy_advance_day(end); }));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct HistoryFigures {
    f64 snapshot_ns = 0.0;
    f64 close_ns = 0.0;
};

// `earlier` closed days of activity, then the same activity on the open day.
HistoryFigures history_case(s64 earlier) {
    start_economy();
    set_players(HISTORY_PLAYERS);
    seed_holdings(HISTORY_PLAYERS);
    seed_book();
    std::mt19937 rng(7);
    Ids ids;
    for (s64 day = 1; day <= earlier; ++day) {
        day_activity(day, ids, rng);
        economy_advance_day(static_cast<f64>(day) * DAY + 1.0);
    }
    const s64 today = earlier + 1;
    day_activity(today, ids, rng);
    const f64 now = (static_cast<f64>(today) - 0.5) * DAY;
    HistoryFigures figures;
    figures.snapshot_ns = bench::median_ns(SNAPSHOT_REPEATS, [&] {
        const EconomySnapshot snapshot = economy_build_snapshot(player_id{3}, now);
        if (snapshot.prices.empty()) std::puts("no prices");
    });
    figures.close_ns = consecutive_closes(today, ids, rng);
    return figures;
}

f64 close_for_players(s64 players) {
    start_economy();
    set_players(players);
    seed_holdings(players);
    seed_book();
    std::mt19937 rng(11);
    Ids ids;
    day_activity(1, ids, rng);
    return consecutive_closes(1, ids, rng);
}

struct QuoteFigures {
    f64 update_ns = 0.0;         // a partial fill: the volume changes
    f64 move_ns = 0.0;           // another price (a replaced order)
    f64 remove_insert_ns = 0.0;  // a cancelled order and a new one
    f64 list_update_ns = 0.0;    // the quote list as a plain list: find by key, overwrite
};

QuoteFigures quote_case(u64 quotes) {
    start_economy();
    std::mt19937 rng(5);
    std::uniform_int_distribution<s64> price(1, 200), volume(1, 50);
    for (u64 i = 1; i <= quotes; ++i) {
        economy_project_quote(EconomyQuote{block_id{900 + i % 7}, i, player_id{1 + i % 13}, TRADED[i % 4], price(rng),
                                           volume(rng), i % 2 == 0});
    }
    std::uniform_int_distribution<u64> pick(1, quotes);
    std::vector<u64> targets;
    for (int i = 0; i < QUOTE_OPERATIONS; ++i) targets.push_back(pick(rng));
    QuoteFigures figures;
    const f64 updates = bench::median_ns(5, [&] {
        for (u64 i : targets) {
            EconomyQuote quote = economy_runtime().quotes.at(EconomyQuoteKey{block_id{900 + i % 7}, i, i % 2 == 0}).quote;
            quote.volume = volume(rng);
            economy_project_quote(quote);
        }
    });
    figures.update_ns = updates / QUOTE_OPERATIONS;
    const f64 moves = bench::median_ns(5, [&] {
        for (u64 i : targets) {
            economy_project_quote(EconomyQuote{block_id{900 + i % 7}, i, player_id{1 + i % 13}, TRADED[i % 4],
                                               price(rng), volume(rng), i % 2 == 0});
        }
    });
    figures.move_ns = moves / QUOTE_OPERATIONS;
    std::vector<EconomyQuote> list = economy_quotes_in_order();
    const f64 list_updates = bench::median_ns(3, [&] {
        for (int n = 0; n < LIST_OPERATIONS; ++n) {
            const u64 i = targets[static_cast<std::size_t>(n)];
            for (EconomyQuote& quote : list) {
                if (quote.order_id != i || quote.is_bid != (i % 2 == 0) || quote.exchange_id.value != 900 + i % 7) continue;
                quote.volume = volume(rng);
                break;
            }
        }
    });
    figures.list_update_ns = list_updates / LIST_OPERATIONS;
    const f64 cycles = bench::median_ns(5, [&] {
        for (u64 i : targets) {
            economy_remove_quote(block_id{900 + i % 7}, i, i % 2 == 0);
            economy_project_quote(EconomyQuote{block_id{900 + i % 7}, i, player_id{1 + i % 13}, TRADED[i % 4],
                                               price(rng), volume(rng), i % 2 == 0});
        }
    });
    figures.remove_insert_ns = cycles / QUOTE_OPERATIONS;
    return figures;
}

void report(const char* what, const char* small_label, f64 small_ns, const char* large_label, f64 large_ns,
            bool targeted = true) {
    const f64 ratio = large_ns / small_ns;
    std::printf("%-34s %-18s %10.2f us   %-18s %10.2f us   ratio %6.2f", what, small_label, small_ns / 1000.0,
                large_label, large_ns / 1000.0, ratio);
    if (targeted) std::printf(" (target <= %.0f)%s", TARGET_RATIO, ratio <= TARGET_RATIO ? "" : "  ABOVE TARGET");
    std::printf("\n");
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    const HistoryFigures one = history_case(1);
    const HistoryFigures thousand = history_case(1000);
    report("snapshot, same day's activity", "1 earlier day", one.snapshot_ns, "1000 earlier days",
           thousand.snapshot_ns);
    report("day close, same day's activity", "1 earlier day", one.close_ns, "1000 earlier days", thousand.close_ns);
    const f64 one_player = close_for_players(1);
    const f64 hundred_players = close_for_players(100);
    report("day close, same 2000 holdings", "1 player", one_player, "100 players", hundred_players);
    const QuoteFigures small = quote_case(1'000);
    const QuoteFigures large = quote_case(100'000);
    report("quote update (partial fill)", "1000 quotes", small.update_ns, "100000 quotes", large.update_ns);
    report("quote moved to another price", "1000 quotes", small.move_ns, "100000 quotes", large.move_ns);
    report("quote removal and re-insertion", "1000 quotes", small.remove_insert_ns, "100000 quotes",
           large.remove_insert_ns);
    report("  plain list update, for contrast", "1000 quotes", small.list_update_ns, "100000 quotes",
           large.list_update_ns, false);
    economy_reset_runtime(false);
    deinit_authoritative_players();
    return 0;
}
