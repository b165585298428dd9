// The command queue and execution: what the queue takes, the inline
// timetable command's steps and errors, the drain's order and hand-over,
// the builders' slots and the reset of the host state.
#include <gtest/gtest.h>

#include <vector>

#include "game/changes/committed_changes.h"
#include "game/player.h"
#include "game/protocol/client_protocol.h"
#include "game/simulation/authoritative_commands.h"

namespace tamrik {
namespace {

using Kind = AuthoritativeGameCommandKind;
using Error = AuthoritativeCommandError;

// Id 5 is the only player stored by SetUp, so commands from it find a player. Ids 0 and 99 are
// used below to reach the two actor errors.
const player_id ACTOR{5};

// One entry and its result, recorded in the order the host port's consume_result receives them.
struct Drained {
    AuthoritativeGameCommandEntry entry;
    AuthoritativeGameCommandResult result;
};
// The port callbacks are lambdas without captures, so they reach the fixture's vector through this
// pointer. SetUp points it at seen, and TearDown sets it back to null.
std::vector<Drained>* drained = nullptr;
// The value the stubbed persist_player_timetable returns. A test sets it to false to make a
// timetable command end in PERSISTENCE_FAILED.
bool persist_answer = true;

class AuthoritativeCommandQueue : public ::testing::Test {
protected:
    // Resetting first keeps players and queued commands from an earlier test out of this one. The
    // port is copied before its two callbacks are replaced, so TearDown can put the original back.
    void SetUp() override {
        reset();
        Player player;
        player.id = ACTOR;
        initialize_player_timetable(&player);
        store_player(player);
        drained = &seen;
        persist_answer = true;
        AuthoritativeCommandHostPort& port = authoritative_command_host_port();
        saved_port = port;
        port.persist_player_timetable = [](Player*) { return persist_answer; };
        port.consume_result = [](const AuthoritativeGameCommandEntry& entry,
                                 const AuthoritativeGameCommandResult& result) {
            drained->push_back(Drained{entry, result});
        };
    }
    // The saved port is restored before the reset, so later tests see the host's own callbacks
    // again.
    void TearDown() override {
        authoritative_command_host_port() = saved_port;
        drained = nullptr;
        reset();
    }
    // This clears the stored players and the host state, which includes the command queue and
    // last_result.
    static void reset() {
        deinit_authoritative_players();
        reset_authoritative_host();
    }
    // Executes one command straight away, without going through the queue, and returns its result
    // to the caller.
    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_game_command(AuthoritativeGameCommandEntry{actor, command});
    }

    std::vector<Drained> seen;
    AuthoritativeCommandHostPort saved_port;
};

// Uses the current schema version and gives every slot the same activity. All other fields keep
// their zero values.
PlayerTimetable valid_timetable(ELF_TIMETABLE_ACTIVITY activity) {
    PlayerTimetable timetable{};
    timetable.schema_version = PLAYER_TIMETABLE_SCHEMA_VERSION;
    timetable.slots.fill(activity);
    return timetable;
}

// The default command has kind 0, so enqueue refuses it and the queue stays empty. Kind 30 is not
// a known kind: enqueue accepts it, and only execution fails with INVALID_COMMAND. The result
// still carries the raw kind value 30.
TEST_F(AuthoritativeCommandQueue, KindZeroIsRefusedAndUnknownKindsFailWhenRun) {
    AuthoritativeHostState& state = authoritative_host_state();
    EXPECT_FALSE(enqueue_authoritative_game_command(ACTOR, AuthoritativeGameCommand{}));
    EXPECT_TRUE(state.commands.empty());

    AuthoritativeGameCommand unknown{};
    unknown.kind = static_cast<Kind>(30);
    EXPECT_TRUE(enqueue_authoritative_game_command(ACTOR, unknown));
    EXPECT_EQ(drain_authoritative_game_commands(), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].result.error, Error::INVALID_COMMAND);
    EXPECT_EQ(seen[0].result.kind, 30);
    EXPECT_TRUE(state.commands.empty());

