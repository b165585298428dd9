// Costs of the exchange, all measured in one run so the ratios compare
// directly (report only):
// - orders per second of the real placement path (reserve, match, settle,
//   record) beside a plain sorted-vector book with integer balances fed the
//   same order stream (target: within 10x);
// - time per order (a level made and dropped, an order joining a level and
//   leaving it, a partial fill of the best order) with 10 levels and 1,000
//   resting orders beside 10,000 levels and 100,000 resting orders (target:
//   within 2x);
// - the exchange part of the frame flush with 100,000 clean fills beside
//   none (target: within 1.5x), and beside a walk over every order and fill
//   asking each whether it needs a write (what a flush without queues does);
// - finding a price's level through the level index, and a level joining and
//   leaving its heap with its position tracked, beside a scan of the heap's
//   tree for both, at 10 and 10,000 levels;
// - a player's stacks of one class at an exchange through the asset index
//   beside a walk over every slot, with 10,000 stacks of 500 players.
// The consumers' work between frames (freeing removed orders, taking used-up
// stacks out, emptying the journals) runs outside the timed parts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

#include "engine/heap.h"
#include "game/changes/committed_change_recorders.h"
#include "game/changes/committed_changes.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/order_books.h"
#include "game/item/item_pool.h"
#include "game/item/item_spawning.h"
#include "game/player.h"
#include "game/world/block_placement.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "server/adapters/economy/exchange_persistence.h"
#include "server/adapters/persistence/persistence_state.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

// Size of the shared order stream and of each timed batch on the real path; 40,000 orders give 156
// batches of 256 and a last one of 64, each followed by the untimed between-frames work.
constexpr s64 STREAM_ORDERS = 40000;
constexpr s64 CONSUMER_EVERY = 256;
// Traders are ids 1 to 16, so a trader id can index the plain book's balances directly.
constexpr u64 TRADERS = 16;
// Prices fall in 990..1010, 21 values around the middle, so incoming bids and asks cross the other
// side often and the stream produces fills.
constexpr s64 MID_PRICE = 1000;
constexpr s64 PRICE_SPREAD = 10;
constexpr s64 MAX_VOLUME = 10;
// Each trader starts with this much gold and logs on both books; the largest bid reserves 1010 ×
// 10 = 10,100 gold and all 40,000 orders together reserve at most 404,000,000, so the balance
// check never refuses a stream order.
constexpr s64 RICH = 1'000'000'000'000;
constexpr s64 SMALL_LEVELS = 10;
constexpr s64 SMALL_ORDERS = 1000;
constexpr s64 LARGE_LEVELS = 10000;
constexpr s64 LARGE_ORDERS = 100000;
// Resting asks sit from this price up, 2 apart; each holds 1,000,000 logs, so 30,000 one-log bids
// (15 samples × 2000) only ever partly fill the best order.
constexpr s64 RESTING_BASE_PRICE = 100000;
constexpr s64 RESTING_VOLUME = 1'000'000;
// 15 samples per figure, and the median sample (index 7 after sorting) is reported.
constexpr int REPEATS = 15;
constexpr int OPS_PER_SAMPLE = 2000;
constexpr s64 CLEAN_FILLS = 100000;
// The walk is far slower than the flush, so each sample makes fewer calls to it.
constexpr int FLUSH_CALLS = 10000;
constexpr int WALK_CALLS = 20;
constexpr s64 LOOKUPS = 200000;
// Spacing 2 keeps every resting price even, which leaves odd prices free for a level that no
// resting order occupies.
constexpr s64 LEVEL_SPACING = 2;
// 500 players × 20 stacks gives 10,000 stacks; the 20 stacks cycle over 4 classes, so each player
// holds 5 stacks of each class.
constexpr u64 ASSET_PLAYERS = 500;
constexpr s64 STACKS_PER_PLAYER = 20;
constexpr s64 ASSET_STACK_COUNT = 5;
constexpr s64 ASSET_LOOKUPS = 20000;

