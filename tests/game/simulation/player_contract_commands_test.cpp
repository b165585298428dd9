// The contract command executor: what each command answers in object_id,
// created_count and error, on success and on every kind of refusal, and how
// many terms a proposal passes on.
#include <gtest/gtest.h>

#include <vector>

#include "game/changes/committed_changes.h"
#include "game/economy/player_contracts.h"
#include "game/player.h"
#include "game/simulation/player_contract_commands.h"

namespace tamrik {
namespace {

using Kind = AuthoritativeGameCommandKind;
using Error = AuthoritativeCommandError;

// Three bare players: the proposing liege, the vassal, and an outsider to the contract.
const player_id LIEGE{1};
const player_id VASSAL{2};
const player_id OUTSIDER{3};

// Calls the contract executor directly, with no world map or task managers, just the three stored
// players.
class PlayerContractCommands : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        for (player_id id : {LIEGE, VASSAL, OUTSIDER}) {
            Player player;
            player.id = id;
            store_player(player);
        }
    }
    void TearDown() override { reset(); }
    // Run both before and after each test so players, contracts and host state start empty.
    static void reset() {
        deinit_authoritative_players();
        reset_player_contract_authoritative_runtime();
        reset_authoritative_host();
    }

    static AuthoritativeGameCommandResult run(player_id actor, const AuthoritativeGameCommand& command) {
        return execute_authoritative_player_contract_command(AuthoritativeGameCommandEntry{actor, command});
    }
    // Makes count TRIBUTE terms with value_a 1 to count, so a stored term's value_a shows which
    // position it came from.
    static std::vector<PlayerContractTerm> terms(s64 count) {
        std::vector<PlayerContractTerm> out(static_cast<std::size_t>(count));
        for (s64 i = 0; i < count; ++i) {
            out[static_cast<std::size_t>(i)].kind = CONTRACT_TERM_KIND::TRIBUTE;
            out[static_cast<std::size_t>(i)].value_a = i + 1;
        }
        return out;
    }
};

// Every contract result answers exchange_result 0; a success counts one created object, and every
// refusal has error INVALID_PLAYER_CONTRACT.
void expect_result(const AuthoritativeGameCommandResult& result, bool ok, Kind kind, player_id actor, u64 object_id) {
    EXPECT_EQ(result.ok, ok);
    EXPECT_EQ(result.kind, static_cast<u8>(kind));
    EXPECT_EQ(result.actor_id, actor);
    EXPECT_EQ(result.object_id, object_id);
    EXPECT_EQ(result.created_count, ok ? 1 : 0);
    EXPECT_EQ(result.exchange_result, 0);
    EXPECT_EQ(result.error, ok ? Error::NONE : Error::INVALID_PLAYER_CONTRACT);
}

TEST_F(PlayerContractCommands, EachCommandAnswersItsContractOrZero) {
    // LIEGE proposes to VASSAL with two terms and no contract id.
    const AuthoritativeGameCommand proposal =
        make_propose_player_contract_command(LIEGE, VASSAL, terms(2), player_contract_id{});
    const AuthoritativeGameCommandResult proposed = run(LIEGE, proposal);
    ASSERT_TRUE(proposed.ok);
    const player_contract_id id{proposed.object_id};
    expect_result(proposed, true, Kind::PROPOSE_PLAYER_CONTRACT, LIEGE, id.value);
    EXPECT_EQ(get_player_contract(id)->term_count, 2);

    struct Case {
        const char* name;
        player_id actor;
        AuthoritativeGameCommand command;
        bool ok;
        u64 object_id;
    };
    const player_contract_id unknown{77};
    // The cases run in order against one contract, so its state carries over: pending until the
    // vassal accepts, then active, then broken by the liege.
    const Case cases[] = {
        // Refused before any rule is asked: no actor, or no such player.
        {"accept from actor 0", player_id{}, make_accept_player_contract_command(id), false, 0},
        {"break from a player that does not exist", player_id{99}, make_break_player_contract_command(id), false, 0},
        {"proposal from actor 0", player_id{}, proposal, false, 0},
        // A rule refuses: a proposal answers 0, the others the contract sent.
        {"duplicate proposal", VASSAL, proposal, false, 0},
        {"accept by the proposer", LIEGE, make_accept_player_contract_command(id), false, id.value},
        {"accept of an unknown contract", VASSAL, make_accept_player_contract_command(unknown), false, unknown.value},
        {"reject by an outsider", OUTSIDER, make_reject_player_contract_command(id), false, id.value},
        {"break of a pending contract", VASSAL, make_break_player_contract_command(id), false, id.value},
        {"accept by the vassal", VASSAL, make_accept_player_contract_command(id), true, id.value},
        {"reject of an active contract", LIEGE, make_reject_player_contract_command(id), false, id.value},
        {"break by the liege", LIEGE, make_break_player_contract_command(id), true, id.value},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_result(run(c.actor, c.command), c.ok, c.command.kind, c.actor, c.object_id);
    }
    EXPECT_EQ(get_player_contract(id)->status, CONTRACT_STATUS::BROKEN);
    // Still one contract, so the refused duplicate proposal stored nothing.
    EXPECT_EQ(player_contract_count(), 1);

    // A kind that is no contract command.
    AuthoritativeGameCommand other{};
    other.kind = Kind::PLACE_BED;
    other.accept_player_contract.contract = id;
    expect_result(run(LIEGE, other), false, Kind::PLACE_BED, LIEGE, 0);
}

