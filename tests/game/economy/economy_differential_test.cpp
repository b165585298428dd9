// The indexed runtime against the full scans written out step by step: random
// fills, quotes, holdings and production events over many game days, with
// catch-up days, must give the same day prices, GDP, world and player wealth,
// closed days and snapshots as a plain economy that scans every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "economy_test_support.h"

namespace tamrik {
namespace {

// Runs a seeded random walk of market changes against the runtime economy and against
// PlainEconomy, which recomputes every figure by scanning its own copies of trades, quotes,
// holdings and production events. Each change goes to the runtime through its projection calls and
// is mirrored by hand into the plain tables, so both sides see the same inputs. Time then moves
// forward by hours or by several days, and both sides close days through the same sequence of
// calls. Closed days are compared after every step, and provisional snapshots for every player id
// are compared at random frames and once at the end.
constexpr f64 DAY = 86400.0;

// ---- the plain economy: every rule as a scan over whole tables ----

struct PlainEconomy {
    // Fills created before this moment are left out of every VWAP; the negated comparison also
    // drops a NaN creation time.
    f64 epoch = 0.0;
    // First day not yet closed; advance() closes each day below the current day and moves this
    // past it.
    s64 open_day = 1;
    s64 first_day = 1;
    // Only the first day's GDP, closed or provisional, carries this as its partial flag.
    bool first_day_partial = false;
    std::vector<EconomyItemConfig> configs;
    std::map<u64, EconomyTradeRecord> trades;
    // Order matters: midpoint() keeps the earliest quote among equal best prices, and that quote's
    // owner decides the same-owner check, so updates replace in place rather than append.
    std::vector<EconomyQuote> quotes;  // in list order
    // Keyed by stack id, so map iteration order is stack id order, which sets the first-seen order
    // of wealth lines.
    std::map<u64, EconomyHolding> holdings;
    std::map<u64, EconomicProductionEvent> events;
    // Every closed day's prices, appended day by day in item list order; this is the history that
    // carried prices read.
    std::vector<EconomicItemPrice> final_prices;
    std::vector<EconomyDailyRecord> records;
    std::vector<EconomyDailyPlayerWealth> wealth;
    std::vector<player_id> players;

    // Products and sums are built in 128 bits and narrowed only at the end, so a large quantity
    // times price overflows into a not-ok result instead of wrapping.
    static s128 wide(s64 v) { return static_cast<s128>(v); }

