// Shared set-up of the market tests: the item tests' blank world with one
// chunk in each of the eight groups, a few players with task managers,
// exchanges placed in those chunks and torn down with them, task services
// that keep the tasks in a table of their own, and an attach that can be told
// to refuse.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "../item/item_test_support.h"
#include "game/economy/exchange_assets.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/exchange_requests.h"
#include "game/economy/order_books.h"
#include "game/player.h"

namespace tamrik {

// ---- attaches that refuse ----

struct RefusedAttaches {
    // The attach this many attaches from now refuses (0: none), once.
    s64 countdown = 0;
    // Every attach refuses.
    bool always = false;
    s64 attempts = 0;
};

inline RefusedAttaches& refused_attaches() {
    static RefusedAttaches refused;
    return refused;
}

inline ItemSpawnResult test_exchange_attach(ItemStack* stack, ItemOwner owner, world_tile pos) {
    RefusedAttaches& refused = refused_attaches();
    refused.attempts += 1;
    if (refused.always) return item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);
    if (refused.countdown > 0 && --refused.countdown == 0) return item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);
    return exchange_asset_attach_default(stack, owner, pos);
}

// ---- tasks kept by the test ----

struct TestExchangeTask {
    Task task;
    bool withdraw = false;
    block_id exchange{};
    item_id stack{};
    Type item_class = nullptr;
    s64 amount = 0;
    player_id owner{};
    bool removed = false;
};

struct TestExchangeTasks {
    std::deque<TestExchangeTask> tasks;
    u64 next_id = 1;
    // The task this many creations from now is refused (0: none).
    s64 refuse_countdown = 0;
    s64 notified = 0;
};

inline TestExchangeTasks& test_exchange_tasks() {
    static TestExchangeTasks tasks;
    return tasks;
}

inline Task* test_make_task(bool withdraw, Exchange* exchange, item_id stack, Type item_class, s64 amount,
                            player_id owner) {
    TestExchangeTasks& t = test_exchange_tasks();
    if (t.refuse_countdown > 0 && --t.refuse_countdown == 0) return nullptr;
    TestExchangeTask made;
    made.task.id = task_id{t.next_id++};
    made.task.owner_id = owner;
    made.withdraw = withdraw;
    made.exchange = exchange->id;
    made.stack = stack;
    made.item_class = item_class;
    made.amount = amount;
    made.owner = owner;
    t.tasks.push_back(made);
    return &t.tasks.back().task;
}

inline Task* test_create_deposit_task(TaskManager*, Exchange* exchange, item_id stack, Type item_class, s64 amount,
                                      player_id owner) {
    return test_make_task(false, exchange, stack, item_class, amount, owner);
}

inline Task* test_create_withdraw_task(TaskManager*, Exchange* exchange, Type item_class, s64 amount, player_id owner) {
    return test_make_task(true, exchange, item_id{}, item_class, amount, owner);
}

inline void test_remove_task(TaskManager*, Task* task) {
    for (TestExchangeTask& made : test_exchange_tasks().tasks) {
        if (&made.task == task) made.removed = true;
    }
}

inline void test_notify_idle_elves(player_id) { test_exchange_tasks().notified += 1; }

inline void install_test_exchange_tasks() {
    test_exchange_tasks() = TestExchangeTasks{};
    exchange_task_services() = ExchangeTaskServices{&test_create_deposit_task, &test_create_withdraw_task,
                                                    &test_remove_task, &test_notify_idle_elves};
}

// ---- the fixture ----

inline constexpr player_id ALICE{1};
inline constexpr player_id BOB{2};
inline constexpr player_id CAROL{3};
inline constexpr player_id DAVE{4};

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_item_state_for_test();
        world_tilemap().chunk_teardown_hook = &deinit_chunk_exchanges;
        make_a_chunk_in_every_group();
        reset_exchange_id_counters();
        refused_attaches() = RefusedAttaches{};
        exchange_asset_attach() = &test_exchange_attach;
        install_test_exchange_tasks();
        for (player_id id : {ALICE, BOB, CAROL, DAVE}) {
            Player player;
            player.id = id;
            player.task_manager = new TaskManager;
            init_task_manager(player.task_manager, id);
            store_player(player);
        }
    }
    void TearDown() override {
        deinit_authoritative_players();
        release_item_state_after_test();
        world_tilemap().chunk_teardown_hook = nullptr;
        exchange_asset_attach() = &exchange_asset_attach_default;
        exchange_task_services() = ExchangeTaskServices{};
        reset_exchange_id_counters();
    }

    // An exchange in the chunk of the group.
    static Exchange* make_exchange(u64 group = 1) {
        return place_block<Exchange>(tile_in_group(group, 5, 5), player_id{9});
    }

    // A new stack of the player attached straight to the exchange's slots.
    static item_id put_stack(Exchange* exchange, player_id player, Type item_class, s64 count,
                             ITEM_STATE state = ITEM_STATE::NONE) {
        ItemStack stack = create_item_stack(item_class, count, item_id{}, player);
        stack.state = state;
        const ItemSpawnResult result =
            attach_item_stack_mutation(&stack, item_owner_exchange(exchange->id), exchange->pos, 0, true);
        EXPECT_TRUE(result.ok);
        return result.id;
    }

    static s64 free_of(Exchange* exchange, player_id player, Type item_class) {
        return exchange_asset_amount(exchange, player, item_class, false);
    }
    static s64 reserved_of(Exchange* exchange, player_id player, Type item_class) {
        return exchange_asset_amount(exchange, player, item_class, true);
    }

    // Empties every journal, so later checks see only what follows.
    static void forget_journals() {
        for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
        clear_committed_change_journal(global_committed_changes());
    }

    // The entry for the object in whichever journal holds it, or null.
    static const CommittedWorldChange* recorded(CommittedWorldObjectKind kind, u64 id, u64 scope) {
        if (const CommittedWorldChange* c = find_committed_world_change(global_committed_changes(), kind, id, scope)) {
            return c;
        }
        for (const ChunkGroup& group : world_tilemap().groups) {
            if (const CommittedWorldChange* c = find_committed_world_change(&group.committed_changes, kind, id, scope)) {
                return c;
            }
        }
        return nullptr;
    }

    static s64 journal_size() {
        s64 size = static_cast<s64>(global_committed_changes()->changes.size());
        for (const ChunkGroup& group : world_tilemap().groups) size += static_cast<s64>(group.committed_changes.changes.size());
        return size;
    }

    static CommittedWorldOperation order_op(Exchange* exchange, ORDER_TYPE type, u64 id) {
        const CommittedWorldObjectKind kind = type == ORDER_TYPE::BIDORDER ? CommittedWorldObjectKind::EXCHANGE_BID_ORDER
                                                                          : CommittedWorldObjectKind::EXCHANGE_ASK_ORDER;
        const CommittedWorldChange* c = recorded(kind, id, exchange->id.value);
        return c ? c->operation : CommittedWorldOperation::NONE;
    }

    static Type gold() { return class_type<Gold>(); }
    static Type logs() { return class_type<Log>(); }
    static Type berries() { return class_type<Berry>(); }
};

// Every book of the exchange holds together and none is crossed; "" or the fault.
inline std::string exchange_books_fault(Exchange* exchange) {
    for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) {
        const OrderBook* book = get_orderbook(exchange, item);
        std::string fault = order_book_fault(*book);
        if (!fault.empty()) return sprint("% book: %", item, fault);
        if (order_book_crossed(*book)) return sprint("% book is crossed", item);
    }
    return "";
}

}  // namespace tamrik