    const AuthoritativeGameCommandResult direct = run(ACTOR, AuthoritativeGameCommand{});
    EXPECT_FALSE(direct.ok);
    EXPECT_EQ(direct.error, Error::INVALID_COMMAND);
    EXPECT_EQ(direct.object_id, 0u);
    EXPECT_EQ(direct.created_count, 0);
}

// Each refusal must leave the timetable and its revision as they were. Each accepted command,
// saved or not, bumps the revision by one.
TEST_F(AuthoritativeCommandQueue, TimetableCommandStepsAndErrors) {
    Player* player = get_player(ACTOR);
    ASSERT_NE(player, nullptr);
    const PlayerTimetable before = player->timetable;
    const u64 revision = player->timetable_revision;
    const PlayerTimetable sleep = valid_timetable(ELF_TIMETABLE_ACTIVITY::SLEEP);
    PlayerTimetable wrong_version = sleep;
    wrong_version.schema_version = 2;

    struct Case {
        const char* what;
        player_id actor;
        PlayerTimetable timetable;
        Error error;
    };
    // The cases cover a zero actor, an id with no stored player, and a timetable whose
    // schema_version 2 is refused. Each case breaks only one rule; the other two inputs are valid.
    const std::vector<Case> refused = {
        {"actor 0", player_id{0}, sleep, Error::INVALID_ACTOR},
        {"no player", player_id{99}, sleep, Error::MISSING_PLAYER},
        {"version 2", ACTOR, wrong_version, Error::INVALID_TIMETABLE},
    };
    for (const Case& c : refused) {
        const AuthoritativeGameCommandResult result = run(c.actor, make_set_player_timetable_command(c.timetable));
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_TRUE(player_timetables_equal(player->timetable, before)) << c.what;
        EXPECT_EQ(player->timetable_revision, revision) << c.what;
    }

    // On success the result's object_id is the actor's own id and created_count is 1.
    const AuthoritativeGameCommandResult taken = run(ACTOR, make_set_player_timetable_command(sleep));
    EXPECT_TRUE(taken.ok);
    EXPECT_EQ(taken.object_id, ACTOR.value);
    EXPECT_EQ(taken.created_count, 1);
    EXPECT_EQ(player->timetable_revision, revision + 1);
    EXPECT_TRUE(player_timetables_equal(player->timetable, sleep));

    // A failed save keeps the new timetable and its revision.
    persist_answer = false;
    const PlayerTimetable work = valid_timetable(ELF_TIMETABLE_ACTIVITY::WORK);
    const AuthoritativeGameCommandResult unsaved = run(ACTOR, make_set_player_timetable_command(work));
    EXPECT_EQ(unsaved.error, Error::PERSISTENCE_FAILED);
    EXPECT_EQ(player->timetable_revision, revision + 2);
    EXPECT_TRUE(player_timetables_equal(player->timetable, work));

    // The revision wraps past the largest value to 1, never 0.
    persist_answer = true;
    // Starting from the largest u64, a plain increment would give 0. The command stores 1 instead.
    player->timetable_revision = ~u64{0};
    EXPECT_TRUE(run(ACTOR, make_set_player_timetable_command(sleep)).ok);
    EXPECT_EQ(player->timetable_revision, 1u);
}