    // Linear scan; an item with no config row gives nullptr, which later code treats as an
    // unpriced or invalid item.
    const EconomyItemConfig* config(Type item) const {
        for (const EconomyItemConfig& c : configs) {
            if (c.item_type == item) return &c;
        }
        return nullptr;
    }
    // Latest final price strictly before the given day; with none yet, nullptr, and callers fall
    // back to the base price.
    const EconomicItemPrice* previous_final(Type item, s64 day) const {
        const EconomicItemPrice* best = nullptr;
        for (const EconomicItemPrice& p : final_prices) {
            if (p.item_type != item || p.game_day >= day) continue;
            if (best == nullptr || p.game_day > best->game_day) best = &p;
        }
        return best;
    }
    // Reads the book as it stands when called, not as of any day. Best bid is the highest price
    // and best ask the lowest, ignoring zero-volume quotes. Returns not-ok when either side is
    // empty, both best quotes share an owner, or the book is crossed.
    EconomyMidpoint midpoint(Type item, s64 minimum) const {
        const EconomyQuote* bid = nullptr;
        const EconomyQuote* ask = nullptr;
        for (const EconomyQuote& q : quotes) {
            if (q.item_type != item || q.volume < 1) continue;
            if (q.is_bid && (bid == nullptr || q.price > bid->price)) bid = &q;
            if (!q.is_bid && (ask == nullptr || q.price < ask->price)) ask = &q;
        }
        if (bid == nullptr || ask == nullptr || bid->owner_id == ask->owner_id || ask->price < bid->price) return {};
        // Depth is the total volume at the best price level on each side, not only the volume of
        // the chosen quote.
        s128 bid_depth = 0, ask_depth = 0;
        for (const EconomyQuote& q : quotes) {
            if (q.item_type != item || q.volume < 1) continue;
            if (q.is_bid && q.price == bid->price) bid_depth += q.volume;
            if (!q.is_bid && q.price == ask->price) ask_depth += q.volume;
        }
        if (bid_depth < minimum || ask_depth < minimum) return {};
        // Rounds down because ask is at least bid: bid 5 and ask 8 give 5 + 3/2 = 6.
        const EconomyNarrowed price = economy_int128_to_s64(wide(bid->price) + (wide(ask->price) - bid->price) / 2);
        const EconomyNarrowed depth = economy_int128_to_s64(std::min(bid_depth, ask_depth));
        if (!price.ok || !depth.ok) return {};
        return {price.value, depth.value, true};
    }
    // Price rule, first match wins: VWAP of that day's eligible fills when volume reaches the
    // minimum, then the book midpoint, then the last final price, then the base price. Items
    // without a config row keep the default price; untradeable items stay at base.
    EconomicItemPrice price(Type item, s64 day, ECONOMIC_PRICE_STATUS status) const {
        EconomicItemPrice out;
        out.item_type = item;
        out.game_day = day;
        out.status = status;
        const EconomyItemConfig* row = config(item);
        if (row == nullptr) return out;
        out.price = row->base_price;
        if (!economy_item_tradeable(item)) return out;
        s128 pv = 0, v = 0;
        for (const auto& [id, record] : trades) {
            const Transaction& t = record.transaction;
            // Self-trades, zero prices and zero volumes are excluded, as are fills of other days
            // or from before the epoch.
            if (t.item_type != item || !(t.game_created >= epoch) || economy_day_from_created(t.game_created) != day ||
                t.buyer_id == t.seller_id || t.price < 1 || t.volume < 1) {
                continue;
            }
            pv += wide(t.price) * t.volume;
            v += t.volume;
        }
        const EconomyNarrowed volume = economy_int128_to_s64(v);
        // Eligible volume is reported even when it falls short of the minimum and the price comes
        // from elsewhere.
        if (volume.ok) out.eligible_volume = volume.value;
        if (volume.ok && volume.value >= row->minimum_daily_volume) {
            // Half-up rounding: fills 1@3 and 1@4 give pv 7, v 2, and (7 + 1) / 2 = 4.
            const EconomyNarrowed vwap = economy_int128_to_s64((pv + v / 2) / v);
            if (vwap.ok && vwap.value >= 1) {
                out.price = vwap.value;
                out.source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP;
                out.confidence = ECONOMIC_CONFIDENCE::QUALIFIED;
                return out;
            }
        }
        const EconomyMidpoint m = midpoint(item, row->minimum_quote_depth);
        // A midpoint price leaves confidence at its default; only a VWAP is marked qualified.
        if (m.ok) {
            out.price = m.price;
            out.quote_depth = m.depth;
            out.source = ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT;
            return out;
        }
        if (const EconomicItemPrice* carried = previous_final(item, day)) {
            out.price = carried->price;
            out.source = ECONOMIC_PRICE_SOURCE::CARRIED;
        }
        return out;
    }
    // One price per item in economy_item_types() order, the order the runtime's lists are compared
    // in.
    std::vector<EconomicItemPrice> prices(s64 day, ECONOMIC_PRICE_STATUS status) const {
        std::vector<EconomicItemPrice> out;
        for (Type item : economy_item_types()) out.push_back(price(item, day, status));
        return out;
    }
    // Prices for days closed during catch-up: no fills or book are read, only the previous final
    // price or else the base price.
    std::vector<EconomicItemPrice> carried(s64 day) const {
        std::vector<EconomicItemPrice> out;
        for (Type item : economy_item_types()) {
            const EconomyItemConfig* row = config(item);
            EconomicItemPrice p;
            p.item_type = item;
            p.price = row->base_price;
            p.game_day = day;
            p.status = ECONOMIC_PRICE_STATUS::FINAL;
            if (const EconomicItemPrice* previous = previous_final(item, day)) {
                p.price = previous->price;
                p.source = ECONOMIC_PRICE_SOURCE::CARRIED;
            }
            out.push_back(p);
        }
        return out;
    }
    static const EconomicItemPrice* find(const std::vector<EconomicItemPrice>& list, Type item) {
        for (const EconomicItemPrice& p : list) {
            if (p.item_type == item) return &p;
        }
        return nullptr;
    }
    // Values each production line of the day twice, nominal at the given list price and real at
    // the config base price. Example: output 3 Bread at price 5 with base 4, input 2 Flour at
    // price 2 with base 3, gives nominal 15 - 4 = 11 and real 12 - 6 = 6.
    EconomicGDP gdp(s64 day, ECONOMIC_PRICE_STATUS status, const std::vector<EconomicItemPrice>& list,
                    bool partial) const {
        EconomicGDP out;
        out.game_day = day;
        out.status = status;
        out.partial = partial;
        out.valid = true;
        s128 no = 0, ni = 0, ro = 0, ri = 0;
        for (const auto& [id, e] : events) {
            // Events are matched by creation day only, with no epoch filter.
            if (economy_day_from_created(e.game_created) != day) continue;
            out.event_count += 1;
            for (s32 i = 0; i < e.line_count; ++i) {
                const EconomicProductionLine& line = e.lines[static_cast<std::size_t>(i)];
                const EconomicItemPrice* p = find(list, line.item_type);
                const EconomyItemConfig* frozen = config(line.item_type);
                // A line with no price or config makes the day invalid, but the remaining lines
                // and the event count are still tallied.
                if (p == nullptr || frozen == nullptr) {
                    out.valid = false;
                    continue;
                }
                const bool output = line.direction == ECONOMIC_FLOW_DIRECTION::OUTPUT;
                (output ? no : ni) += wide(line.quantity) * p->price;
                (output ? ro : ri) += wide(line.quantity) * frozen->base_price;
            }
        }
        const EconomyNarrowed n[] = {economy_int128_to_s64(no), economy_int128_to_s64(ni),
                                     economy_int128_to_s64(no - ni), economy_int128_to_s64(ro),
                                     economy_int128_to_s64(ri), economy_int128_to_s64(ro - ri)};
        // Any narrowing overflow invalidates the whole GDP, and then no amount is filled in.
        for (const EconomyNarrowed& x : n) out.valid = out.valid && x.ok;
        if (out.valid) {
            out.nominal_output = n[0].value;
            out.nominal_inputs = n[1].value;
            out.nominal_value_added = n[2].value;
            out.real_output = n[3].value;
            out.real_inputs = n[4].value;
            out.real_value_added = n[5].value;
        }
        return out;
    }
    // Owner 0, empty stacks and destroyed stacks never count; reserved stacks do.
    static bool counts(const EconomyHolding& h) {
        return h.owner_id.value != 0 && h.count >= 1 && !has_flag(h.state, ITEM_STATE::DESTROYED);
    }
    EconomyWorldWealth world(const std::vector<EconomicItemPrice>& list) const {
        s128 w = 0, g = 0;
        bool valid = true;
        for (const auto& [id, h] : holdings) {
            if (!counts(h)) continue;
            // Gold is worth one per unit and is added both to world wealth and to gold supply.
            if (h.item_type == &type::Gold) {
                w += h.count;
                g += h.count;
            } else if (const EconomicItemPrice* p = find(list, h.item_type)) {
                w += wide(h.count) * p->price;
            } else {
                valid = false;
            }
        }
        const EconomyNarrowed wn = economy_int128_to_s64(w), gn = economy_int128_to_s64(g);
        // The narrowed values are returned even when narrowing failed; only the flag marks them
        // unusable.
        return {wn.value, gn.value, valid && wn.ok && gn.ok};
    }
    // Sums one owner's counting stacks: gold as a plain amount, other items merged into one line
    // per item type in first-seen order, each valued at the list price with its source.
    EconomicWealthSnapshot player_wealth(player_id owner, s64 day, ECONOMIC_PRICE_STATUS status,
                                         const std::vector<EconomicItemPrice>& list) const {
        EconomicWealthSnapshot s;
        s.owner_id = owner;
        s.game_day = day;
        s.status = status;
        s.valid = true;
        for (const auto& [id, h] : holdings) {
            if (h.owner_id != owner || !counts(h)) continue;
            if (h.item_type == &type::Gold) {
                s.gold += h.count;
                continue;
            }
            auto line = std::find_if(s.lines.begin(), s.lines.end(),
                                     [&](const EconomicWealthLine& l) { return l.item_type == h.item_type; });
            if (line == s.lines.end()) {
                s.lines.push_back(EconomicWealthLine{h.item_type, 0, 0, 0, ECONOMIC_PRICE_SOURCE::BASE});
                line = std::prev(s.lines.end());
            }
            line->quantity += h.count;
        }
        s128 non_gold = 0;
        for (EconomicWealthLine& line : s.lines) {
            const EconomicItemPrice* p = find(list, line.item_type);
            // An item with no price marks the snapshot invalid; its line stays with zero price and
            // value, and the totals keep their defaults.
            if (p == nullptr) {
                s.valid = false;
                continue;
            }
            line.unit_price = p->price;
            line.price_source = p->source;
            line.value = line.quantity * line.unit_price;
            non_gold += line.value;
        }
        if (s.valid) {
            s.non_gold_value = static_cast<s64>(non_gold);
            s.total = static_cast<s64>(non_gold + s.gold);
        }
        return s;
    }
    const EconomyDailyRecord* record(s64 day) const {
        for (const EconomyDailyRecord& r : records) {
            if (r.gdp.game_day == day) return &r;
        }
        return nullptr;
    }
    const EconomicWealthSnapshot* closing(player_id owner, s64 day) const {
        for (const EconomyDailyPlayerWealth& w : wealth) {
            if (w.game_day == day && w.snapshot.owner_id == owner) return &w.snapshot;
        }
        return nullptr;
    }
    // Total of the latest closing before the given day for this owner, or 0 when none was ever
    // stored.
    s64 previous_closing(player_id owner, s64 day) const {
        const EconomyDailyPlayerWealth* best = nullptr;
        for (const EconomyDailyPlayerWealth& w : wealth) {
            if (w.snapshot.owner_id != owner || w.game_day >= day) continue;
            if (best == nullptr || w.game_day > best->game_day) best = &w;
        }
        return best != nullptr ? best->snapshot.total : 0;
    }
    // Closes one day: computes its price list before appending it, then GDP, world wealth and one
    // closing per registered player, all from that same list.
    void finalize(s64 day, bool partial, bool catch_up) {
        const std::vector<EconomicItemPrice> list = catch_up ? carried(day) : prices(day, ECONOMIC_PRICE_STATUS::FINAL);
        for (const EconomicItemPrice& p : list) final_prices.push_back(p);
        EconomyDailyRecord r;
        r.gdp = gdp(day, ECONOMIC_PRICE_STATUS::FINAL, list, partial);
        const EconomyWorldWealth w = world(list);
        r.world_wealth = w.world_wealth;
        r.gold_supply = w.gold_supply;
        r.wealth_valid = w.valid;
        records.push_back(r);
        for (player_id p : players) {
            wealth.push_back({day, player_wealth(p, day, ECONOMIC_PRICE_STATUS::FINAL, list)});
        }
    }
    // Closes every day from open_day up to the day before now. Only the first day closed in a call
    // uses market data; later ones are catch-up. From open day 3 with today 6, day 3 is priced
    // from trades and book, days 4 and 5 are carried.
    void advance(f64 now) {
        const s64 today = economy_day_from_created(now);
        const s64 first_open = open_day;
        while (open_day < today) {
            finalize(open_day, open_day == first_day && first_day_partial, open_day > first_open);
            open_day += 1;
        }
    }
    // Provisional view of the current day plus up to 30 closed days of history, newest first.
    EconomySnapshot snapshot(player_id player, f64 now) const {
        EconomySnapshot s;
        const s64 today = economy_day_from_created(now);
        s.game_day = today;
        s.status = ECONOMIC_PRICE_STATUS::PROVISIONAL;
        s.generated_game_created = now;
        s.prices = prices(today, ECONOMIC_PRICE_STATUS::PROVISIONAL);
        s.nominal_gdp = gdp(today, ECONOMIC_PRICE_STATUS::PROVISIONAL, s.prices, today == first_day && first_day_partial);
        const EconomyWorldWealth w = world(s.prices);
        s.world_wealth = w.world_wealth;
        s.gold_supply = w.gold_supply;
        s.world_wealth_valid = w.valid;
        s.player_wealth = player_wealth(player, today, ECONOMIC_PRICE_STATUS::PROVISIONAL, s.prices);
        s.previous_closing_wealth = previous_closing(player, today);
        // Days with no record, such as those before the first close, are skipped rather than
        // filled with zeros.
        for (s64 day = today - 1; day >= std::max<s64>(1, today - 30); --day) {
            const EconomyDailyRecord* r = record(day);
            if (r == nullptr) continue;
            const EconomicWealthSnapshot* c = closing(player, day);
            // A player without a closing that day, such as owner 0 or an unregistered id, shows 0
            // closing wealth.
            s.history.push_back(EconomicDailySummary{day, r->gdp.nominal_value_added, r->gdp.real_value_added,
                                                     r->world_wealth, r->gold_supply, c != nullptr ? c->total : 0,
                                                     r->gdp.valid && r->wealth_valid, r->gdp.partial});
        }
        return s;
    }
};

// ---- comparisons ----

void expect_same(const EconomicItemPrice& a, const EconomicItemPrice& b) {
    // Item names are streamed into each failure message to show which item diverged.
    EXPECT_EQ(a.item_type, b.item_type);
    EXPECT_EQ(a.price, b.price) << a.item_type->name;
    EXPECT_EQ(a.source, b.source) << a.item_type->name;
    EXPECT_EQ(a.eligible_volume, b.eligible_volume) << a.item_type->name;
    EXPECT_EQ(a.quote_depth, b.quote_depth) << a.item_type->name;
    EXPECT_EQ(a.confidence, b.confidence) << a.item_type->name;
    EXPECT_EQ(a.game_day, b.game_day);
    EXPECT_EQ(a.status, b.status);
}

void expect_same(const EconomicGDP& a, const EconomicGDP& b) {
    EXPECT_EQ(a.game_day, b.game_day);
    EXPECT_EQ(a.nominal_output, b.nominal_output);
    EXPECT_EQ(a.nominal_inputs, b.nominal_inputs);
    EXPECT_EQ(a.nominal_value_added, b.nominal_value_added);
    EXPECT_EQ(a.real_output, b.real_output);
    EXPECT_EQ(a.real_inputs, b.real_inputs);
    EXPECT_EQ(a.real_value_added, b.real_value_added);
    EXPECT_EQ(a.event_count, b.event_count);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.partial, b.partial);
    EXPECT_EQ(a.status, b.status);
}

// No order of lines is promised: they are compared by item type.
void expect_same(const EconomicWealthSnapshot& a, const EconomicWealthSnapshot& b) {
    EXPECT_EQ(a.owner_id, b.owner_id);
    EXPECT_EQ(a.game_day, b.game_day);
    EXPECT_EQ(a.gold, b.gold);
    EXPECT_EQ(a.non_gold_value, b.non_gold_value);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.status, b.status);
    auto sorted = [](std::vector<EconomicWealthLine> lines) {
        std::sort(lines.begin(), lines.end(), [](const EconomicWealthLine& x, const EconomicWealthLine& y) {
            return economy_item_index(x.item_type) < economy_item_index(y.item_type);
        });
        return lines;
    };
    const std::vector<EconomicWealthLine> la = sorted(a.lines), lb = sorted(b.lines);
    // ASSERT_EQ here returns only from this comparison; the caller keeps checking other fields.
    ASSERT_EQ(la.size(), lb.size());
    for (std::size_t i = 0; i < la.size(); ++i) {
        EXPECT_EQ(la[i].item_type, lb[i].item_type);
        EXPECT_EQ(la[i].quantity, lb[i].quantity);
        EXPECT_EQ(la[i].unit_price, lb[i].unit_price);
        EXPECT_EQ(la[i].value, lb[i].value);
        EXPECT_EQ(la[i].price_source, lb[i].price_source);
    }
}