// One order of the stream, fed in the same sequence to the real exchange and to the plain book.
struct StreamOrder {
    bool bid = false;
    u64 trader = 0;
    s64 price = 0;
    s64 volume = 0;
};

// The fixed seed gives the same stream on every run; each order takes four draws in a fixed order,
// so reordering the draws changes the whole stream.
std::vector<StreamOrder> order_stream() {
    std::mt19937_64 rng(42);
    std::vector<StreamOrder> stream;
    for (s64 i = 0; i < STREAM_ORDERS; ++i) {
        StreamOrder o;
        o.bid = rng() % 2 == 0;
        o.trader = 1 + rng() % TRADERS;
        // 990 + (draw mod 21), for example a draw of 15 gives 1005.
        o.price = MID_PRICE - PRICE_SPREAD + static_cast<s64>(rng() % (2 * PRICE_SPREAD + 1));
        o.volume = 1 + static_cast<s64>(rng() % MAX_VOLUME);
        stream.push_back(o);
    }
    return stream;
}

// Teardown of chunks, groups, host, exchange id counters and players, so each measurement starts
// from an empty world and the run ends without one.
void clear_world() {
    shutdown_chunk_groups();
    reset_tilemap_chunks();
    reset_tilemap_chunk_group_storage();
    reset_authoritative_host();
    reset_exchange_id_counters();
    deinit_authoritative_players();
}

// One grass chunk, then an exchange at tile (5, 5) owned by player 999, who is outside the trader
// ids; traders 1..16 are stored and credited RICH gold and logs there.
Exchange* world_with_an_exchange() {
    clear_world();
    Chunk* chunk = init_chunk(chunk_key{0, 0});
    chunk->tiles.fill(TILE_TYPE::GRASS);
    // The chunk joins a group while FINALIZING and is marked READY only after the join.
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    chunk->generation_state = ChunkGenerationState::READY;
    const BlockSpawnResult spawned = spawn_exchange(player_id{999}, world_tile{5, 5});
    Exchange* exchange = get_exchange_globally(spawned.id);
    for (u64 trader = 1; trader <= TRADERS; ++trader) {
        Player player;
        player.id = player_id{trader};
        store_player(player);
        credit_exchange_asset(exchange, player.id, class_type<Gold>(), RICH);
        credit_exchange_asset(exchange, player.id, class_type<Log>(), RICH);
    }
    return exchange;
}

// What the consumers and the flush do between frames.
void between_frames(Exchange* exchange) {
    // Journals of every group and the global one are emptied so that they do not grow from one
    // batch to the next.
    for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
    clear_committed_change_journal(global_committed_changes());
    // Removed ids are gathered first and removed after the loop, so the order map is not changed
    // while it is being walked.
    std::vector<u64> removed;
    for (auto& [id, order] : exchange->bid_orders) {
        if (order->removed) removed.push_back(id.value);
    }
    for (u64 id : removed) remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, id);
    removed.clear();
    for (auto& [id, order] : exchange->ask_orders) {
        if (order->removed) removed.push_back(id.value);
    }
    for (u64 id : removed) remove_projected_exchange_order(exchange, ORDER_TYPE::ASKORDER, id);
    // Stacks flagged DESTROYED are gathered during the walk over slots and taken from their owners
    // only after it ends.
    std::vector<item_id> used_up;
    for (const ItemSlot& slot : exchange->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && has_flag(stack->state, ITEM_STATE::DESTROYED)) used_up.push_back(stack->id);
    }
    for (item_id id : used_up) remove_item_from_owner(id);
}

