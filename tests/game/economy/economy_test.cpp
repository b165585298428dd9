// The economy runtime: day prices (VWAP, midpoint, carried, base), the
// write-once stores, GDP and wealth with their invalid cases, the start, day
// closing with catch-up days, production acceptance and the snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../changes/committed_change_test_support.h"
#include "economy_test_support.h"
#include "engine/logging.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using test::add_test_player;
using test::input_line;
using test::make_event;
using test::make_fill;
using test::make_holding;
using test::make_quote;
using test::noon_of;
using test::output_line;
using test::recorded_economy_writes;

// Largest s64. The overflow cases below use it so that price times volume, output times price, or
// quantity times price no longer fits in 64 bits.
constexpr s64 MAX = std::numeric_limits<s64>::max();

// Each test starts from a fresh test economy and stops it afterwards. Tests that need a particular
// epoch or open day call start_test_economy again with arguments, as the VWAP cases do for each
// case.
class Economy : public ::testing::Test {
protected:
    void SetUp() override { test::start_test_economy(); }
    void TearDown() override { test::stop_test_economy(); }
};

// For finite moments from 0 on, the day is floor(t / 86400) + 1: 0.0 is day 1, 86399.9 is still
// day 1, 86400.0 is day 2 and 3 × 86400 is day 4. Negative moments, NaN, both infinities and a
// value as large as 1e300 all give 0.
TEST(EconomyNumbers, DayOfAMomentAndNarrowing) {
    struct DayCase {
        f64 t;
        s64 day;
    };
    const DayCase days[] = {{-1.0, 0},     {-0.0001, 0},         {0.0, 1},
                            {86399.9, 1},  {86400.0, 2},         {3 * 86400.0, 4},
                            {std::nan(""), 0}, {INFINITY, 0},   {-INFINITY, 0},
                            {1e300, 0}};
    // Streaming c.t names the failing moment, since the table has no case names.
    for (const DayCase& c : days) EXPECT_EQ(economy_day_from_created(c.t), c.day) << c.t;

    // big is the largest s64 widened to s128, so the cases can step one past either end of the s64
    // range.
    const s128 big = static_cast<s128>(MAX);
    struct NarrowCase {
        s128 value;
        bool ok;
    };
    // Narrowing succeeds exactly on [-big - 1, big]. Each value one past an end, and ±2^64, fails.
    const NarrowCase narrow[] = {{0, true},        {-1, true},          {big, true},
                                 {-big - 1, true}, {big + 1, false},    {-big - 2, false},
                                 {static_cast<s128>(1) << 64, false}, {-(static_cast<s128>(1) << 64), false}};
    for (const NarrowCase& c : narrow) {
        const EconomyNarrowed n = economy_int128_to_s64(c.value);
        EXPECT_EQ(n.ok, c.ok);
        // A failed narrowing must also report value 0, not a truncated value.
        EXPECT_EQ(n.value, c.ok ? static_cast<s64>(c.value) : 0);
    }
    EXPECT_EQ(price_source_name(ECONOMIC_PRICE_SOURCE::MARKET_VWAP), "VWAP");
    EXPECT_EQ(price_source_name(ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT), "midpoint");
    // Values outside the enums fall back to a default name: source 9 gives "unknown", confidence 7
    // gives "low" and status 3 gives "provisional".
    EXPECT_EQ(price_source_name(static_cast<ECONOMIC_PRICE_SOURCE>(9)), "unknown");
    EXPECT_EQ(price_confidence_name(static_cast<ECONOMIC_CONFIDENCE>(7)), "low");
    EXPECT_EQ(price_status_name(ECONOMIC_PRICE_STATUS::FINAL), "final");
    EXPECT_EQ(price_status_name(static_cast<ECONOMIC_PRICE_STATUS>(3)), "provisional");
}