void expect_same(const EconomySnapshot& a, const EconomySnapshot& b) {
    EXPECT_EQ(a.game_day, b.game_day);
    EXPECT_EQ(a.generated_game_created, b.generated_game_created);
    // Prices are compared by position, so both sides must list items in the same order.
    ASSERT_EQ(a.prices.size(), b.prices.size());
    for (std::size_t i = 0; i < a.prices.size(); ++i) expect_same(a.prices[i], b.prices[i]);
    expect_same(a.nominal_gdp, b.nominal_gdp);
    EXPECT_EQ(a.world_wealth, b.world_wealth);
    EXPECT_EQ(a.gold_supply, b.gold_supply);
    EXPECT_EQ(a.world_wealth_valid, b.world_wealth_valid);
    EXPECT_EQ(a.previous_closing_wealth, b.previous_closing_wealth);
    expect_same(a.player_wealth, b.player_wealth);
    ASSERT_EQ(a.history.size(), b.history.size());
    for (std::size_t i = 0; i < a.history.size(); ++i) {
        const EconomicDailySummary& x = a.history[i];
        const EconomicDailySummary& y = b.history[i];
        EXPECT_EQ(x.game_day, y.game_day);
        EXPECT_EQ(x.nominal_value_added, y.nominal_value_added);
        EXPECT_EQ(x.real_value_added, y.real_value_added);
        EXPECT_EQ(x.world_wealth, y.world_wealth);
        EXPECT_EQ(x.gold_supply, y.gold_supply);
        EXPECT_EQ(x.player_closing_wealth, y.player_closing_wealth);
        EXPECT_EQ(x.valid, y.valid);
        EXPECT_EQ(x.partial, y.partial);
    }
}