// Only the placement loop of each batch is on the clock; every stream entry counts in the rate,
// whether or not its placement was accepted.
f64 real_orders_per_second(const std::vector<StreamOrder>& stream) {
    Exchange* exchange = world_with_an_exchange();
    f64 seconds = 0.0;
    // Batches start at 0, 256, 512 and so on; the last one is cut at the stream's end.
    for (std::size_t start = 0; start < stream.size(); start += CONSUMER_EVERY) {
        const std::size_t end = std::min(stream.size(), start + CONSUMER_EVERY);
        const auto begun = Clock::now();
        for (std::size_t i = start; i < end; ++i) {
            const StreamOrder& o = stream[i];
            if (o.bid) {
                (void)exchange_place_bid(exchange, player_id{o.trader}, class_type<Log>(), o.price, o.volume);
            } else {
                (void)exchange_place_ask(exchange, player_id{o.trader}, class_type<Log>(), o.price, o.volume);
            }
        }
        seconds += std::chrono::duration<f64>(Clock::now() - begun).count();
        between_frames(exchange);
    }
    return static_cast<f64>(stream.size()) / seconds;
}

// The plain book: sorted vectors of levels, queues of orders, integer
// balances.
struct PlainOrder {
    u64 owner = 0;
    s64 price = 0;
    s64 volume = 0;
};
// One price with its orders oldest first; matching always takes the front, so earlier orders at a
// price fill first.
struct PlainLevel {
    s64 price = 0;
    std::deque<PlainOrder> orders;
};
// Free and reserved amounts per trader; free falls and reserved rises when an order is placed, and
// fills move reserved amounts to the other side.
struct PlainBalances {
    s64 gold = RICH;
    s64 gold_reserved = 0;
    s64 logs = RICH;
    s64 logs_reserved = 0;
};
struct PlainBook {
    std::vector<PlainLevel> bids;  // highest first
    std::vector<PlainLevel> asks;  // lowest first
    // One entry more than the traders, so ids 1..16 index it directly and entry 0 stays untouched.
    std::vector<PlainBalances> balances = std::vector<PlainBalances>(TRADERS + 1);
    // Counted so that the run can report a stream that never crossed.
    s64 fills = 0;
};

// Reserves, matches against the front of the opposite side, settles each fill, then rests any
// remainder; a trader short of free balance is refused with nothing changed.
void plain_place(PlainBook& book, const StreamOrder& o) {
    PlainBalances& me = book.balances[o.trader];
    if (o.bid) {
        // A bid reserves its whole cost up front, for example 1005 × 7 = 7,035 gold.
        if (me.gold < o.price * o.volume) return;
        me.gold -= o.price * o.volume;
        me.gold_reserved += o.price * o.volume;
    } else {
        if (me.logs < o.volume) return;
        me.logs -= o.volume;
        me.logs_reserved += o.volume;
    }
    std::vector<PlainLevel>& other = o.bid ? book.asks : book.bids;
    s64 left = o.volume;
    while (left > 0 && !other.empty()) {
        PlainLevel& top = other.front();
        // The loop stops at the first opposite level that does not cross: a bid below the best
        // ask, or an ask above the best bid.
        if (o.bid ? o.price < top.price : top.price < o.price) break;
        PlainOrder& resting = top.orders.front();
        const s64 fill = std::min(left, resting.volume);
        // The price the buyer reserved at: the incoming bid's own, or the resting bid's when an
        // ask comes in.
        const s64 bid_price = o.bid ? o.price : resting.price;
        PlainBalances& buyer = book.balances[o.bid ? o.trader : resting.owner];
        PlainBalances& seller = book.balances[o.bid ? resting.owner : o.trader];
        // Fills trade at the resting level's price; a bid at 1005 filling 3 against asks at 1000
        // frees 3,015 reserved gold, returns 15 to the buyer and pays the seller 3,000.
        buyer.gold_reserved -= bid_price * fill;
        buyer.gold += (bid_price - top.price) * fill;
        buyer.logs += fill;
        seller.logs_reserved -= fill;
        seller.gold += top.price * fill;
        book.fills += 1;
        left -= fill;
        resting.volume -= fill;
        // An exhausted order leaves its level, and an empty level leaves the side, so the front is
        // always a live order at the best price.
        if (resting.volume == 0) top.orders.pop_front();
        if (top.orders.empty()) other.erase(other.begin());
    }
    // Fully filled orders leave nothing to rest.
    if (left == 0) return;
    std::vector<PlainLevel>& mine = o.bid ? book.bids : book.asks;
    // The comparator follows the side's order, descending for bids and ascending for asks; with
    // asks at 990, 995, 1000 an ask at 997 lands before 1000.
    auto at = std::lower_bound(mine.begin(), mine.end(), o.price, [&](const PlainLevel& level, s64 price) {
        return o.bid ? level.price > price : level.price < price;
    });
    // A new level is inserted only when no level has the price; otherwise the order joins the
    // existing one.
    if (at == mine.end() || at->price != o.price) at = mine.insert(at, PlainLevel{o.price, {}});
    // The remainder joins the back of its level, behind every older order there.
    at->orders.push_back(PlainOrder{o.trader, o.price, left});
}

