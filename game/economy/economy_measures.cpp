// GDP of a day and the wealth of the world and of one player.

#include <algorithm>

#include "game/changes/production_events.h"
#include "game/economy/economy.h"
#include "game/economy/economy_internal.h"

namespace tamrik {

namespace {

// A 128-bit sum that remembers whether it ever left 128 bits.
struct Sum128 {
    // Running total. After the first overflow it stays at the last sum that fit, and narrowed()
    // ignores it.
    s128 value = 0;
    bool fits = true;
    // Short-circuit: once fits is false, economy_add128 is no longer called, so a later term
    // cannot make the sum look valid again.
    void add(s128 term) { fits = fits && economy_add128(&value, term); }
    void add_product(s64 a, s64 b) {
        s128 product = 0;
        fits = fits && economy_mul128(a, b, &product) && economy_add128(&value, product);
    }
    // A sum that ever overflowed gives the same empty result that economy_int128_to_s64 gives for
    // a value outside s64.
    EconomyNarrowed narrowed() const { return fits ? economy_int128_to_s64(value) : EconomyNarrowed{}; }
};

// Gives a − b narrowed to s64. It fails if either sum overflowed, if the 128-bit subtraction
// overflows, or if the result does not fit s64. Example: output 500, inputs 200 → 300.
EconomyNarrowed difference(const Sum128& a, const Sum128& b) {
    s128 out = 0;
    if (!a.fits || !b.fits || __builtin_sub_overflow(a.value, b.value, &out)) return {};
    return economy_int128_to_s64(out);
}

// A holding is counted only if it has an owner, at least one unit and no DESTROYED flag.
bool holding_counts(const EconomyHolding& holding) {
    return holding.owner_id.value != 0 && holding.count >= 1 && !has_flag(holding.state, ITEM_STATE::DESTROYED);
}

}  // namespace

// Builds one day's GDP from the production events filed under that day in events_by_day. Each line
// is priced twice: at the day's price from prices for the nominal sums, and at the frozen base
// price for the real sums. Value added is output minus inputs. A line without a price or config
// marks the result invalid, but the other lines are still summed. The six figures are written only
// when the whole result is valid; otherwise they keep their defaults.
EconomicGDP economy_calculate_gdp(s64 game_day, ECONOMIC_PRICE_STATUS status,
                                  std::span<const EconomicItemPrice> prices, bool partial) {
    EconomicGDP gdp;
    gdp.game_day = game_day;
    gdp.status = status;
    gdp.partial = partial;
    gdp.valid = true;
    Sum128 nominal_output, nominal_inputs, real_output, real_inputs;
    const EconomyRuntime& runtime = economy_runtime();
    // A day with no events leaves every sum at 0, so the result is valid with zero figures.
    if (auto day = runtime.index.events_by_day.find(game_day); day != runtime.index.events_by_day.end()) {
        for (const u64 id : day->second) {
            const EconomicProductionEvent& event = runtime.events.at(id);
            gdp.event_count += 1;
            // Clamping to [0, MAX] keeps a bad line_count from reading past the lines array.
            const s32 lines = std::clamp(event.line_count, 0, ECONOMIC_PRODUCTION_EVENT_MAX_LINES);
            for (s32 i = 0; i < lines; ++i) {
                const EconomicProductionLine& line = event.lines[static_cast<std::size_t>(i)];
                const EconomicItemPrice* price = economy_find_price(prices, line.item_type);
                // Falls back to the live config when the item has no frozen entry.
                const EconomyItemConfig* frozen = economy_frozen_item_config(line.item_type);
                if (price == nullptr || frozen == nullptr) {
                    gdp.valid = false;
                    continue;
                }
                // Any direction other than OUTPUT counts as an input. Example: output 3 × 10 = 30,
                // input 2 × 5 = 10, value added 20.
                const bool output = line.direction == ECONOMIC_FLOW_DIRECTION::OUTPUT;
                (output ? nominal_output : nominal_inputs).add_product(line.quantity, price->price);
                (output ? real_output : real_inputs).add_product(line.quantity, frozen->base_price);
            }
        }
    }
    // The order here fixes the indices read at figures[0..5] below.
    const EconomyNarrowed figures[] = {nominal_output.narrowed(), nominal_inputs.narrowed(),
                                       difference(nominal_output, nominal_inputs), real_output.narrowed(),
                                       real_inputs.narrowed(), difference(real_output, real_inputs)};
    // One overflowing figure invalidates the whole GDP, not just that figure.
    gdp.valid = gdp.valid && std::all_of(std::begin(figures), std::end(figures),
                                         [](const EconomyNarrowed& n) { return n.ok; });
    if (gdp.valid) {
        gdp.nominal_output = figures[0].value;
        gdp.nominal_inputs = figures[1].value;
        gdp.nominal_value_added = figures[2].value;
        gdp.real_output = figures[3].value;
        gdp.real_inputs = figures[4].value;
        gdp.real_value_added = figures[5].value;
    }
    return gdp;
}

// Uses the per-type totals kept by the mirror index instead of walking every holding. Gold counts
// at one per unit in both wealth and gold supply. Example: 4 iron at 25 plus 50 gold gives wealth
// 150 and gold 50.
EconomyWorldWealth economy_world_wealth(std::span<const EconomicItemPrice> prices) {
    // Every eligible holding of a type is valued at the same price, so the
    // type's summed count stands for its holdings.
    Sum128 wealth, gold;
    bool valid = true;
    for (const EconomyHeldType& held : economy_runtime().index.held_types) {
        // held_types entries stay in place after their last holding is removed, with zero
        // holdings.
        if (held.holdings == 0) continue;
        if (held.item_type == &type::Gold) {
            wealth.add(held.count);
            gold.add(held.count);
            continue;
        }
        const EconomicItemPrice* price = economy_find_price(prices, held.item_type);
        if (price == nullptr) {
            valid = false;
            continue;
        }
        s128 value = 0;
        // The product is checked before adding so that an overflow fails the wealth sum the same
        // way an overflowing addition does.
        if (!economy_mul128(held.count, price->price, &value)) {
            wealth.fits = false;
            continue;
        }
        wealth.add(value);
    }
    const EconomyNarrowed w = wealth.narrowed();
    const EconomyNarrowed g = gold.narrowed();
    // The values are returned even when invalid; the flag tells callers not to trust them.
    return {w.value, g.value, valid && w.ok && g.ok};
}

// Sums one player's quantities into one line per non-gold item type, in the order first seen, and
// keeps gold apart. It then prices each line from prices and adds up the non-gold value and the
// total. Owner 0 gives an empty snapshot that is still valid.
EconomicWealthSnapshot economy_build_wealth(player_id owner_id, s64 game_day, ECONOMIC_PRICE_STATUS status,
                                            std::span<const EconomicItemPrice> prices) {
    EconomicWealthSnapshot snapshot;
    snapshot.owner_id = owner_id;
    snapshot.game_day = game_day;
    snapshot.status = status;
    snapshot.valid = true;
    const EconomyRuntime& runtime = economy_runtime();
    if (auto owned = runtime.index.holdings_by_owner.find(owner_id);
        owner_id.value != 0 && owned != runtime.index.holdings_by_owner.end()) {
        for (const u64 id : owned->second) {
            const EconomyHolding& holding = runtime.holdings.at(id);
            if (!holding_counts(holding)) continue;
            if (holding.item_type == &type::Gold) {
                const EconomyNarrowed gold = economy_int128_to_s64(static_cast<s128>(snapshot.gold) + holding.count);
                if (gold.ok) {
                    snapshot.gold = gold.value;
                } else {
                    snapshot.valid = false;
                }
                continue;
            }
            auto line = std::find_if(snapshot.lines.begin(), snapshot.lines.end(),
                                     [&](const EconomicWealthLine& l) { return l.item_type == holding.item_type; });
            if (line == snapshot.lines.end()) {
                EconomicWealthLine fresh;
                fresh.item_type = holding.item_type;
                // BASE is a placeholder; it is overwritten once a price is found.
                fresh.price_source = ECONOMIC_PRICE_SOURCE::BASE;
                snapshot.lines.push_back(fresh);
                line = std::prev(snapshot.lines.end());
            }
            // Adding in 128 bits catches a quantity sum that would leave s64.
            const EconomyNarrowed quantity = economy_int128_to_s64(static_cast<s128>(line->quantity) + holding.count);
            if (quantity.ok) {
                line->quantity = quantity.value;
            } else {
                snapshot.valid = false;
            }
        }
    }
    s128 non_gold = 0;
    for (EconomicWealthLine& line : snapshot.lines) {
        const EconomicItemPrice* price = economy_find_price(prices, line.item_type);
        if (price == nullptr) {
            snapshot.valid = false;
            continue;
        }
        line.unit_price = price->price;
        line.price_source = price->source;
        // Two s64 factors always fit in 128 bits, so only the narrowing can fail.
        const EconomyNarrowed value = economy_int128_to_s64(static_cast<s128>(line.quantity) * line.unit_price);
        if (!value.ok) {
            snapshot.valid = false;
            continue;
        }
        line.value = value.value;
        non_gold += value.value;
    }
    const EconomyNarrowed non_gold_value = economy_int128_to_s64(non_gold);
    // total = non-gold value + gold.
    const EconomyNarrowed total = economy_int128_to_s64(non_gold + snapshot.gold);
    snapshot.valid = snapshot.valid && non_gold_value.ok && total.ok;
    // On failure the lines and gold keep what was computed, but non_gold_value and total keep
    // their defaults.
    if (snapshot.valid) {
        snapshot.non_gold_value = non_gold_value.value;
        snapshot.total = total.value;
    }
    return snapshot;
}

EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& snapshot) { return snapshot; }

// Resets the snapshot to its default state; a null pointer is ignored.
void economy_deinit_wealth(EconomicWealthSnapshot* snapshot) {
    if (snapshot != nullptr) *snapshot = EconomicWealthSnapshot{};
}

}  // namespace tamrik