// ---- the random market ----

class EconomyDifferential : public ::testing::TestWithParam<u32> {
protected:
    // Both sides start from the same epoch and register the same five players, and the plain side
    // copies the runtime's config rows so base prices and minimums match.
    void SetUp() override {
        // Epoch inside day 1: the first day is partial, and fills of day 1
        // before the epoch must not count.
        test::start_test_economy(EPOCH, 1);
        plain_.epoch = EPOCH;
        plain_.first_day_partial = true;
        plain_.configs = economy_runtime().configs;
        for (u64 id = 1; id <= PLAYERS; ++id) {
            test::add_test_player(id);
            plain_.players.push_back(player_id{id});
        }
    }
    void TearDown() override { test::stop_test_economy(); }

    static constexpr f64 EPOCH = 30000.0;
    static constexpr u64 PLAYERS = 5;
    static constexpr s64 DAYS = 70;

    template <typename T>
    T pick(std::initializer_list<T> values) {
        std::uniform_int_distribution<std::size_t> d(0, values.size() - 1);
        return values.begin()[d(rng_)];
    }
    // Both bounds are inclusive.
    s64 between(s64 low, s64 high) { return std::uniform_int_distribution<s64>(low, high)(rng_); }
    Type any_item() { return economy_item_types()[static_cast<std::size_t>(between(0, ECONOMY_ITEM_TYPE_COUNT - 1))]; }
    // Only these four items ever get fills or quotes, so other items can price only through base
    // or carried values.
    Type traded_item() { return pick<Type>({&type::Log, &type::Bread, &type::Flour, &type::Berry}); }
    // Uniform between the given moment and the current time.
    f64 moment_since(f64 from) { return std::uniform_real_distribution<f64>(from, now_)(rng_); }