// Timed in one block: the plain book has no journals or removed orders to clear between frames.
f64 plain_orders_per_second(const std::vector<StreamOrder>& stream) {
    PlainBook book;
    const auto begun = Clock::now();
    for (const StreamOrder& o : stream) plain_place(book, o);
    const f64 seconds = std::chrono::duration<f64>(Clock::now() - begun).count();
    if (book.fills == 0) std::printf("the plain book made no fill\n");
    return static_cast<f64>(stream.size()) / seconds;
}

// Each of the 15 samples runs 2000 calls and is divided into ns per call; the between-frames work
// after each sample is off the clock.
template <typename Fn>
f64 median_ns_per_op(Exchange* exchange, Fn&& fn) {
    std::vector<f64> samples;
    for (int r = 0; r < REPEATS; ++r) {
        const auto begun = Clock::now();
        for (int i = 0; i < OPS_PER_SAMPLE; ++i) fn(i);
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - begun).count() / OPS_PER_SAMPLE);
        between_frames(exchange);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct ScaleFigures {
    f64 new_level_ns = 0.0;
    f64 join_level_ns = 0.0;
    f64 partial_fill_ns = 0.0;
};

// Resting asks: `levels` prices, `orders` orders spread over them and the traders.
ScaleFigures measure_scale(s64 levels, s64 orders) {
    Exchange* exchange = world_with_an_exchange();
    const Type logs = class_type<Log>();
    // Order i rests at base + 2 × (i mod levels); with 10 levels and 1,000 orders each level holds
    // 100 orders, with 10,000 and 100,000 each holds 10.
    for (s64 i = 0; i < orders; ++i) {
        (void)exchange_place_ask(exchange, player_id{1 + static_cast<u64>(i) % TRADERS}, logs,
                                 RESTING_BASE_PRICE + 2 * (i % levels), RESTING_VOLUME);
        if (i % CONSUMER_EVERY == 0) between_frames(exchange);
    }
    between_frames(exchange);
    OrderBook* book = get_orderbook(exchange, ITEM_TYPE::LOG);
    // Always an existing level: for 10 levels it is 100,010, so middle + 1 = 100,011 lies between
    // 100,010 and 100,012, where no level exists.
    const s64 middle = RESTING_BASE_PRICE + 2 * (levels / 2);
    const player_id trader{3};
    // No bids rest in this book, so the one-log ask always rests, and it is the newest at its
    // price, which makes it the level's tail.
    auto place_and_cancel = [&](s64 price) {
        (void)exchange_place_ask(exchange, trader, logs, price, 1);
        AskOrder* mine = find_ask_level(book, price)->tail;
        (void)exchange_cancel_order(exchange, trader, ORDER_TYPE::ASKORDER, mine->id.value);
    };
    ScaleFigures figures;
    // A price between two levels: a level made and dropped.
    figures.new_level_ns = median_ns_per_op(exchange, [&](int) { place_and_cancel(middle + 1); });
    // An existing price: only the level's order queue changes, not the set of levels.
    figures.join_level_ns = median_ns_per_op(exchange, [&](int) { place_and_cancel(middle); });
    // The one-log bid at the base price crosses the lowest ask and takes 1 from the oldest order
    // there, so no bid rests and no level empties.
    figures.partial_fill_ns = median_ns_per_op(exchange, [&](int) {
        (void)exchange_place_bid(exchange, trader, logs, RESTING_BASE_PRICE, 1);
    });
    return figures;
}