// The day's fills decide the price once their volume reaches the minimum;
// halves round up; fills that do not count are left out of the volume.
TEST_F(Economy, VwapCountsTheDaysEligibleFillsAndRoundsHalfUp) {
    // Defaults are a buyer 1 and seller 2 trading at noon of day 3. Cases override only the field
    // they test: a shared owner for the self-fill, or a moment for the timing cases.
    struct Fill {
        s64 price;
        s64 volume;
        u64 buyer = 1;
        u64 seller = 2;
        f64 at = noon_of(3);
    };
    struct Case {
        const char* name;
        std::vector<Fill> fills;
        s64 price;
        ECONOMIC_PRICE_SOURCE source;
        s64 eligible;
    };
    // Worked numbers, with a minimum volume of 20 and a base Log price of 1. Fills of 10 at 1 and
    // 10 at 2 give 30 / 20 = 1.5, which rounds up to 2. Fills of 7 at 1 and 14 at 2 give 35 / 21 ≈
    // 1.67, also 2. At 19 the price falls to the base, but the eligible volume is still reported.
    // The two overflow cases need the price-volume sum held wider than 64 bits, yet their average
    // fits.
    const Case cases[] = {
        {"one fill of 25 at 3", {{3, 25}}, 3, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 25},
        {"10 at 1 and 10 at 2: halves go up", {{1, 10}, {2, 10}}, 2, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 20},
        {"7 at 1 and 14 at 2 rounds down", {{1, 7}, {2, 14}}, 2, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 21},
        {"19 below the minimum of 20", {{5, 19}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 19},
        {"a fill against oneself", {{5, 25, 4, 4}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"before the epoch, same day", {{5, 25, 1, 2, 2.5 * 86400.0 - 10.0}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"the day after", {{5, 25, 1, 2, noon_of(4)}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"stamped at midnight belongs to the next day", {{5, 25, 1, 2, 3 * 86400.0}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"stamped exactly at the epoch", {{5, 25, 1, 2, 2.5 * 86400.0 - 5.0}}, 5, ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
         25},
        {"price 0 does not count", {{0, 25}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"PV beyond 64 bits still averages", {{MAX / 2, 20}, {MAX / 2, 20}}, MAX / 2, ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
         40},
        {"the largest price", {{MAX, 19}, {MAX, 1}}, MAX, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The epoch is 2.5 days minus 5 seconds, inside day 3, and the open day is 3. A day-3 fill
        // stamped 5 seconds before the epoch is therefore excluded, while one exactly at the epoch
        // counts. Restarting for each case also discards the previous case's fills.
        test::start_test_economy(2.5 * 86400.0 - 5.0, 3);
        u64 id = 1;
        for (const Fill& f : c.fills) {
            // Fill ids run from 1 within each case. All fills come from block 900.
            economy_project_transaction(block_id{900}, make_fill(id++, &type::Log, f.price, f.volume, f.at, f.buyer, f.seller));
        }
        const EconomicItemPrice price = economy_calculate_item_price(&type::Log, 3, ECONOMIC_PRICE_STATUS::FINAL);
        EXPECT_EQ(price.price, c.price);
        EXPECT_EQ(price.source, c.source);
        EXPECT_EQ(price.eligible_volume, c.eligible);
        // Confidence follows the source: QUALIFIED only for a VWAP price, LOW for the base
        // fallback.
        EXPECT_EQ(price.confidence, c.source == ECONOMIC_PRICE_SOURCE::MARKET_VWAP ? ECONOMIC_CONFIDENCE::QUALIFIED
                                                                                   : ECONOMIC_CONFIDENCE::LOW);
        EXPECT_EQ(price.game_day, 3);
        EXPECT_EQ(price.status, ECONOMIC_PRICE_STATUS::FINAL);
    }
    // A replaced fill leaves only its new form behind; id 0 is never mirrored.
    test::start_test_economy(0.0, 1);
    // Fill id 1 arrives first with volume 25 from block 900, then again with volume 5 from block
    // 901. One trade record remains, and the price sees only the newer 5.
    economy_project_transaction(block_id{900}, make_fill(1, &type::Log, 3, 25, noon_of(1)));
    economy_project_transaction(block_id{901}, make_fill(1, &type::Log, 3, 5, noon_of(1)));
    // A fill with id 0 is ignored, so the record count stays at 1.
    economy_project_transaction(block_id{900}, make_fill(0, &type::Log, 3, 25, noon_of(1)));
    EXPECT_EQ(economy_runtime().trade_records.size(), 1u);
    EXPECT_EQ(economy_calculate_item_price(&type::Log, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL).eligible_volume, 5);
}

// Each case gives the quotes, the minimum depth, and the expected ok, price and depth. The
// midpoint rounds down: bid 4 and ask 7 give 5, bid 5 and ask 9 give 7. Depth is the smaller
// side's volume at its best price: 30 bid against 25 ask gives 25, and 12 + 9 bid against 40 ask
// gives 21. A crossed book, a missing side, a depth under the minimum, or a book whose earliest
// best bid shares its owner with the ask all fail with price and depth 0.
TEST_F(Economy, MidpointTieRefusalsAndDepth) {
    struct Case {
        const char* name;
        std::vector<EconomyQuote> quotes;
        s64 minimum;
        bool ok;
        s64 price;
        s64 depth;
    };
    const Type L = &type::Log;
    const Case cases[] = {
        {"bid 4, ask 7", {make_quote(1, true, 1, L, 4, 30), make_quote(2, false, 2, L, 7, 25)}, 20, true, 5, 25},
        {"bid equals ask", {make_quote(1, true, 1, L, 6, 30), make_quote(2, false, 2, L, 6, 30)}, 20, true, 6, 30},
        {"crossed book", {make_quote(1, true, 1, L, 8, 30), make_quote(2, false, 2, L, 7, 30)}, 20, false, 0, 0},
        {"no ask", {make_quote(1, true, 1, L, 8, 30)}, 20, false, 0, 0},
        {"earliest bid at the best price is the asker's",
         {make_quote(1, true, 1, L, 5, 20), make_quote(2, true, 2, L, 5, 20), make_quote(3, false, 1, L, 9, 20)}, 20,
         false, 0, 0},
        {"the same owner further down does not matter",
         {make_quote(1, true, 2, L, 5, 20), make_quote(2, true, 1, L, 4, 20), make_quote(3, false, 1, L, 9, 20)}, 20,
         true, 7, 20},
        {"depth sums every quote at the best price",
         {make_quote(1, true, 1, L, 5, 12), make_quote(2, true, 3, L, 5, 9), make_quote(3, false, 2, L, 9, 40)}, 20,
         true, 7, 21},
        {"depth below the minimum", {make_quote(1, true, 1, L, 5, 19), make_quote(2, false, 2, L, 9, 40)}, 20, false, 0, 0},
        {"empty quotes and other items do not count",
         {make_quote(1, true, 1, L, 9, 0), make_quote(2, true, 1, &type::Berry, 9, 50), make_quote(3, true, 3, L, 5, 20),
          make_quote(4, false, 2, L, 9, 20)},
         20, true, 7, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting the economy for each case empties the quote book the previous case filled.
        test::start_test_economy();
        for (const EconomyQuote& q : c.quotes) economy_project_quote(q);
        const EconomyMidpoint m = economy_book_midpoint(L, c.minimum);
        EXPECT_EQ(m.ok, c.ok);
        EXPECT_EQ(m.price, c.price);
        EXPECT_EQ(m.depth, c.depth);
    }
}

// The tie goes to the quote inserted first: an update keeps its place, a
// removal closes the gap, and a quote inserted again goes to the end.
TEST_F(Economy, QuoteOrderSurvivesUpdatesAndRemovals) {
    // Bids 1 (owner 1) and 2 (owner 2) tie at 5, and owner 1 also holds the only ask. Insertion
    // order makes owner 1's bid the earliest, so the book is refused.
    const Type L = &type::Log;
    economy_project_quote(make_quote(1, true, 1, L, 5, 20));
    economy_project_quote(make_quote(2, true, 2, L, 5, 20));
    economy_project_quote(make_quote(3, false, 1, L, 9, 20));
    EXPECT_FALSE(economy_book_midpoint(L, 20).ok) << "owner 1 holds the earliest best bid";
    // Re-projecting order 1 with a new volume replaces it where it stands. The list order stays 1,
    // 2, 3 and the front carries the new volume 25.
    economy_project_quote(make_quote(1, true, 1, L, 5, 25));  // an update keeps its place
    EXPECT_FALSE(economy_book_midpoint(L, 20).ok);
    std::vector<u64> order;
    for (const EconomyQuote& quote : economy_quotes_in_order()) order.push_back(quote.order_id);
    EXPECT_EQ(order, (std::vector<u64>{1, 2, 3}));
    EXPECT_EQ(economy_quotes_in_order().front().volume, 25);

    // The removal is keyed by block, order id and side. Removing bid 1 leaves owner 2's bid
    // earliest, so the midpoint of 5 and 9 is 7.
    economy_remove_quote(block_id{900}, 1, true);
    EconomyMidpoint m = economy_book_midpoint(L, 20);
    ASSERT_TRUE(m.ok) << "owner 2's bid is now the earliest";
    EXPECT_EQ(m.price, 7);
    // Order 1 re-inserted after its removal goes to the back. Bid depth at 5 is now 20 + 25 = 45,
    // but the single ask of 20 caps the depth at 20.
    economy_project_quote(make_quote(1, true, 1, L, 5, 25));  // back, behind owner 2
    m = economy_book_midpoint(L, 20);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.depth, 20);
    order.clear();
    for (const EconomyQuote& quote : economy_quotes_in_order()) order.push_back(quote.order_id);
    EXPECT_EQ(order, (std::vector<u64>{2, 3, 1}));

    // Order 3 is an ask, so a removal keyed with the bid side matches nothing.
    economy_remove_quote(block_id{900}, 3, true);  // the key includes the side: nothing
    EXPECT_EQ(economy_runtime().quotes.size(), 3u);
    // Order id 0 and the Empty item type are both refused, so the book keeps 3 quotes.
    economy_project_quote(make_quote(0, true, 1, L, 5, 20));
    economy_project_quote(make_quote(7, true, 1, &type::Empty, 5, 20));
    EXPECT_EQ(economy_runtime().quotes.size(), 3u);
}

// Each price source takes over only when the one before it is missing. With nothing stored, the
// price is the base.
TEST_F(Economy, SourcesFallFromMarketToBookToCarriedToBase) {
    const Type L = &type::Log;
    EXPECT_EQ(economy_calculate_item_price(L, 1, ECONOMIC_PRICE_STATUS::FINAL).source, ECONOMIC_PRICE_SOURCE::BASE);
    EconomicItemPrice earlier = economy_calculate_item_price(L, 1, ECONOMIC_PRICE_STATUS::FINAL);
    earlier.price = 6;
    earlier.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
    // A final VWAP price of 6 is stored for day 1, so later days can carry it.
    economy_store_final_price(earlier);
    EconomicItemPrice p = economy_calculate_item_price(L, 3, ECONOMIC_PRICE_STATUS::PROVISIONAL);
    EXPECT_EQ(p.price, 6);
    EXPECT_EQ(p.source, ECONOMIC_PRICE_SOURCE::CARRIED);
    // Day 1 itself stays at the base: a carried price comes only from a final price of an earlier
    // day.
    EXPECT_EQ(economy_calculate_item_price(L, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL).source, ECONOMIC_PRICE_SOURCE::BASE)
        << "only days before count";
    // A valid book outranks the carried price. Bid 4 and ask 7 give the midpoint 5, with depth 30.
    // A book price is still LOW confidence.
    economy_project_quote(make_quote(1, true, 1, L, 4, 30));
    economy_project_quote(make_quote(2, false, 2, L, 7, 30));
    p = economy_calculate_item_price(L, 3, ECONOMIC_PRICE_STATUS::PROVISIONAL);
    EXPECT_EQ(p.price, 5);
    EXPECT_EQ(p.source, ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT);
    EXPECT_EQ(p.quote_depth, 30);
    EXPECT_EQ(p.confidence, ECONOMIC_CONFIDENCE::LOW);

    // Axe is never traded: its market day price is the base, a catch-up day
    // carries the last final price.
    EXPECT_EQ(economy_calculate_item_price(&type::Axe, 3, ECONOMIC_PRICE_STATUS::FINAL).source,
              ECONOMIC_PRICE_SOURCE::BASE);
    // Axe's day-1 price, the base of 3, is stored as final. The next line then carries it into day
    // 3.
    EconomicItemPrice axe = economy_calculate_item_price(&type::Axe, 1, ECONOMIC_PRICE_STATUS::FINAL);
    economy_store_final_price(axe);
    std::vector<EconomicItemPrice> carried;
    economy_build_carried_prices(3, &carried);
    // The carried list has one entry per configured item, 11 here, in configuration order. Index 0
    // is Berry, 4 is Log, 5 is Axe.
    ASSERT_EQ(carried.size(), 11u);
    EXPECT_EQ(carried[5].item_type, &type::Axe);
    EXPECT_EQ(carried[5].source, ECONOMIC_PRICE_SOURCE::CARRIED);
    EXPECT_EQ(carried[5].price, 3);
    EXPECT_EQ(carried[4].price, 6);
    // An item with no earlier final price gets the base as its carried entry, still marked FINAL.
    EXPECT_EQ(carried[0].source, ECONOMIC_PRICE_SOURCE::BASE) << "no final Berry price yet";
    EXPECT_EQ(carried[0].status, ECONOMIC_PRICE_STATUS::FINAL);

    // An item without a configuration row is priced 0 from the base.
    economy_runtime().configs.pop_back();
    std::vector<EconomicItemPrice> prices;
    economy_build_prices(3, ECONOMIC_PRICE_STATUS::PROVISIONAL, &prices);
    ASSERT_EQ(prices.size(), 11u);
    EXPECT_EQ(prices[10].item_type, &type::Flour);
    EXPECT_EQ(prices[10].price, 0);
    carried.clear();
    economy_build_carried_prices(3, &carried);
    EXPECT_EQ(carried.size(), 10u);
}

// A final price stored twice with the same price and source is a no-op that keeps the first entry.
// The different eligible volume of 99 is not written.
TEST_F(Economy, ClosedDaysAreWrittenOnce) {
    EconomicItemPrice price = economy_calculate_item_price(&type::Log, 2, ECONOMIC_PRICE_STATUS::FINAL);
    economy_store_final_price(price);
    EconomicItemPrice same = price;
    same.eligible_volume = 99;  // only price and source are compared
    economy_store_final_price(same);
    ASSERT_EQ(economy_runtime().final_prices.size(), 1u);
    EXPECT_EQ(economy_runtime().final_prices[0].eligible_volume, 0);
    EconomicItemPrice other = price;
    other.price = 2;
    // The logger is installed inside the death statement, so the dying process logs the message
    // the pattern matches. Any change of price, here from 1 to 2, aborts with the day, item and
    // both values.
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_final_price(other);
        },
        "attempted to mutate final economic price day=2 item=Log old=1 new=2");
    other = price;
    // A change of source alone also aborts, even with the same price.
    other.source = ECONOMIC_PRICE_SOURCE::CARRIED;
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_final_price(other);
        },
        "attempted to mutate final economic price");

    // A daily record is compared only on nominal value added. A second store with a different
    // world wealth is dropped, and the first record's 0 stays.
    EconomyDailyRecord record;
    record.gdp.game_day = 2;
    record.gdp.nominal_value_added = 13;
    economy_store_daily_record(record);
    EconomyDailyRecord again = record;
    again.world_wealth = 500;  // only the nominal value added is compared
    economy_store_daily_record(again);
    ASSERT_EQ(economy_runtime().daily_records.size(), 1u);
    EXPECT_EQ(economy_runtime().daily_records[0].world_wealth, 0);
    // A changed nominal value added for the same day aborts.
    again.gdp.nominal_value_added = 14;
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_daily_record(again);
        },
        "attempted to mutate final GDP day=2");

    EconomicWealthSnapshot wealth;
    wealth.owner_id = player_id{5};
    wealth.total = 40;
    wealth.lines.push_back(EconomicWealthLine{&type::Bread, 1, 12, 12, ECONOMIC_PRICE_SOURCE::BASE});
    // The second store for player 5 on day 2, total 41, is ignored and the first total 40 stays.
    economy_store_daily_player_wealth(2, wealth);
    wealth.total = 41;
    economy_store_daily_player_wealth(2, wealth);
    // Clearing the caller's lines after storing leaves the stored snapshot's one line in place.
    wealth.lines.clear();  // the stored entry owns a copy
    ASSERT_EQ(economy_runtime().daily_player_wealth.size(), 1u);
    EXPECT_EQ(economy_find_daily_player_wealth(player_id{5}, 2)->snapshot.total, 40);
    EXPECT_EQ(economy_find_daily_player_wealth(player_id{5}, 2)->snapshot.lines.size(), 1u);
    // Previous closing wealth looks only at days before the given one. For day 2 there is none, so
    // it is 0. For day 9, day 2's total of 40 is found. Player 6, who has no entry, gets 0.
    EXPECT_EQ(economy_previous_closing_wealth(player_id{5}, 2), 0);
    EXPECT_EQ(economy_previous_closing_wealth(player_id{5}, 9), 40);
    EXPECT_EQ(economy_previous_closing_wealth(player_id{6}, 9), 0);
}

// Builds a day price list from item and price pairs, all marked VWAP, for the GDP and wealth tests
// to pass in directly.
std::vector<EconomicItemPrice> day_prices(std::initializer_list<std::pair<Type, s64>> entries) {
    std::vector<EconomicItemPrice> prices;
    for (const auto& [item, value] : entries) {
        EconomicItemPrice price;
        price.item_type = item;
        price.price = value;
        price.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
        prices.push_back(price);
    }
    return prices;
}

// Flour is priced 6 and wheat 1 on the day. Event 1 on day 1 makes 3 flour from 5 wheat: nominal
// output 18, inputs 5, value added 13. The real figures use other unit prices, giving 15 for 3
// flour and 5 for 5 wheat, so 10 added. Event 2 is stamped on day 2 and is not counted for day 1.
// The trailing true is echoed as partial.
TEST_F(Economy, GdpAtDayAndFrozenPricesAndItsInvalidCases) {
    const auto prices = day_prices({{&type::Flour, 6}, {&type::ItemWheat, 1}});
    const auto accept = [](const EconomicProductionEvent& event) { return economy_accept_production_event(&event, false); };
    ASSERT_TRUE(accept(make_event(1, 7, noon_of(1), {output_line(&type::Flour, 3), input_line(&type::ItemWheat, 5)})));
    ASSERT_TRUE(accept(make_event(2, 7, noon_of(2), {output_line(&type::Flour, 50)})));
    EconomicGDP gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::FINAL, prices, true);
    EXPECT_TRUE(gdp.valid);
    EXPECT_TRUE(gdp.partial);
    EXPECT_EQ(gdp.nominal_output, 18);
    EXPECT_EQ(gdp.nominal_inputs, 5);
    EXPECT_EQ(gdp.nominal_value_added, 13);
    EXPECT_EQ(gdp.real_output, 15);
    EXPECT_EQ(gdp.real_inputs, 5);
    EXPECT_EQ(gdp.real_value_added, 10);
    EXPECT_EQ(gdp.event_count, 1);

    // A line without a day price: invalid, figures 0, the event still counted.
    ASSERT_TRUE(accept(make_event(3, 7, noon_of(1), {output_line(&type::Bread, 1)})));
    gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
    EXPECT_FALSE(gdp.valid);
    EXPECT_EQ(gdp.nominal_output, 0);
    EXPECT_EQ(gdp.real_value_added, 0);
    EXPECT_EQ(gdp.event_count, 2);

    // Output beyond 64 bits: invalid.
    ASSERT_TRUE(accept(make_event(4, 7, noon_of(3), {output_line(&type::Flour, MAX / 2)})));
    gdp = economy_calculate_gdp(3, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
    EXPECT_FALSE(gdp.valid);
    EXPECT_EQ(gdp.event_count, 1);
    EXPECT_EQ(gdp.nominal_output, 0);
    // An empty day is valid and zero.
    gdp = economy_calculate_gdp(9, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices, false);
    EXPECT_TRUE(gdp.valid);
    EXPECT_EQ(gdp.event_count, 0);
}

// make_holding takes id, owner, item, count and an optional state. Player 5 holds 20 + 10 gold and
// 4 reserved bread. Player 6 holds 7 plain logs plus 3 destroyed-and-reserved ones. Holding 4 has
// owner 0 and holding 5 is empty.
TEST_F(Economy, WealthOfPlayersAndWorld) {
    const auto prices = day_prices({{&type::Bread, 12}, {&type::Log, 2}});
    economy_seed_holding(make_holding(1, 5, &type::Gold, 20));
    economy_seed_holding(make_holding(2, 5, &type::Gold, 10));
    economy_seed_holding(make_holding(3, 5, &type::Bread, 4, ITEM_STATE::RESERVED));
    economy_seed_holding(make_holding(4, 0, &type::Bread, 100));       // no owner: counts nowhere
    economy_seed_holding(make_holding(5, 6, &type::Log, 0));           // empty: not kept
    economy_seed_holding(make_holding(6, 6, &type::Log, 3, ITEM_STATE::DESTROYED_AND_RESERVED));
    economy_seed_holding(make_holding(7, 6, &type::Log, 7));
    EXPECT_EQ(economy_runtime().holdings.size(), 5u);

    EconomicWealthSnapshot five = economy_build_wealth(player_id{5}, 3, ECONOMIC_PRICE_STATUS::FINAL, prices);
    EXPECT_TRUE(five.valid);
    EXPECT_EQ(five.gold, 30);
    ASSERT_EQ(five.lines.size(), 1u);
    EXPECT_EQ(five.lines[0].item_type, &type::Bread);
    EXPECT_EQ(five.lines[0].quantity, 4);
    EXPECT_EQ(five.lines[0].unit_price, 12);
    EXPECT_EQ(five.lines[0].value, 48);
    EXPECT_EQ(five.lines[0].price_source, ECONOMIC_PRICE_SOURCE::MARKET_VWAP);
    EXPECT_EQ(five.non_gold_value, 48);
    EXPECT_EQ(five.total, 78);
    // World wealth is 30 gold + 4 bread × 12 + 7 logs × 2 = 92. Neither the ownerless bread nor
    // the destroyed-and-reserved logs contribute.
    const EconomyWorldWealth world = economy_world_wealth(prices);
    EXPECT_TRUE(world.valid);
    EXPECT_EQ(world.gold_supply, 30);
    EXPECT_EQ(world.world_wealth, 30 + 48 + 14);

    // A stack turning DESTROYED leaves, a RESERVED one stays.
    ItemStack stack;
    stack.id = item_id{7};
    stack.owner_id = player_id{6};
    stack.item_type = &type::Log;
    stack.count = 7;
    stack.state = ITEM_STATE::DESTROYED;
    // Projecting stack 7 as DESTROYED takes its 14 out of world wealth.
    economy_project_holding(&stack);
    EXPECT_EQ(economy_world_wealth(prices).world_wealth, 30 + 48);
    // The same stack projected again as RESERVED, now owned by player 5, comes back and counts for
    // player 5: 78 + 14.
    stack.state = ITEM_STATE::RESERVED;
    stack.owner_id = player_id{5};
    economy_project_holding(&stack);
    EXPECT_EQ(economy_build_wealth(player_id{5}, 3, ECONOMIC_PRICE_STATUS::FINAL, prices).total, 78 + 14);
    // Removing holding 7 leaves player 6 with no lines.
    economy_remove_holding(item_id{7});
    EXPECT_EQ(economy_build_wealth(player_id{6}, 3, ECONOMIC_PRICE_STATUS::FINAL, prices).lines.size(), 0u);

    // A missing price makes both invalid; the player's lines stay.
    const auto no_bread = day_prices({{&type::Log, 2}});
    EconomicWealthSnapshot priceless = economy_build_wealth(player_id{5}, 3, ECONOMIC_PRICE_STATUS::FINAL, no_bread);
    EXPECT_FALSE(priceless.valid);
    EXPECT_EQ(priceless.gold, 30);
    EXPECT_EQ(priceless.total, 0);
    ASSERT_EQ(priceless.lines.size(), 1u);
    EXPECT_EQ(priceless.lines[0].quantity, 4);
    EXPECT_FALSE(economy_world_wealth(no_bread).valid);
    EXPECT_EQ(economy_world_wealth(no_bread).gold_supply, 30);

    // Beyond 64 bits: invalid.
    economy_seed_holding(make_holding(8, 5, &type::Bread, MAX / 4));
    EconomicWealthSnapshot huge = economy_build_wealth(player_id{5}, 3, ECONOMIC_PRICE_STATUS::FINAL, prices);
    EXPECT_FALSE(huge.valid);
    EXPECT_EQ(huge.total, 0);
    EXPECT_FALSE(economy_world_wealth(prices).valid);
    EXPECT_EQ(economy_world_wealth(prices).world_wealth, 0);

    // The snapshot of a player with nothing: zero and valid.
    EconomicWealthSnapshot none = economy_build_wealth(player_id{9}, 3, ECONOMIC_PRICE_STATUS::FINAL, prices);
    EXPECT_TRUE(none.valid);
    EXPECT_EQ(none.total, 0);
    EXPECT_TRUE(none.lines.empty());
    // The copy owns its own lines. Deinit clears the original's lines and marks it invalid without
    // touching the copy, and it accepts a null pointer.
    EconomicWealthSnapshot copy = economy_copy_wealth(five);
    economy_deinit_wealth(&five);
    EXPECT_TRUE(five.lines.empty());
    EXPECT_FALSE(five.valid);
    EXPECT_EQ(copy.lines.size(), 1u);
    economy_deinit_wealth(nullptr);
}

// Each case gives the epoch, the open day, a stored first day and partial flag, and the expected
// open day, first day and partial flag. A stored first day of 0 means none, so the first day
// becomes the open day. Partial is then set when the epoch falls inside that day, regardless of
// the flag given: 100000 is inside day 2, while 86400 is day 2's start. A stored first day of 3
// and its flag stand.
TEST(EconomyStart, EpochOpenDayFirstDayAndFrozenBasis) {
    struct Case {
        const char* name;
        f64 epoch;
        s64 open_day;
        s64 first_day;
        bool partial_given;
        s64 open;
        s64 first;
        bool partial;
    };
    const Case cases[] = {
        {"epoch inside day 2", 100000.0, 2, 0, false, 2, 2, true},
        {"epoch at the start of day 2", 86400.0, 2, 0, true, 2, 2, false},
        {"open day 0 becomes 1", 21600.0, 0, 0, false, 1, 1, true},
        {"a stored first day stands", 500000.0, 7, 3, false, 7, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset with false also clears the configuration, so it is reloaded before each start.
        economy_reset_runtime(false);
        test::load_compiled_economy_config();
        economy_initialize_runtime(c.epoch, c.open_day, {}, c.first_day, c.partial_given);
        const EconomyRuntime& r = economy_runtime();
        EXPECT_TRUE(r.active);
        EXPECT_EQ(r.accounting_epoch, c.epoch);
        EXPECT_EQ(r.open_day, c.open);
        EXPECT_EQ(r.first_day, c.first);
        EXPECT_EQ(r.first_day_partial, c.partial);
        ASSERT_EQ(r.frozen_configs.size(), 11u) << "an empty frozen list freezes the configuration";
    }
    // A non-empty frozen list is kept as given. An item missing from it, such as Bread, is looked
    // up in the current configuration instead.
    std::vector<EconomyItemConfig> frozen = {EconomyItemConfig{&type::Log, 9, 1, 1}};
    economy_initialize_runtime(0.0, 1, frozen, 0, false);
    ASSERT_EQ(economy_runtime().frozen_configs.size(), 1u);
    EXPECT_EQ(economy_frozen_item_config(&type::Log)->base_price, 9);
    EXPECT_EQ(economy_frozen_item_config(&type::Bread)->base_price, 12) << "falls back to the current row";

    // Reset with true keeps the 11 configuration rows but deactivates the economy, sets the epoch
    // to -1 and restarts event ids at 1.
    economy_reset_runtime(true);
    EXPECT_FALSE(economy_runtime().active);
    EXPECT_EQ(economy_runtime().accounting_epoch, -1.0);
    EXPECT_EQ(economy_runtime().configs.size(), 11u);
    EXPECT_EQ(economy_allocate_event_id(), economic_event_id{1});
    // Reset with false empties the configuration rows, but the configuration version survives.
    economy_reset_runtime(false);
    EXPECT_TRUE(economy_runtime().configs.empty());
    EXPECT_EQ(economy_runtime().config_version, 1) << "the version stays";
}

// Open day 5 and a clock in day 9: one call closes days 5 to 8, the first
// from the market, the rest carried, and hands each to the port.
TEST_F(Economy, OneFrameClosesEveryEndedDay) {
    // Player 1 holds 50 gold and player 2 holds 10 logs. The only fill, 25 logs at 3 at noon of
    // day 5, gives day 5 a VWAP price of 3.
    test::start_test_economy(0.0, 5);
    add_test_player(1);
    add_test_player(2);
    add_test_player(0);  // gaia never gets wealth
    economy_seed_holding(make_holding(1, 1, &type::Gold, 50));
    economy_seed_holding(make_holding(2, 2, &type::Log, 10));
    economy_project_transaction(block_id{900}, make_fill(1, &type::Log, 3, 25, noon_of(5)));

    economy_advance_day(noon_of(5));
    EXPECT_TRUE(recorded_economy_writes().days.empty()) << "the open day has not ended";
    // From noon of day 9, days 5 to 8 close in one call. Each close is written as the pair of the
    // closed day and the next day. That makes 4 days × 11 items = 44 final prices.
    economy_advance_day(noon_of(9));
    EXPECT_EQ(economy_runtime().open_day, 9);
    EXPECT_EQ(recorded_economy_writes().days, (std::vector<std::pair<s64, s64>>{{5, 6}, {6, 7}, {7, 8}, {8, 9}}));
    ASSERT_EQ(economy_runtime().final_prices.size(), 44u);
    for (s64 day = 5; day <= 8; ++day) {
        SCOPED_TRACE(day);
        ASSERT_EQ(economy_final_price_positions(day).size(), 11u);
        const EconomicItemPrice& log = economy_runtime().final_prices[economy_final_price_positions(day)[4]];
        const EconomicItemPrice& axe = economy_runtime().final_prices[economy_final_price_positions(day)[5]];
        // Day 5 prices Log from the market. Days 6 to 8 carry that 3 forward, and Axe carries its
        // day-5 base.
        EXPECT_EQ(log.price, 3);
        EXPECT_EQ(log.source, day == 5 ? ECONOMIC_PRICE_SOURCE::MARKET_VWAP : ECONOMIC_PRICE_SOURCE::CARRIED);
        EXPECT_EQ(axe.source, day == 5 ? ECONOMIC_PRICE_SOURCE::BASE : ECONOMIC_PRICE_SOURCE::CARRIED);
        EXPECT_EQ(log.status, ECONOMIC_PRICE_STATUS::FINAL);
        const EconomyDailyRecord* record = economy_find_daily_record(day);
        ASSERT_NE(record, nullptr);
        // Each closed day values world wealth at 50 gold + 10 logs × 3 = 80. Wealth is recorded
        // for players 1 and 2 only, never for player 0.
        EXPECT_EQ(record->world_wealth, 50 + 30);
        EXPECT_EQ(record->gdp.status, ECONOMIC_PRICE_STATUS::FINAL);
        EXPECT_EQ(economy_daily_player_wealth_positions(day).size(), 2u);
        EXPECT_EQ(economy_find_daily_player_wealth(player_id{2}, day)->snapshot.total, 30);
        EXPECT_EQ(economy_find_daily_player_wealth(player_id{0}, day), nullptr);
    }
    economy_advance_day(noon_of(9));
    EXPECT_EQ(recorded_economy_writes().days.size(), 4u) << "with the open day today nothing happens";

    // An inactive economy closes nothing.
    economy_reset_runtime(true);
    economy_advance_day(noon_of(20));
    EXPECT_EQ(recorded_economy_writes().days.size(), 4u);
}

TEST_F(Economy, OnlyThePartialFirstDaysGdpIsPartial) {
    // An epoch of 100000 falls inside day 2, so day 2 is the partial first day. Closing to day 4
    // makes the records for days 2 and 3.
    test::start_test_economy(100000.0, 2);  // first day 2, partial
    economy_advance_day(noon_of(4));
    EXPECT_TRUE(economy_find_daily_record(2)->gdp.partial);
    EXPECT_FALSE(economy_find_daily_record(3)->gdp.partial);
    // The history is newest first, so entry 1 is day 2.
    EXPECT_TRUE(economy_build_snapshot(player_id{1}, noon_of(4)).history.at(1).partial);
}

TEST_F(Economy, SnapshotHistoryListsUpToThirtyClosedDaysNewestFirst) {
    add_test_player(1);
    economy_seed_holding(make_holding(1, 1, &type::Gold, 7));
    // Advancing from the default start to noon of day 40 closes days 1 to 39.
    economy_advance_day(noon_of(40));
    EXPECT_EQ(economy_runtime().daily_records.size(), 39u);
    struct Case {
        s64 today;
        std::vector<s64> days;
    };
    std::vector<s64> thirty;
    for (s64 d = 39; d >= 10; --d) thirty.push_back(d);
    // History holds at most 30 closed days before the snapshot's day, newest first. Day 40 shows
    // 39 down to 10, day 3 shows 2 and 1, and day 1 shows nothing. Previous closing wealth is
    // player 1's 7 gold from any day after the first.
    const Case cases[] = {{40, thirty}, {3, {2, 1}}, {1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.today);
        const EconomySnapshot snapshot = economy_build_snapshot(player_id{1}, noon_of(c.today));
        std::vector<s64> days;
        for (const EconomicDailySummary& row : snapshot.history) days.push_back(row.game_day);
        EXPECT_EQ(days, c.days);
        EXPECT_EQ(snapshot.game_day, c.today);
        EXPECT_EQ(snapshot.status, ECONOMIC_PRICE_STATUS::PROVISIONAL);
        EXPECT_EQ(snapshot.prices.size(), 11u);
        EXPECT_EQ(snapshot.previous_closing_wealth, c.today > 1 ? 7 : 0);
    }
    // A day with invalid world wealth shows invalid; a player without a
    // closing entry shows 0.
    economy_runtime().daily_records[economy_runtime().index.daily_record_by_day.at(39)].wealth_valid = false;
    // Player 2 holds nothing and has no closing entries, so every wealth figure is 0 and the live
    // snapshot is still valid.
    const EconomySnapshot other = economy_build_snapshot(player_id{2}, noon_of(40));
    EXPECT_FALSE(other.history[0].valid);
    EXPECT_TRUE(other.history[1].valid);
    EXPECT_EQ(other.history[0].player_closing_wealth, 0);
    EXPECT_EQ(other.history[0].world_wealth, 7);
    EXPECT_EQ(other.previous_closing_wealth, 0);
    EXPECT_TRUE(other.player_wealth.valid);
    EXPECT_EQ(other.player_wealth.gold, 0);
    EXPECT_EQ(other.player_wealth.total, 0);
    EXPECT_TRUE(other.player_wealth.lines.empty());
    EXPECT_EQ(economy_build_snapshot(player_id{1}, noon_of(40)).history[0].player_closing_wealth, 7);
}

TEST_F(Economy, AcceptingProductionEvents) {
    // The epoch is 1000 and the open day 1.
    test::start_test_economy(1000.0, 1);
    EconomicProductionEvent event = make_event(500, 3, 1000.0, {output_line(&type::Log, 2)});
    // Accepting the same event id again still returns true, but the event is stored and written
    // once. The id allocator then moves past the accepted id 500.
    EXPECT_TRUE(economy_accept_production_event(&event, true)) << "stamped exactly at the epoch";
    EXPECT_TRUE(economy_accept_production_event(&event, true));
    EXPECT_EQ(economy_runtime().events.size(), 1u);
    EXPECT_EQ(recorded_economy_writes().events, std::vector<economic_event_id>{economic_event_id{500}})
        << "accepted and written once";
    EXPECT_GE(economy_allocate_event_id().value, 501u);

    struct Case {
        const char* name;
        u64 id;
        u64 producer;
        f64 at;
    };
    // Refused cases: id 0, producer 0, the largest double just below the epoch, NaN and infinity.
    // None of them changes the stored events or the writes.
    const Case refused[] = {{"id 0", 0, 3, 2000.0},
                            {"producer 0", 501, 0, 2000.0},
                            {"a moment before the epoch", 502, 3, std::nextafter(1000.0, 0.0)},
                            {"NaN", 503, 3, std::nan("")},
                            {"infinity", 504, 3, INFINITY}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const EconomicProductionEvent bad = make_event(c.id, c.producer, c.at, {output_line(&type::Log, 2)});
        EXPECT_FALSE(economy_accept_production_event(&bad, true));
    }
    EXPECT_FALSE(economy_accept_production_event(nullptr, true));
    EXPECT_EQ(economy_runtime().events.size(), 1u);
    EXPECT_EQ(recorded_economy_writes().events.size(), 1u);
}

// Adds a committed-change journal state and one grouped chunk at (0, 0). The journal state is
// released before the economy stops, the reverse of the set-up order.
class EconomyConsumerRow : public Economy {
protected:
    void SetUp() override {
        Economy::SetUp();
        reset_committed_change_state_for_test();
        group_ = make_grouped_chunk(chunk_key{0, 0});
    }
    void TearDown() override {
        release_committed_change_state_after_test();
        Economy::TearDown();
    }
    ChunkGroup* group_ = nullptr;
};

// The consumer's ECONOMIC_PRODUCTION row: the group's event is accepted,
// written and taken out of the group; an event stamped before the epoch is
// dropped with a warning and the server goes on.
TEST_F(EconomyConsumerRow, AcceptsTheGroupsEventOrDropsOneBeforeTheEpoch) {
    // The epoch is 5000 and the clock reads 6000. Both events are recorded with id 0 and receive
    // nonzero ids from the group. The event stamped -1 ends up created at the clock's 6000, while
    // the one stamped 4999 keeps its stamp.
    test::start_test_economy(5000.0, 1);
    world_clock().elapsed_game_seconds = 6000.0;
    const economic_event_id good =
        record_economic_production_event(group_, make_event(0, 3, -1.0, {output_line(&type::Log, 4)}));
    const economic_event_id early =
        record_economic_production_event(group_, make_event(0, 3, 4999.0, {output_line(&type::Log, 1)}));
    ASSERT_NE(good.value, 0u);
    ASSERT_EQ(group_->economic_events.events.size(), 2u);
    EXPECT_EQ(find_chunk_group_economic_event(group_, early)->game_created, 4999.0);
    // Lookups of an unknown id, or with a null group, return null.
    EXPECT_EQ(find_chunk_group_economic_event(group_, economic_event_id{999}), nullptr);
    EXPECT_EQ(find_chunk_group_economic_event(nullptr, good), nullptr);

    test::LogCapture log;
    // Committing the group's journal hands over both events, which leaves the group empty. Only
    // the event stamped 6000 is accepted and written. The one stamped 4999, before the epoch, is
    // dropped with one warning naming its id, its stamp and the epoch.
    for (const CommittedWorldChange& change : group_->committed_changes.changes) commit_server_economic_event(change);
    EXPECT_TRUE(group_->economic_events.events.empty());
    ASSERT_EQ(economy_runtime().events.size(), 1u);
    EXPECT_EQ(economy_runtime().events.at(good.value).game_created, 6000.0);
    EXPECT_EQ(recorded_economy_writes().events, std::vector<economic_event_id>{good});
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Dropped economic production event id=" +
                                                    std::to_string(early.value) +
                                                    " game_created=4999: it is not stamped at or after the "
                                                    "accounting epoch 5000."});
    EXPECT_TRUE(log_flags_has(log.lines()[0].flags, Log_Flags::WARNING));

    // An event missing from its group is a broken invariant.
    const CommittedWorldChange missing{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE,
                                       777, 1, group_->id.value};
    EXPECT_DEATH(
        {
            install_project_logger();
            commit_server_economic_event(missing);
        },
        "server economic event commit failed id=777");
}

}  // namespace
}  // namespace tamrik