    // Ten equal outcomes: fills 2, quote updates 2, quote removal 1, stack changes 2, stack
    // removal 1, production 3.
    void random_change() {
        switch (between(0, 9)) {
            case 0:
            case 1: {  // a fill, sometimes replacing an earlier one, sometimes before the epoch
                // Ids go up to three past the highest so far, so some fills reuse an earlier id
                // and replace that fill, and some skip ahead.
                const u64 id = static_cast<u64>(between(1, next_fill_ + 3));
                next_fill_ = std::max(next_fill_, static_cast<s64>(id));
                const u64 buyer = static_cast<u64>(between(1, PLAYERS));
                // One fill in ten is a self-trade, which price() must ignore.
                const u64 seller = between(0, 9) == 0 ? buyer : static_cast<u64>(between(1, PLAYERS));
                const Transaction fill =
                    test::make_fill(id, traded_item(), between(0, 20), between(0, 30), moment_since(now_ - DAY * 1.5),
                                    buyer, seller);
                economy_project_transaction(block_id{900}, fill);
                // Keyed by fill id, so a repeated id overwrites the earlier fill as the runtime
                // projection is expected to.
                if (fill.id.value != 0) plain_.trades[fill.id.value] = EconomyTradeRecord{block_id{900}, fill};
                break;
            }
            case 2:
            case 3: {  // a new or updated quote
                const u64 order = static_cast<u64>(between(1, 40));
                const bool is_bid = between(0, 1) == 0;
                // Bids mostly below asks, so that books cross only now and then.
                const s64 price = is_bid ? between(3, 7) : between(6, 12);
                // Quotes are spread over two exchanges and keyed by exchange, order and side;
                // zero-volume quotes are kept but ignored by the midpoint.
                const EconomyQuote q = test::make_quote(order, is_bid, static_cast<u64>(between(1, PLAYERS)),
                                                        traded_item(), price, between(0, 25),
                                                        static_cast<u64>(between(900, 901)));
                economy_project_quote(q);
                auto same = std::find_if(plain_.quotes.begin(), plain_.quotes.end(), [&](const EconomyQuote& x) {
                    return x.exchange_id == q.exchange_id && x.order_id == q.order_id && x.is_bid == q.is_bid;
                });
                // Replacing in place keeps the quote's list position, which the midpoint tie-break
                // depends on.
                if (same != plain_.quotes.end()) {
                    *same = q;
                } else {
                    plain_.quotes.push_back(q);
                }
                break;
            }
            case 4: {  // a removed quote
                const block_id exchange{static_cast<u64>(between(900, 901))};
                const u64 order = static_cast<u64>(between(1, 40));
                const bool is_bid = between(0, 1) == 0;
                // The target may not exist; both sides must then leave their books unchanged.
                economy_remove_quote(exchange, order, is_bid);
                auto same = std::find_if(plain_.quotes.begin(), plain_.quotes.end(), [&](const EconomyQuote& x) {
                    return x.exchange_id == exchange && x.order_id == order && x.is_bid == is_bid;
                });
                if (same != plain_.quotes.end()) plain_.quotes.erase(same);
                break;
            }
            case 5:
            case 6: {  // a stack changes: owner, type, count, state
                ItemStack stack;
                stack.id = item_id{static_cast<u64>(between(1, 60))};
                // Owner ids run from 0 to one past the last player, so unowned stacks and stacks
                // of an unregistered owner both occur.
                stack.owner_id = player_id{static_cast<u64>(between(0, PLAYERS + 1))};
                stack.item_type = between(0, 3) == 0 ? &type::Gold : any_item();
                stack.count = between(0, 40);
                stack.state = pick<ITEM_STATE>({ITEM_STATE::NONE, ITEM_STATE::NONE, ITEM_STATE::RESERVED,
                                                ITEM_STATE::DESTROYED, ITEM_STATE::DESTROYED_AND_RESERVED});
                economy_project_holding(&stack);
                // The plain table drops empty or destroyed stacks, while reserved ones stay and
                // still count.
                if (stack.count < 1 || has_flag(stack.state, ITEM_STATE::DESTROYED)) {
                    plain_.holdings.erase(stack.id.value);
                } else {
                    plain_.holdings[stack.id.value] =
                        EconomyHolding{stack.id, stack.owner_id, stack.item_type, stack.count, stack.state};
                }
                break;
            }
            case 7: {  // a stack goes
                const item_id id{static_cast<u64>(between(1, 60))};
                economy_remove_holding(id);
                plain_.holdings.erase(id.value);
                break;
            }
            default: {  // production
                EconomicProductionEvent event;
                event.id = economic_event_id{static_cast<u64>(++next_event_)};
                event.producer_id = player_id{static_cast<u64>(between(1, PLAYERS))};
                // Never before the epoch and at most one day back, so events fall on the current
                // or previous day.
                event.game_created = moment_since(std::max(EPOCH, now_ - DAY));
                const s64 lines = between(1, 3);
                for (s64 i = 0; i < lines; ++i) {
                    // ASSERT_TRUE inside this void helper returns from random_change only; the
                    // test loop ends on HasFailure().
                    ASSERT_TRUE(economy_add_production_line(
                        &event, any_item(), between(1, 9),
                        between(0, 1) == 0 ? ECONOMIC_FLOW_DIRECTION::INPUT : ECONOMIC_FLOW_DIRECTION::OUTPUT));
                }
                ASSERT_TRUE(economy_accept_production_event(&event, true));
                plain_.events[event.id.value] = event;
                break;
            }
        }
    }