struct FlushFigures {
    f64 none_ns = 0.0;
    f64 clean_ns = 0.0;
    f64 walk_ns = 0.0;
};

// A flush without queues: every order and fill of the exchange asked
// whether it needs a write. Returns how many do (none here).
s64 walk_every_order_and_fill(Exchange* exchange) {
    s64 dirty = 0;
    for (auto& [id, order] : exchange->bid_orders) {
        // A null state here counts as clean; only states that exist and carry a pending write are
        // counted.
        const BidOrderPersistenceState* state = bid_order_persistence_state(id, exchange->id, false);
        if (state && (state->dirty || state->delete_requested)) dirty += 1;
    }
    for (auto& [id, order] : exchange->ask_orders) {
        const AskOrderPersistenceState* state = ask_order_persistence_state(id, exchange->id, false);
        if (state && (state->dirty || state->delete_requested)) dirty += 1;
    }
    // Fills of every tradeable class's book are asked, not just the logs.
    for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        for (const Transaction& fill : get_orderbook(exchange, item)->fillbook) {
            const TransactionPersistenceState* state = transaction_persistence_state(fill.id, exchange->id, false);
            // Fills count only by their dirty flag; orders also count when a delete is requested.
            if (state && state->dirty) dirty += 1;
        }
    }
    return dirty;
}

// No between-frames work runs here, since the walk changes nothing; a nonzero dirty total is
// printed.
f64 walk_ns(Exchange* exchange) {
    std::vector<f64> samples;
    s64 dirty = 0;
    for (int r = 0; r < REPEATS; ++r) {
        const auto begun = Clock::now();
        for (int i = 0; i < WALK_CALLS; ++i) dirty += walk_every_order_and_fill(exchange);
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - begun).count() / WALK_CALLS);
    }
    if (dirty != 0) std::printf("the walk found %lld dirty fills\n", static_cast<long long>(dirty));
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// 10,000 flushes per sample with fresh stats for each call; the same db is used for the empty and
// the clean-fill figures.
f64 flush_ns(DbState& db) {
    std::vector<f64> samples;
    for (int r = 0; r < REPEATS; ++r) {
        const auto begun = Clock::now();
        for (int i = 0; i < FLUSH_CALLS; ++i) {
            DbFlushStats stats;
            db_flush_exchanges(db, stats);
        }
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - begun).count() / FLUSH_CALLS);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// The empty flush is measured first; then 100,000 fills, ids 1..100000, are pushed straight into
// the log book's fill list without matching, each with a saved state, and both flush and walk are
// measured; the state is reset at the end so later measurements don't see these fills.
FlushFigures measure_flush() {
    Exchange* exchange = world_with_an_exchange();
    reset_server_persistence_state();
    DbState db;
    FlushFigures figures;
    figures.none_ns = flush_ns(db);
    std::vector<Transaction>& fills = get_orderbook(exchange, ITEM_TYPE::LOG)->fillbook;
    for (s64 i = 1; i <= CLEAN_FILLS; ++i) {
        Transaction fill;
        fill.id = transaction_id{static_cast<u64>(i)};
        fill.item_type = class_type<Log>();
        fill.price = 1;
        fill.volume = 1;
        fills.push_back(fill);
        // true makes the state, which is then marked saved so that no fill needs a write.
        transaction_persistence_state(fill.id, exchange->id, true)->saved = true;
    }
    figures.clean_ns = flush_ns(db);
    figures.walk_ns = walk_ns(exchange);
    reset_server_persistence_state();
    return figures;
}