// Commands run in arrival order, each result handed on before the next
// runs; a command queued by a consumer runs in the same drain.
TEST_F(AuthoritativeCommandQueue, DrainRunsInOrderAndHandsEachResultOn) {
    // The flag is static so the lambda can use it without a capture. It lets only the first
    // consumed result queue a wall; without it, every wall's result would queue another wall.
    static bool queued_more = false;
    queued_more = false;
    authoritative_command_host_port().consume_result = [](const AuthoritativeGameCommandEntry& entry,
                                                          const AuthoritativeGameCommandResult& result) {
        drained->push_back(Drained{entry, result});
        if (!queued_more) {
            queued_more = true;
            (void)enqueue_authoritative_game_command(ACTOR, make_spawn_wall_command({1, 1}));
        }
    };
    // Two commands are queued, a timetable and then a bid. The drain reports 3 because it also
    // runs the wall queued from inside the consumer.
    ASSERT_TRUE(enqueue_authoritative_game_command(
        ACTOR, make_set_player_timetable_command(valid_timetable(ELF_TIMETABLE_ACTIVITY::EAT))));
    // Bid on tile (3, 4) against exchange id 8, a tile where no exchange has been placed.
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_bid_order_command({3, 4}, block_id{8}, nullptr, 1, 2)));
    EXPECT_EQ(drain_authoritative_game_commands(), 3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].entry.command.kind, Kind::SET_PLAYER_TIMETABLE);
    EXPECT_TRUE(seen[0].result.ok);
    EXPECT_EQ(seen[1].entry.command.kind, Kind::EXCHANGE_BID);
    // No exchange there: the exchange's refusal.
    EXPECT_EQ(seen[1].result.error, Error::EXCHANGE_ACTION_REJECTED);
    EXPECT_EQ(seen[1].result.exchange_result, static_cast<u8>(EXCHANGE_ACTION_RESULT::INVALID_REQUEST));
    EXPECT_EQ(seen[2].entry.command.kind, Kind::PLACE_WALL);
    // last_result holds the result of the most recent command run, here the wall that was run
    // last.
    EXPECT_EQ(authoritative_host_state().last_result.kind, static_cast<u8>(Kind::PLACE_WALL));
    EXPECT_TRUE(authoritative_host_state().commands.empty());

    // A bed queued and then followed by a host reset is dropped. The queue and last_result are
    // cleared, and the next drain runs nothing.
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_spawn_bed_command({1, 2})));
    reset_authoritative_host();
    EXPECT_TRUE(authoritative_host_state().commands.empty());
    EXPECT_EQ(authoritative_host_state().last_result.kind, 0);
    EXPECT_EQ(drain_authoritative_game_commands(), 0);
}

// Each builder sets its own kind and its own payload. The payloads of other kinds stay zero, such
// as the ask price on a bid or place_bed's tile on a spawn.
TEST(AuthoritativeCommandBuilders, EachFillsOnlyItsKindsSlot) {
    const AuthoritativeGameCommand bid = make_bid_order_command({-7, 9}, block_id{3}, nullptr, 10, 20);
    EXPECT_EQ(bid.kind, Kind::EXCHANGE_BID);
    EXPECT_EQ(bid.exchange_bid.exchange_tile, (world_tile{-7, 9}));
    EXPECT_EQ(bid.exchange_bid.volume, 20);
    EXPECT_EQ(bid.exchange_ask.price, 0);

    struct Case {
        AuthoritativeGameCommand command;
        world_tile tile;
        u64 exchange;
    };
    // exchange_command_target returns the tile and exchange id of an exchange command. For a bed
    // command it returns tile (0, 0) and exchange 0, not the bed's tile.
    const std::vector<Case> targets = {
        {make_spawn_bed_command({4, 4}), {0, 0}, 0},
        {make_exchange_deposit_command({1, -1}, block_id{11}, nullptr, 3), {1, -1}, 11},
        {make_exchange_withdraw_command({2, -2}, block_id{12}, nullptr, 3), {2, -2}, 12},
        {bid, {-7, 9}, 3},
        {make_ask_order_command({3, -3}, block_id{13}, nullptr, 1, 1), {3, -3}, 13},
        {make_cancel_order_command({4, -4}, block_id{14}, 2, 99), {4, -4}, 14},
    };
    for (const Case& c : targets) {
        const auto [tile, exchange] = exchange_command_target(c.command);
        EXPECT_EQ(tile, c.tile) << static_cast<int>(c.command.kind);
        EXPECT_EQ(exchange.value, c.exchange) << static_cast<int>(c.command.kind);
    }
    const AuthoritativeGameCommand spawn = make_spawn_entity_command(2, {5, 6});
    EXPECT_EQ(spawn.spawn_entity.entity_type, 2);
    EXPECT_EQ(spawn.spawn_entity.tile, (world_tile{5, 6}));
    EXPECT_EQ(spawn.place_bed.tile, (world_tile{0, 0}));
}

}  // namespace
}  // namespace tamrik
