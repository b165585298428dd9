// Deposits and withdrawals from all eight group threads at once, each at
// exchanges in other groups' chunks, while the main thread places and matches
// orders between the frames. After every frame the units of each class over
// all stacks are unchanged, each player's reserved units at each exchange are
// what its orders and pending withdrawals need, and no book is crossed. Run
// under TSan as well; TAMRIK_EXCHANGE_SOAK_FRAMES runs it longer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "engine/threading.h"
#include "exchange_test_support.h"

namespace tamrik {
namespace {

// Frames of the ordinary run; a soak sets more through the environment.
constexpr int DEFAULT_FRAMES = 60;
// Each request becomes a deposit or a withdrawal by a coin flip.
constexpr int REQUESTS_PER_FRAME = 24;
constexpr int ORDERS_PER_FRAME = 16;
// Each player has one stack of this size per class lying in every group's world, as material for
// deposits.
constexpr s64 GROUND_STACK = 60;
// Each player starts with a stack of this size per class at every exchange.
constexpr s64 EXCHANGE_STACK = 200;
constexpr player_id PLAYERS[] = {ALICE, BOB, CAROL, DAVE};

int soak_frames() {
    // atoi gives 0 for text that is not a number, and max raises 0 or a negative value to 1 frame.
    if (const char* text = std::getenv("TAMRIK_EXCHANGE_SOAK_FRAMES")) return std::max(1, std::atoi(text));
    return DEFAULT_FRAMES;
}

// A stack lying in the world that a group thread delivers into an exchange.
struct Deposit {
    Exchange* exchange;
    player_id owner;
    item_id stack;
    Type item_class;
    s64 amount;
};

struct Withdrawal {
    Exchange* exchange;
    player_id owner;
    Type item_class;
    s64 amount;
    // The ticket comes from next_ticket and keys the pending map, so equal withdrawals stay
    // distinct.
    u64 ticket;
};

// What one group thread does in a frame, and what it could not finish.
struct GroupWork {
    std::vector<Deposit> deposits;
    std::vector<Withdrawal> withdrawals;
    std::vector<u64> finished;  // tickets of the withdrawals delivered or cancelled
    // This counts successful deposits plus withdrawals delivered or cancelled.
    s64 delivered = 0;
};

class ExchangeGroupsConcurrency : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        // One exchange is made per chunk group, so every thread's tasks point at exchanges in its
        // own group or in other groups.
        for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) exchanges.push_back(make_exchange(group));
        // x gives each group's 12 ground stacks (4 players by 3 classes) consecutive columns
        // modulo 30, so no two of them share a tile.
        s64 x = 0;
        for (player_id player : PLAYERS) {
            for (Exchange* exchange : exchanges) {
                for (Type item : classes()) put_stack(exchange, player, item, EXCHANGE_STACK);
            }
            for (u64 group = 1; group <= CHUNK_GROUP_COUNT; ++group) {
                for (Type item : classes()) {
                    ItemStack stack = create_item_stack(item, GROUND_STACK, item_id{}, player);
                    ASSERT_TRUE(
                        attach_item_to_world(&group_slot(group), &stack, tile_in_group(group, 1 + x++ % 30, 20)).ok);
                }
            }
        }
        // The baseline that every frame's totals must match.
        totals_at_start = totals();
    }

    static std::vector<Type> classes() { return {gold(), logs(), berries()}; }

    // Only undestroyed stacks in every active group's pool are summed, so units count the same in
    // the world and in an exchange. A move between the two keeps the sums, while a loss or a
    // duplicate changes them.
    static std::map<Type, s64> totals() {
        std::map<Type, s64> sums;
        for (const ChunkGroup* group : world_tilemap().active_groups) {
            for (const ItemStack& stack : group->item_pool.stacks) {
                if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) sums[stack.item_type] += stack.count;
            }
        }
        return sums;
    }

    // Returns the first problem it finds as text; an empty string means every check passed.
    std::string invariant_fault() const {
        if (totals() != totals_at_start) return "units of a class appeared or vanished";
        for (Exchange* exchange : exchanges) {
            std::string books = exchange_books_fault(exchange);
            if (!books.empty()) return sprint("exchange %: %", exchange->id, books);
            std::map<std::pair<u64, Type>, s64> needed;
            for (auto& [id, order] : exchange->bid_orders) {
                // A live bid needs price times volume in gold, a live ask needs its volume of its
                // item, and a pending withdrawal needs its amount of its class.
                if (!order->removed) needed[{order->owner_id.value, gold()}] += order->price * order->volume;
            }
            for (auto& [id, order] : exchange->ask_orders) {
                if (!order->removed) needed[{order->owner_id.value, order->item_type}] += order->volume;
            }
            for (const auto& [ticket, w] : pending) {
                if (w.exchange == exchange) needed[{w.owner.value, w.item_class}] += w.amount;
            }
            for (player_id player : PLAYERS) {
                for (Type item : classes()) {
                    // operator[] gives 0 for a player and class with no need, so such a player
                    // must hold nothing reserved.
                    const s64 want = needed[{player.value, item}];
                    const s64 have = reserved_of(exchange, player, item);
                    if (want != have) {
                        return sprint("exchange % player % holds % % reserved, needs %", exchange->id, player, have,
                                      item, want);
                    }
                }
            }
        }
        return "";
    }

    // The main thread's part of a frame: orders and requests; the tasks the
    // requests made go to the thread of the group that will deliver them (a
    // deposit's stack's group, a withdrawal's landing group).
    void main_thread_frame(std::array<GroupWork, CHUNK_GROUP_COUNT>& work) {
        // Orders use only logs and berries; gold is what bids reserve.
        for (int i = 0; i < ORDERS_PER_FRAME; ++i) {
            Exchange* exchange = exchanges[rng() % exchanges.size()];
            const player_id player = PLAYERS[rng() % std::size(PLAYERS)];
            const Type good = rng() % 2 ? logs() : berries();
            const s64 price = 1 + static_cast<s64>(rng() % 10);
            const s64 volume = 1 + static_cast<s64>(rng() % 6);
            if (rng() % 2) {
                exchange_place_bid(exchange, player, good, price, volume);
            } else {
                exchange_place_ask(exchange, player, good, price, volume);
            }
        }
        // Only the tasks made by this frame's requests are dispatched.
        const std::size_t seen_before = test_exchange_tasks().tasks.size();
        for (int i = 0; i < REQUESTS_PER_FRAME; ++i) {
            Exchange* exchange = exchanges[rng() % exchanges.size()];
            Player* player = get_player(PLAYERS[rng() % std::size(PLAYERS)]);
            const Type item = classes()[rng() % 3];
            const s64 amount = 1 + static_cast<s64>(rng() % 40);
            if (rng() % 2) {
                exchange_request_deposit(exchange, player, item, amount);
            } else {
                exchange_request_withdraw(exchange, player, item, amount);
            }
        }
        const auto& tasks = test_exchange_tasks().tasks;
        for (std::size_t i = seen_before; i < tasks.size(); ++i) {
            const TestExchangeTask& task = tasks[i];
            Exchange* exchange = exchange_of(task.exchange);
            ASSERT_NE(exchange, nullptr);
            if (task.withdraw) {
                const Withdrawal w{exchange, task.owner, task.item_class, task.amount, next_ticket++};
                // The withdrawal enters pending before any thread runs it, so its reservation
                // counts as needed until a thread finishes it.
                pending.emplace(w.ticket, w);
                work[rng() % CHUNK_GROUP_COUNT].withdrawals.push_back(w);
            } else {
                const std::optional<ItemLocator> at = get_item_locator(task.stack);
                ASSERT_TRUE(at.has_value());
                // A deposit goes to the thread whose group pool holds the stack; pool ids are
                // taken to run from 1, so the index is the id minus 1.
                work[at->pool_id.value - 1].deposits.push_back(
                    Deposit{exchange, task.owner, task.stack, task.item_class, task.amount});
            }
        }
    }

    Exchange* exchange_of(block_id id) const {
        for (Exchange* exchange : exchanges) {
            if (exchange->id == id) return exchange;
        }
        return nullptr;
    }

    // The fixed seed repeats the main thread's choices; each group thread seeds its own generator
    // from its group and the frame.
    std::mt19937_64 rng{7};
    std::vector<Exchange*> exchanges;
    std::map<u64, Withdrawal> pending;
    u64 next_ticket = 1;
    std::map<Type, s64> totals_at_start;
};