TEST_F(PlayerContractCommands, AProposalPassesAtMostSixteenTerms) {
    // Twenty terms are given but the command holds sixteen; value_a 16 in the last slot shows the
    // first sixteen are kept in order.
    const AuthoritativeGameCommand built =
        make_propose_player_contract_command(LIEGE, VASSAL, terms(20), player_contract_id{});
    EXPECT_EQ(built.propose_player_contract.term_count, 16);
    EXPECT_EQ(built.propose_player_contract.terms[15].value_a, 16);
    EXPECT_EQ(built.accept_player_contract.contract, player_contract_id{}) << "other slots stay zero";

    struct Case {
        // Set by hand on a copy of the built command to check what the executor stores from it.
        s64 term_count;  // as the command carries it
        s64 stored;
    };
    // The carried count is clamped to 0 through 16: 20 stores 16 and -4 stores 0.
    for (const Case c : {Case{20, 16}, Case{16, 16}, Case{3, 3}, Case{0, 0}, Case{-4, 0}}) {
        SCOPED_TRACE(c.term_count);
        // Reset for each case so each run starts with no stored contracts.
        reset_player_contract_authoritative_runtime();
        AuthoritativeGameCommand command = built;
        command.propose_player_contract.term_count = c.term_count;
        const AuthoritativeGameCommandResult result = run(VASSAL, command);
        ASSERT_TRUE(result.ok);
        const PlayerContract* contract = get_player_contract(player_contract_id{result.object_id});
        EXPECT_EQ(contract->term_count, c.stored);
        // The proposer stored is the actor who sent the command, not the first player named when
        // it was built.
        EXPECT_EQ(contract->proposed_by, VASSAL);
        if (c.stored > 0) {
            // The last stored term's value_a equals the stored count, showing the first terms were
            // kept.
            EXPECT_EQ(contract->terms[c.stored - 1].value_a, c.stored);
        }
    }
}

TEST(AuthoritativeCommands, ContractKindsAndFailures) {
    // Of kinds 0 through 29, only 14 through 17 are contract commands.
    for (u8 kind = 0; kind < 30; ++kind) {
        EXPECT_EQ(is_player_contract_command(kind), kind >= 14 && kind <= 17) << static_cast<int>(kind);
    }
    AuthoritativeGameCommandEntry entry{player_id{5}, make_break_player_contract_command(player_contract_id{9})};
    // A generic failure answers the break kind 17 and the actor, but object_id 0 even though the
    // command names contract 9.
    const AuthoritativeGameCommandResult failed = authoritative_command_failure(entry, Error::INVALID_COMMAND);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.kind, 17);
    EXPECT_EQ(failed.actor_id, player_id{5});
    EXPECT_EQ(failed.object_id, 0u);
    EXPECT_EQ(failed.created_count, 0);
    EXPECT_EQ(failed.error, Error::INVALID_COMMAND);
}

}  // namespace
}  // namespace tamrik