// ---- a price's level: the index beside the scan ----

// A level that does not know its place in the heap: insert and remove scan
// the tree for it, as a heap without position tracking does.
struct UntrackedLevel {
    s64 price = 0;
};
// Lower price comes first.
bool untracked_before(UntrackedLevel* a, UntrackedLevel* b) { return a->price < b->price; }

struct LevelFigures {
    f64 index_lookup_ns = 0.0;
    f64 scan_lookup_ns = 0.0;
    f64 tracked_join_leave_ns = 0.0;
    f64 untracked_join_leave_ns = 0.0;
};

// The caller gives the operation count of one call of fn; each sample divides by it, and the
// median of 15 samples is returned.
template <typename Fn>
f64 ns_per(s64 operations, Fn&& fn) {
    std::vector<f64> samples;
    for (int r = 0; r < REPEATS; ++r) {
        const auto begun = Clock::now();
        fn();
        samples.push_back(std::chrono::duration<f64, std::nano>(Clock::now() - begun).count() /
                          static_cast<f64>(operations));
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// One one-log ask per level at base + 2i, so each level holds exactly one order.
LevelFigures measure_levels(s64 levels) {
    Exchange* exchange = world_with_an_exchange();
    const Type logs = class_type<Log>();
    for (s64 i = 0; i < levels; ++i) {
        (void)exchange_place_ask(exchange, player_id{1 + static_cast<u64>(i) % TRADERS}, logs,
                                 RESTING_BASE_PRICE + LEVEL_SPACING * i, 1);
        if (i % CONSUMER_EVERY == 0) between_frames(exchange);
    }
    between_frames(exchange);
    OrderBook* book = get_orderbook(exchange, ITEM_TYPE::LOG);
    std::mt19937_64 rng(7);
    std::vector<s64> prices;
    // 200,000 lookup prices, each an existing level's price, drawn with a fixed seed.
    for (s64 i = 0; i < LOOKUPS; ++i) {
        prices.push_back(RESTING_BASE_PRICE + LEVEL_SPACING * static_cast<s64>(rng() % static_cast<u64>(levels)));
    }
    LevelFigures figures;
    s64 found = 0;
    figures.index_lookup_ns = ns_per(LOOKUPS, [&] {
        // Hits are counted and checked below so that the lookup's result is used.
        for (s64 price : prices) found += find_ask_level(book, price) != nullptr;
    });
    // The scan visits a slice of the lookups: it is the slow side.
    const s64 scans = std::max<s64>(1, LOOKUPS / std::max<s64>(1, levels / SMALL_LEVELS));
    figures.scan_lookup_ns = ns_per(scans, [&] {
        for (s64 i = 0; i < scans; ++i) {
            // A linear pass over the heap's tree that stops at the first level with the wanted
            // price.
            for (AskLimitLevel* level : book->askbook.tree) {
                if (level->price == prices[static_cast<std::size_t>(i)]) {
                    found += 1;
                    break;
                }
            }
        }
    });
    if (found == 0) std::printf("no level found\n");

    // A level joining and leaving a heap of `levels` levels.
    std::vector<AskLimitLevel> tracked_levels(static_cast<std::size_t>(levels) + 1);
    // One slot more than the levels for the extra level; the vectors are never resized afterwards,
    // so the pointers held by the heaps stay valid.
    std::vector<UntrackedLevel> untracked_levels(static_cast<std::size_t>(levels) + 1);
    Heap<AskLimitLevel*> tracked(&ask_level_before);
    Heap<UntrackedLevel*> untracked(&untracked_before);
    for (s64 i = 0; i < levels; ++i) {
        tracked_levels[static_cast<std::size_t>(i)].price = LEVEL_SPACING * i;
        untracked_levels[static_cast<std::size_t>(i)].price = LEVEL_SPACING * i;
        heap_insert(tracked, &tracked_levels[static_cast<std::size_t>(i)]);
        heap_insert(untracked, &untracked_levels[static_cast<std::size_t>(i)]);
    }
    AskLimitLevel& tracked_extra = tracked_levels.back();
    UntrackedLevel& untracked_extra = untracked_levels.back();
    // Odd, so it matches no resident level and lands mid-heap; for 10 levels it is 11, between 10
    // and 12.
    tracked_extra.price = LEVEL_SPACING * (levels / 2) + 1;
    untracked_extra.price = tracked_extra.price;
    // Both heaps do the same number of join-and-leave pairs, so the two per-op figures compare
    // directly.
    figures.tracked_join_leave_ns = ns_per(scans, [&] {
        for (s64 i = 0; i < scans; ++i) {
            heap_insert(tracked, &tracked_extra);
            heap_remove(tracked, &tracked_extra);
        }
    });
    figures.untracked_join_leave_ns = ns_per(scans, [&] {
        for (s64 i = 0; i < scans; ++i) {
            heap_insert(untracked, &untracked_extra);
            heap_remove(untracked, &untracked_extra);
        }
    });
    return figures;
}

// ---- a player's stacks of one class: the asset index beside the walk ----

struct AssetFigures {
    f64 index_ns = 0.0;
    f64 walk_ns = 0.0;
};

// 10,000 stacks of 5 items are attached to the exchange owned by players 1..500; a refusal is
// printed and the loop goes on.
AssetFigures measure_assets() {
    Exchange* exchange = world_with_an_exchange();
    const Type classes[] = {class_type<Log>(), class_type<Berry>(), class_type<Bread>(), class_type<Flour>()};
    for (u64 player = 1; player <= ASSET_PLAYERS; ++player) {
        for (s64 i = 0; i < STACKS_PER_PLAYER; ++i) {
            ItemStack stack = create_item_stack(classes[static_cast<std::size_t>(i) % std::size(classes)],
                                                ASSET_STACK_COUNT, item_id{}, player_id{player});
            if (!exchange_asset_attach()(&stack, item_owner_exchange(exchange->id), exchange->pos).ok) {
                std::printf("an asset stack was refused\n");
            }
        }
    }
    // The index is rebuilt once after every stack is attached and before any lookup.
    exchange_assets_reindex(exchange);
    std::mt19937_64 rng(11);
    std::vector<player_id> who;
    // 20,000 random players in 1..500, fixed seed.
    for (s64 i = 0; i < ASSET_LOOKUPS; ++i) who.push_back(player_id{1 + rng() % ASSET_PLAYERS});
    const Type wanted = class_type<Berry>();
    std::vector<item_id> out;
    s64 seen = 0;
    AssetFigures figures;
    figures.index_ns = ns_per(ASSET_LOOKUPS, [&] {
        for (player_id player : who) {
            exchange_player_stacks(exchange, player, wanted, false, out);
            seen += static_cast<s64>(out.size());
        }
    });
    // 20,000 / 20 = 1,000 walks, each over all 10,000 slots.
    const s64 walks = ASSET_LOOKUPS / static_cast<s64>(STACKS_PER_PLAYER);
    figures.walk_ns = ns_per(walks, [&] {
        for (s64 i = 0; i < walks; ++i) {
            out.clear();
            for (const ItemSlot& slot : exchange->item_slots.slots) {
                const ItemStack* stack = slot_get_stack(&slot);
                // Owner, class, and neither destroyed nor reserved; with 5 Berry stacks per player
                // each walk should gather 5 ids.
                if (stack && stack->owner_id == who[static_cast<std::size_t>(i)] && stack->item_type == wanted &&
                    !has_flag(stack->state, ITEM_STATE::DESTROYED) && !has_flag(stack->state, ITEM_STATE::RESERVED)) {
                    out.push_back(stack->id);
                }
            }
            seen += static_cast<s64>(out.size());
        }
    });
    if (seen == 0) std::printf("no stack found\n");
    return figures;
}

}  // namespace
}  // namespace tamrik