TEST_F(ExchangeGroupsConcurrency, DeliveriesFromEveryGroupKeepUnitsAndReservations) {
    s64 delivered = 0;
    const int frames = soak_frames();
    for (int frame = 0; frame < frames; ++frame) {
        std::array<GroupWork, CHUNK_GROUP_COUNT> work;
        main_thread_frame(work);
        // An ASSERT inside the helper only leaves the helper, so the test stops here.
        if (HasFatalFailure()) return;
        std::vector<Thread> threads;
        for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
            // g is captured by value and the rest by reference; each thread writes only its own
            // slot of work.
            threads.push_back(start_thread("exchange", [&, g] {
                GroupWork& mine = work[g - 1];
                ChunkGroup& group = group_slot(g);
                std::mt19937_64 random(g * 1000 + static_cast<u64>(frame));
                group_guard_begin_run(group);
                for (const Deposit& d : mine.deposits) {
                    OwnGroupUnit unit(group);
                    // One deposit in five is cancelled: its stack loses the RESERVED flag and
                    // nothing is delivered.
                    if (random() % 5 == 0) {
                        // The task is cancelled: its stack's reservation goes.
                        if (ItemStack* stack = get_item(d.stack)) stack->state &= ~ITEM_STATE::RESERVED;
                    } else if (exchange_deposit_delivery(d.exchange, d.owner, d.stack, d.item_class, d.amount,
                                                         tile_in_group(g, 3, 3))) {
                        mine.delivered += 1;
                    }
                }
                for (const Withdrawal& w : mine.withdrawals) {
                    OwnGroupUnit unit(group);
                    // One withdrawal in three is cancelled instead of delivered. A false result
                    // leaves the ticket pending, and its reservation stays needed in every later
                    // check.
                    const bool done =
                        random() % 3 == 0
                            ? exchange_withdrawal_cancelled(w.exchange, w.owner, w.item_class, w.amount)
                            : exchange_withdrawal_delivery(w.exchange, w.owner, w.item_class, w.amount,
                                                           tile_in_group(g, 6, 5));
                    if (done) {
                        mine.delivered += 1;
                        mine.finished.push_back(w.ticket);
                    }
                }
                group_guard_end_run();
            }));
        }
        // All threads are joined before the checks, so they read a state no thread is changing.
        for (Thread& thread : threads) thread.join();
        // A withdrawal is pending until delivered or cancelled.
        for (const GroupWork& done : work) {
            delivered += done.delivered;
            for (u64 ticket : done.finished) pending.erase(ticket);
        }
        forget_journals();
        // The first frame that breaks an invariant ends the test and reports its frame.
        ASSERT_EQ(invariant_fault(), "") << "frame " << frame;
    }
    // On average, more than one task per frame must succeed.
    EXPECT_GT(delivered, frames) << "the groups delivered";
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik
