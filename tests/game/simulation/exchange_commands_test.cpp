// The exchange executor on a real world map (its lookups before the
// exchange, the verdict carried into the result, the deposit task made
// through the installed services) and the starting bundle (once per player,
// nothing left when the Axe cannot be given).
#include <gtest/gtest.h>

#include <string>

#include "../task/task_test_support.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/exchange_requests.h"
#include "game/simulation/authoritative_commands.h"
#include "game/simulation/exchange_commands.h"

namespace tamrik {
namespace {

using Error = AuthoritativeCommandError;
using Action = EXCHANGE_ACTION_RESULT;

// OWNER owns the exchange and gets a working player; NOBODY is never stored.
const player_id OWNER{7};
const player_id NOBODY{9};
const world_tile EXCHANGE_TILE{10, 10};
// Where this file's gold is spawned; it is not the exchange's tile.
const world_tile GOODS_TILE{4, 4};

// Runs exchange commands through the full executor against one finished exchange owned by OWNER,
// with the exchange's task services installed.
class ExchangeCommands : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        // The services in place are saved first and restored in TearDown, so the installed ones do
        // not carry over to other tests.
        saved_services = exchange_task_services();
        install_exchange_task_services();
        group = make_grouped_chunk(chunk_key{0, 0});
        owner = make_working_player(OWNER);
        const BlockSpawnResult placed = spawn_exchange(OWNER, EXCHANGE_TILE);
        ASSERT_TRUE(placed.ok);
        exchange = get_exchange_from_chunk(EXCHANGE_TILE, placed.id);
        // Spawning leaves a construction site; clearing BUILDING makes it usable.
        exchange->state &= ~BLOCK_STATE::BUILDING;
    }
    void TearDown() override {
        exchange_task_services() = saved_services;
        // Puts back default bundle spawners, since FailedAxeLeavesNoGold replaces the axe spawner.
        starting_bundle_spawners() = StartingBundleSpawners{};
        TaskTest::TearDown();
    }

    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_game_command(AuthoritativeGameCommandEntry{actor, command});
    }

    ExchangeTaskServices saved_services;
    ChunkGroup* group = nullptr;
    Player* owner = nullptr;
    Exchange* exchange = nullptr;
};

TEST_F(ExchangeCommands, RefusedLookupsAnswerInvalidRequestWithTheExchangeId) {
    // Same exchange as the fixture's; the last case marks it DESTROYED, and since that case comes
    // last no other case sees the flag.
    Exchange* destroyed = get_exchange_from_chunk(EXCHANGE_TILE, exchange->id);
    const block_id id = exchange->id;
    struct Case {
        const char* name;
        player_id actor;
        AuthoritativeGameCommand command;
        bool destroy_first;
    };
    // Each case is refused before the exchange itself is asked, and still answers with the block
    // id the command names, even one that does not exist as in "no such id".
    const Case cases[] = {
        {"actor 0", player_id{}, make_exchange_deposit_command(EXCHANGE_TILE, id, &type::Gold, 5), false},
        {"no player", NOBODY, make_exchange_withdraw_command(EXCHANGE_TILE, id, &type::Gold, 5), false},
        {"no such id", OWNER, make_bid_order_command(EXCHANGE_TILE, block_id{id.value + 50}, &type::Log, 2, 1),
         false},
        {"unloaded chunk", OWNER, make_ask_order_command(world_tile{900, 900}, id, &type::Log, 2, 1), false},
        {"destroyed", OWNER, make_bid_order_command(EXCHANGE_TILE, id, &type::Log, 2, 1), true},
    };
    for (const Case& c : cases) {
        if (c.destroy_first) destroyed->state |= BLOCK_STATE::DESTROYED;
        const AuthoritativeGameCommandResult result = run(c.actor, c.command);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, Error::EXCHANGE_ACTION_REJECTED) << c.name;
        EXPECT_EQ(result.exchange_result, static_cast<u8>(Action::INVALID_REQUEST)) << c.name;
        // The answered id is the one the command carries, read back through
        // exchange_command_target.
        EXPECT_EQ(result.object_id, exchange_command_target(c.command).second.value) << c.name;
        EXPECT_EQ(result.created_count, 0) << c.name;
        EXPECT_TRUE(owner->task_manager->taskqueue.empty()) << c.name;
    }
}

// Checks how exchange_command_result turns each verdict into a result: OK and TASK_CREATED succeed
// and count one created object, every other verdict is rejected.
TEST_F(ExchangeCommands, ResultCarriesTheExchangesVerdict) {
    struct Case {
        Action action;
        bool ok;
    };
    const Case cases[] = {{Action::OK, true},
                          {Action::TASK_CREATED, true},
                          {Action::INVALID_REQUEST, false},
                          {Action::INSUFFICIENT_ITEMS, false},
                          {Action::INSUFFICIENT_GOLD, false},
                          {Action::INTERNAL_FAILURE, false}};
    // Built directly, as exchange_command_result only shapes the result; block 4 need not exist.
    const AuthoritativeGameCommandEntry entry{OWNER,
                                              make_ask_order_command(EXCHANGE_TILE, block_id{4}, &type::Log, 1, 1)};
    for (const Case& c : cases) {
        const AuthoritativeGameCommandResult result = exchange_command_result(entry, block_id{4}, c.action);
        EXPECT_EQ(result.ok, c.ok);
        // created_count is 1 on success and 0 on any refusal, with the verdict byte kept either
        // way.
        EXPECT_EQ(result.created_count, c.ok ? 1 : 0);
        EXPECT_EQ(result.error, c.ok ? Error::NONE : Error::EXCHANGE_ACTION_REJECTED);
        EXPECT_EQ(result.exchange_result, static_cast<u8>(c.action));
        EXPECT_EQ(result.object_id, 4u);
        EXPECT_EQ(result.kind, static_cast<u8>(AuthoritativeGameCommandKind::EXCHANGE_ASK));
    }
}

TEST_F(ExchangeCommands, DepositOfGoldLyingAroundMakesADepositTask) {
    // 50 gold on a tile of OWNER's, the stack a deposit can draw from.
    const ItemSpawnResult gold = spawn_gold(OWNER, GOODS_TILE, 50);
    ASSERT_TRUE(gold.ok);
    // Nothing to sell yet: refused by the exchange, not by the executor.
    const AuthoritativeGameCommandResult ask =
        run(OWNER, make_ask_order_command(EXCHANGE_TILE, exchange->id, &type::Log, 2, 1));
    EXPECT_EQ(ask.error, Error::EXCHANGE_ACTION_REJECTED);
    EXPECT_EQ(ask.exchange_result, static_cast<u8>(Action::INSUFFICIENT_ITEMS));

    // Depositing 20 of the 50 gold creates a queued task at the exchange that names that gold
    // stack and the amount 20.
    const AuthoritativeGameCommandResult result =
        run(OWNER, make_exchange_deposit_command(EXCHANGE_TILE, exchange->id, &type::Gold, 20));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.exchange_result, static_cast<u8>(Action::TASK_CREATED));
    EXPECT_EQ(result.created_count, 1);
    ASSERT_EQ(owner->task_manager->taskqueue.size(), 1u);
    const Task* task = get_task(owner->task_manager->taskqueue[0]);
    ASSERT_EQ(task->task_type, &type::ExchangeDepositTask);
    const auto* deposit = static_cast<const ExchangeDepositTask*>(task);
    EXPECT_EQ(deposit->location, EXCHANGE_TILE);
    EXPECT_EQ(deposit->exchangeid, exchange->id);
    EXPECT_EQ(deposit->itemid, gold.id);
    EXPECT_EQ(deposit->item_type_name, "Gold");
    EXPECT_EQ(deposit->amount, 20);
    EXPECT_EQ(deposit->state, TASK_STATE::QUEUED);
}

TEST_F(ExchangeCommands, StartingBundleIsGivenOnce) {
    // A player that does not exist gets nothing and false.
    EXPECT_FALSE(issue_authoritative_starting_bundle(NOBODY, GOODS_TILE));
    ASSERT_TRUE(issue_authoritative_starting_bundle(OWNER, GOODS_TILE));
    EXPECT_TRUE(owner->starting_bundle_issued);
    // One bundle makes two item stacks and two journal entries across the two journals.
    EXPECT_EQ(pooled_stack_count(), 2);
    EXPECT_EQ(global_committed_changes()->changes.size() + group->committed_changes.changes.size(), 2u);
    clear_all_journals();
    // A second call answers true but adds nothing, because starting_bundle_issued is already set.
    EXPECT_TRUE(issue_authoritative_starting_bundle(OWNER, GOODS_TILE));
    EXPECT_EQ(pooled_stack_count(), 2);
    EXPECT_TRUE(global_committed_changes()->changes.empty() && group->committed_changes.changes.empty());
}

TEST_F(ExchangeCommands, FailedAxeLeavesNoGold) {
    // The axe spawner is made to fail, to check that a failed bundle leaves nothing behind.
    starting_bundle_spawners().axe = [](player_id, world_tile) -> ItemSpawnResult {
        return item_spawn_failure(ItemSpawnError::INVALID_ITEM_TYPE);
    };
    // No gold is left either: no stack, no journal entry, and the issued flag stays false so a
    // later try can still give the bundle.
    EXPECT_FALSE(issue_authoritative_starting_bundle(OWNER, GOODS_TILE));
    EXPECT_FALSE(owner->starting_bundle_issued);
    EXPECT_EQ(pooled_stack_count(), 0);
    EXPECT_TRUE(global_committed_changes()->changes.empty() && group->committed_changes.changes.empty());

    // Gold the player had lying there already keeps its count.
    const ItemSpawnResult had = spawn_gold(OWNER, GOODS_TILE, 7);
    ASSERT_TRUE(had.ok);
    EXPECT_FALSE(issue_authoritative_starting_bundle(OWNER, GOODS_TILE));
    EXPECT_EQ(pooled_stack_count(), 1);
    EXPECT_EQ(get_item_raw(had.id)->count, 7);
}

}  // namespace
}  // namespace tamrik