    // Includes owner 0 and the unregistered id PLAYERS + 1, whose snapshots exercise empty wealth
    // and missing closings.
    void compare_now() {
        for (u64 id = 0; id <= PLAYERS + 1; ++id) {
            SCOPED_TRACE(testing::Message() << "player " << id);
            expect_same(economy_build_snapshot(player_id{id}, now_), plain_.snapshot(player_id{id}, now_));
        }
    }

    void compare_closed_days() {
        const EconomyRuntime& runtime = economy_runtime();
        // Final prices are compared in storage order, so both sides must append per day in the
        // same item order.
        ASSERT_EQ(runtime.final_prices.size(), plain_.final_prices.size());
        for (std::size_t i = 0; i < plain_.final_prices.size(); ++i) {
            expect_same(runtime.final_prices[i], plain_.final_prices[i]);
        }
        ASSERT_EQ(runtime.daily_records.size(), plain_.records.size());
        for (std::size_t i = 0; i < plain_.records.size(); ++i) {
            SCOPED_TRACE(plain_.records[i].gdp.game_day);
            expect_same(runtime.daily_records[i].gdp, plain_.records[i].gdp);
            EXPECT_EQ(runtime.daily_records[i].world_wealth, plain_.records[i].world_wealth);
            EXPECT_EQ(runtime.daily_records[i].gold_supply, plain_.records[i].gold_supply);
            EXPECT_EQ(runtime.daily_records[i].wealth_valid, plain_.records[i].wealth_valid);
        }
        ASSERT_EQ(runtime.daily_player_wealth.size(), plain_.wealth.size());
        // Player closings are found by owner and day, so the runtime may store them in any order,
        // but the counts must match.
        for (const EconomyDailyPlayerWealth& expected : plain_.wealth) {
            const EconomyDailyPlayerWealth* stored =
                economy_find_daily_player_wealth(expected.snapshot.owner_id, expected.game_day);
            ASSERT_NE(stored, nullptr);
            expect_same(stored->snapshot, expected.snapshot);
        }
    }

