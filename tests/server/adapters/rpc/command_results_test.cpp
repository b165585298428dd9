// The command-result consumer's log lines and its silence: a refused
// contract command writes its one warning, a successful one nothing; a
// timetable or exchange result for a player without a session sends
// nothing and logs nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/player.h"
#include "server/adapters/rpc/command_results.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// Builds a result that matches the entry: the command's kind cast to u8 and the same actor. A
// refusal always carries INVALID_PLAYER_CONTRACT, and success leaves the error value-initialised,
// so the consumer sees a result for the command it was given.
AuthoritativeGameCommandResult outcome(const AuthoritativeGameCommandEntry& entry, bool ok) {
    AuthoritativeGameCommandResult result{};
    result.ok = ok;
    result.kind = static_cast<u8>(entry.command.kind);
    result.actor_id = entry.actor_id;
    if (!ok) result.error = AuthoritativeCommandError::INVALID_PLAYER_CONTRACT;
    return result;
}

// Four contract commands (proposal, accept, rejection, break) each run twice under one actor:
// refused, they must write exactly the listed line on the network topic; accepted, they must write
// no line at all.
TEST(CommandResults, RefusedContractCommandsWriteTheirWarning) {
    const player_id actor{7};
    struct Case {
        AuthoritativeGameCommand command;
        std::string line;
    };
    // The actor in each line (7) comes from the entry and the other numbers from the command's own
    // arguments. For the proposal, liege 31, vassal 32 and the superseded contract 33 are printed
    // in that order.
    const std::vector<Case> cases = {
        {make_propose_player_contract_command(player_id{31}, player_id{32}, {}, player_contract_id{33}),
         "Rejected player contract proposal actor=7 liege=31 vassal=32 supersedes=33"},
        {make_accept_player_contract_command(player_contract_id{12}), "Rejected player contract accept actor=7 contract=12"},
        {make_reject_player_contract_command(player_contract_id{12}),
         "Rejected player contract rejection actor=7 contract=12"},
        {make_break_player_contract_command(player_contract_id{12}), "Rejected player contract break actor=7 contract=12"},
    };
    for (const Case& c : cases) {
        const AuthoritativeGameCommandEntry entry{actor, c.command};
        {
            // The inner scope ends this capture before the next one starts, so the success check
            // below counts only its own lines.
            test::LogCapture capture;
            consume_authoritative_game_command_result(entry, outcome(entry, false));
            ASSERT_EQ(capture.lines().size(), 1u) << c.line;
            EXPECT_EQ(capture.texts()[0], c.line);
            // The line must have the network topic bit set in its flags bitmask; other bits may be
            // set too.
            EXPECT_NE(capture.lines()[0].user_flags & LOG_TOPIC_NETWORK, 0u) << c.line;
        }
        test::LogCapture capture;
        consume_authoritative_game_command_result(entry, outcome(entry, true));
        EXPECT_EQ(capture.size(), 0) << c.line;
    }
}

// Player 8 has no session here, so the consumer finds no one to answer for the timetable,
// bid-order and wall commands. Even a refused result must then send nothing and log nothing.
TEST(CommandResults, NoSessionMeansNoAnswer) {
    const player_id actor{8};
    const std::vector<AuthoritativeGameCommand> commands = {
        make_set_player_timetable_command(default_player_timetable()),
        make_bid_order_command({1, 1}, block_id{2}, nullptr, 1, 1),
        make_spawn_wall_command({0, 0}),
    };
    for (const AuthoritativeGameCommand& command : commands) {
        const AuthoritativeGameCommandEntry entry{actor, command};
        test::LogCapture capture;
        consume_authoritative_game_command_result(entry, outcome(entry, false));
        EXPECT_EQ(capture.size(), 0);
    }
    // An exchange action result for a null peer only has to return; nothing is checked after it.
    send_exchange_action_result(nullptr, {0, 0}, block_id{1}, EXCHANGE_ACTION_RESULT::OK);
}

}  // namespace
}  // namespace tamrik