int main() {
    using namespace tamrik;
    // Set up before any world is built, so every world and every teardown in clear_world uses
    // them.
    install_item_committed_change_lookups();
    world_tilemap().chunk_teardown_hook = &deinit_chunk_exchanges;

    // One stream for both books, so their rates are from identical input.
    const std::vector<StreamOrder> stream = order_stream();
    const f64 real = real_orders_per_second(stream);
    const f64 plain = plain_orders_per_second(stream);
    const ScaleFigures small = measure_scale(SMALL_LEVELS, SMALL_ORDERS);
    const ScaleFigures large = measure_scale(LARGE_LEVELS, LARGE_ORDERS);
    const FlushFigures flush = measure_flush();
    const LevelFigures few_levels = measure_levels(SMALL_LEVELS);
    const LevelFigures many_levels = measure_levels(LARGE_LEVELS);
    const AssetFigures assets = measure_assets();
    // The last world is torn down before printing.
    clear_world();

    std::printf("placement path:        %12.0f orders/s\n", real);
    std::printf("plain sorted-vector:   %12.0f orders/s\n", plain);
    // Above 1 means the plain book placed more orders per second.
    std::printf("ratio plain/real:      %12.2fx  (target within 10x)\n", plain / real);
    std::printf("%5lld levels %6lld orders: new level %8.1f ns, join level %8.1f ns, partial fill %8.1f ns\n",
                static_cast<long long>(SMALL_LEVELS), static_cast<long long>(SMALL_ORDERS), small.new_level_ns,
                small.join_level_ns, small.partial_fill_ns);
    std::printf("%5lld levels %6lld orders: new level %8.1f ns, join level %8.1f ns, partial fill %8.1f ns\n",
                static_cast<long long>(LARGE_LEVELS), static_cast<long long>(LARGE_ORDERS), large.new_level_ns,
                large.join_level_ns, large.partial_fill_ns);
    std::printf("ratio large/small:     new level %.2fx, join level %.2fx, partial fill %.2fx  (target within 2x)\n",
                large.new_level_ns / small.new_level_ns, large.join_level_ns / small.join_level_ns,
                large.partial_fill_ns / small.partial_fill_ns);
    std::printf("exchange flush, no fills:            %8.1f ns\n", flush.none_ns);
    std::printf("exchange flush, %lld clean fills: %8.1f ns\n", static_cast<long long>(CLEAN_FILLS), flush.clean_ns);
    std::printf("ratio clean/none:      %12.2fx  (target within 1.5x)\n", flush.clean_ns / flush.none_ns);
    std::printf("walk over every order and fill, %lld clean fills: %12.1f ns (%.0fx the flush)\n",
                static_cast<long long>(CLEAN_FILLS), flush.walk_ns, flush.walk_ns / flush.clean_ns);
    for (const auto& [levels, f] : {std::pair{SMALL_LEVELS, few_levels}, std::pair{LARGE_LEVELS, many_levels}}) {
        std::printf("%5lld levels: lookup index %7.1f ns, scan %9.1f ns (%.1fx); join+leave tracked %7.1f ns, "
                    "scanned %9.1f ns (%.1fx)\n",
                    static_cast<long long>(levels), f.index_lookup_ns, f.scan_lookup_ns,
                    f.scan_lookup_ns / f.index_lookup_ns, f.tracked_join_leave_ns, f.untracked_join_leave_ns,
                    f.untracked_join_leave_ns / f.tracked_join_leave_ns);
    }
    // 500 × 20 = 10,000 stacks.
    std::printf("a player's stacks of one class (%lld stacks, %llu players): index %8.1f ns, walk %10.1f ns (%.0fx)\n",
                static_cast<long long>(ASSET_PLAYERS * STACKS_PER_PLAYER), static_cast<unsigned long long>(ASSET_PLAYERS),
                assets.index_ns, assets.walk_ns, assets.walk_ns / assets.index_ns);
    return 0;
}