    // The seed comes from the test parameter, so each instantiation repeats the same walk.
    std::mt19937 rng_{GetParam()};
    PlainEconomy plain_;
    // Starts ten minutes after the epoch, still inside the partial first day.
    f64 now_ = EPOCH + 600.0;
    // Highest fill id issued so far, the base for choosing the next id.
    s64 next_fill_ = 0;
    s64 next_event_ = 0;
};

TEST_P(EconomyDifferential, IndexedRuntimeMatchesTheFullScans) {
    s64 closes = 0;
    s64 catch_up_frames = 0;
    // Runs until the current day passes DAYS; open_day then ends at 71 or later, so days 1 to 70
    // have all been closed.
    while (economy_day_from_created(now_) <= DAYS) {
        const s64 changes = between(5, 60);
        for (s64 i = 0; i < changes; ++i) random_change();
        if (between(0, 3) == 0) compare_now();
        // Mostly a few hours, now and then several days at once.
        const f64 step = between(0, 11) == 0 ? DAY * static_cast<f64>(between(2, 5)) : DAY * 0.3 * (between(1, 9) / 4.0);
        const s64 before = economy_runtime().open_day;
        now_ += step;
        // The runtime advances first, then the plain model; both must end on the same open day.
        economy_advance_day(now_);
        plain_.advance(now_);
        ASSERT_EQ(economy_runtime().open_day, plain_.open_day);
        closes += economy_runtime().open_day - before;
        // A frame closing more than one day is one where catch-up carried prices were used.
        if (economy_runtime().open_day - before > 1) catch_up_frames += 1;
        compare_closed_days();
        // Stops at the first diverging frame, since every later comparison would repeat the same
        // difference.
        if (HasFailure()) return;
    }
    compare_now();
    EXPECT_GE(closes, DAYS - 1);
    EXPECT_GE(catch_up_frames, 1) << "the walk should close several days in one call";
    // Every source of a price turned up.
    std::array<s64, 4> sources{};
    // Counts final prices by source enum value, so each of the four source values must have
    // occurred at least once over the walk.
    for (const EconomicItemPrice& p : economy_runtime().final_prices) sources[static_cast<std::size_t>(p.source)] += 1;
    for (s64 count : sources) EXPECT_GT(count, 0);
}

// Three fixed seeds give three repeatable walks.
INSTANTIATE_TEST_SUITE_P(Seeds, EconomyDifferential, ::testing::Values(1u, 7u, 2024u));

}  // namespace
}  // namespace tamrik
