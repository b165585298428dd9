// The login contract snapshot: which contracts a player receives, in which
// order, and that an overfull table still gives a snapshot the client's
// reader accepts, holding every ACTIVE and PENDING contract it can.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/protocol/packet.h"
#include "game/economy/player_contracts.h"
#include "game/protocol/client_protocol.h"
#include "generated/rpc_events.h"
#include "server/adapters/player_contract_projection.h"

namespace tamrik {
namespace {

constexpr player_id ME{2};
constexpr player_id OTHER{3};
constexpr player_id STRANGER{4};

class ContractSnapshot : public ::testing::Test {
protected:
    void SetUp() override { reset_player_contract_authoritative_runtime(); }
    void TearDown() override {
        reset_player_contract_authoritative_runtime();
        reset_temporary_storage();
    }

    void add(player_id liege, player_id vassal, CONTRACT_STATUS status) {
        PlayerContract contract;
        next_id_ += 1;
        contract.id = player_contract_id{next_id_};
        contract.liege_id = liege;
        contract.vassal_id = vassal;
        contract.proposed_by = liege;
        contract.status = status;
        contract.term_count = 1;
        player_contract_set_term_text(&contract.terms[0], "tithe " + std::to_string(next_id_));
        ASSERT_NE(store_player_contract(contract), nullptr);
    }

    u64 next_id_ = 0;
};

std::vector<u64> ids_of(const std::vector<PlayerContract>& contracts) {
    std::vector<u64> ids;
    for (const PlayerContract& contract : contracts) ids.push_back(contract.id.value);
    return ids;
}

// Both roles and every status, in table order; the image is the stored one
// byte for byte; strangers and player 0 get nothing.
TEST_F(ContractSnapshot, EveryContractOfThePlayerInTableOrder) {
    add(ME, OTHER, CONTRACT_STATUS::PENDING);
    add(OTHER, STRANGER, CONTRACT_STATUS::ACTIVE);
    add(OTHER, ME, CONTRACT_STATUS::ACTIVE);
    add(ME, STRANGER, CONTRACT_STATUS::SUPERSEDED);
    add(STRANGER, ME, CONTRACT_STATUS::BROKEN);
    add(ME, OTHER, CONTRACT_STATUS::REJECTED);

    std::vector<PlayerContract> got;
    collect_login_player_contracts(ME, &got);
    EXPECT_EQ(ids_of(got), (std::vector<u64>{1, 3, 4, 5, 6}));
    for (const PlayerContract& contract : got) {
        EXPECT_EQ(std::memcmp(&contract, get_player_contract(contract.id), sizeof(PlayerContract)), 0);
    }
    collect_login_player_contracts(STRANGER, &got);
    EXPECT_EQ(ids_of(got), (std::vector<u64>{2, 4, 5}));
    collect_login_player_contracts(player_id{9}, &got);
    EXPECT_TRUE(got.empty());
    collect_login_player_contracts(player_id{}, &got);
    EXPECT_TRUE(got.empty());
}

// An overfull table: room goes to ACTIVE, then PENDING, then the others,
// newest first within each; the chosen ones stay in table order and the
// packed snapshot reads back whole with the client's counted-array reader.
TEST_F(ContractSnapshot, OverfullSnapshotKeepsActiveAndPendingWithinTheReaderLimit) {
    constexpr s64 LIMIT = PLAYER_CONTRACT_SNAPSHOT_MAX_CONTRACTS;
    struct Case {
        const char* name;
        s64 active;
        s64 pending;
        s64 others;
    };
    const std::vector<Case> cases = {
        {"exactly the limit", 1, 95, LIMIT - 96},
        {"others cut", 1, 300, LIMIT},
        {"pending cut", 1, LIMIT + 5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_player_contract_authoritative_runtime();
        next_id_ = 0;
        // The kinds interleaved with each other and with strangers' contracts.
        s64 active = c.active, pending = c.pending, others = c.others;
        for (s64 turn = 0; active + pending + others > 0; ++turn) {
            if (turn % 7 == 0) add(OTHER, STRANGER, CONTRACT_STATUS::PENDING);
            // The active one among the oldest: it still takes room first.
            if (active > 0 && turn >= 5) {
                add(OTHER, ME, CONTRACT_STATUS::ACTIVE);
                active -= 1;
            } else if (others > 0 && turn % 2 == 0) {
                add(ME, OTHER, turn % 4 == 0 ? CONTRACT_STATUS::BROKEN : CONTRACT_STATUS::REJECTED);
                others -= 1;
            } else if (pending > 0) {
                add(OTHER, ME, CONTRACT_STATUS::PENDING);
                pending -= 1;
            } else if (others > 0) {
                add(ME, OTHER, CONTRACT_STATUS::REJECTED);
                others -= 1;
            }
        }

        // What the rule asks for, from the table itself.
        std::vector<u64> all_active, all_pending, all_others;
        for_each_player_contract([&](const PlayerContract& contract) {
            if (!player_contract_has_party(ME, contract)) return;
            if (contract.status == CONTRACT_STATUS::ACTIVE) {
                all_active.push_back(contract.id.value);
            } else if (contract.status == CONTRACT_STATUS::PENDING) {
                all_pending.push_back(contract.id.value);
            } else {
                all_others.push_back(contract.id.value);
            }
        });
        std::vector<u64> expected;
        s64 room = LIMIT;
        for (std::vector<u64>* kind : {&all_active, &all_pending, &all_others}) {
            const s64 take = std::min(room, static_cast<s64>(kind->size()));
            expected.insert(expected.end(), kind->end() - take, kind->end());
            room -= take;
        }
        std::sort(expected.begin(), expected.end());

        std::vector<PlayerContract> got;
        collect_login_player_contracts(ME, &got);
        EXPECT_EQ(static_cast<s64>(got.size()), std::min<s64>(LIMIT, c.active + c.pending + c.others));
        EXPECT_EQ(ids_of(got), expected);

        const Packet packed = pack_rpc_player_contract_snapshot(got);
        Packet reader{};
        reader.data = packed.data;
        reader.capacity = packed.count;
        PACKET_TYPE type{};
        RPC_SERVER_ID event{};
        std::vector<PlayerContract> read;
        ASSERT_TRUE(packet_read(&reader, &type));
        ASSERT_TRUE(packet_read(&reader, &event));
        EXPECT_EQ(event, RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT);
        ASSERT_TRUE(packet_read(&reader, &read));
        EXPECT_EQ(reader.read_pos, reader.capacity);
        ASSERT_EQ(read.size(), got.size());
        EXPECT_EQ(std::memcmp(read.data(), got.data(), got.size() * sizeof(PlayerContract)), 0);
        reset_temporary_storage();
    }
}

}  // namespace
}  // namespace tamrik
