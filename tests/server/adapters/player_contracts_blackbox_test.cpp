// Player contracts over the wire against a real server and PostgreSQL: a
// proposal with terms, the refusal of the proposer's own acceptance, the
// other party's acceptance, and each party's login snapshot carrying the
// contract as its raw record; stored contracts in the snapshot after a
// restart, and new ids above them.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "game/protocol/player_contract.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u16 ACCEPT_PLAYER_CONTRACT_ID = 1;
constexpr u16 BREAK_PLAYER_CONTRACT_ID = 4;
constexpr u16 PROPOSE_PLAYER_CONTRACT_ID = 19;
constexpr u16 PLAYER_CONTRACT_SNAPSHOT_EVENT = 8;
constexpr u16 PLAYER_CONTRACT_UPSERT_EVENT = 9;
// How long a client listens for an upsert that must not come: well over the
// replication pass's interval.
constexpr auto NO_UPSERT_WAIT = std::chrono::milliseconds(400);
constexpr u8 LOGIN_OK = 1;

template <class T>
void append_value(Bytes& bytes, const T& value) {
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

Bytes rpc(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

PlayerContractTerm term(CONTRACT_TERM_KIND kind, s64 a, s64 b, const std::string& text) {
    PlayerContractTerm t;
    t.kind = kind;
    t.value_a = a;
    t.value_b = b;
    t.text_length = static_cast<s64>(text.size());
    std::memcpy(t.text, text.data(), text.size());
    return t;
}

struct Login {
    test::Login_Reply reply;
    // The contracts of the snapshot that came before the reply; nullopt
    // without a well-formed snapshot.
    std::optional<std::vector<PlayerContract>> contracts;
};

Login log_in(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, is_reply) >= 0; }))
        << "no login reply for " << name;
    Login login;
    const long at = test::find_message(client.messages(), is_reply);
    if (at < 0) return login;
    login.reply = *test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
    for (long i = 0; i < at; ++i) {
        const auto event = test::decode_rpc_event(client.messages()[static_cast<size_t>(i)]);
        if (!event || event->id != PLAYER_CONTRACT_SNAPSHOT_EVENT || event->body.size() < sizeof(s64)) continue;
        s64 count = 0;
        std::memcpy(&count, event->body.data(), sizeof(count));
        if (count < 0 || event->body.size() != sizeof(s64) + static_cast<size_t>(count) * sizeof(PlayerContract)) {
            return login;
        }
        std::vector<PlayerContract> contracts(static_cast<size_t>(count));
        if (count > 0) std::memcpy(contracts.data(), event->body.data() + sizeof(s64), event->body.size() - sizeof(s64));
        login.contracts = std::move(contracts);
    }
    return login;
}

// The contract records of every PLAYER_CONTRACT_UPSERT received so far, in
// order; a body that is not one whole record fails the test.
std::vector<PlayerContract> upserts(const Test_Client& client) {
    std::vector<PlayerContract> found;
    for (const Bytes& message : client.messages()) {
        const auto event = test::decode_rpc_event(message);
        if (!event || event->id != PLAYER_CONTRACT_UPSERT_EVENT) continue;
        EXPECT_EQ(event->body.size(), sizeof(PlayerContract));
        if (event->body.size() != sizeof(PlayerContract)) continue;
        PlayerContract contract;
        std::memcpy(&contract, event->body.data(), sizeof(contract));
        found.push_back(contract);
    }
    return found;
}

// Waits for the client's first upsert with the given status; nullopt when
// none came in time.
std::optional<PlayerContract> wait_for_upsert(Test_Client& client, CONTRACT_STATUS status) {
    const auto with_status = [&] {
        for (const PlayerContract& c : upserts(client)) {
            if (c.status == status) return std::optional<PlayerContract>(c);
        }
        return std::optional<PlayerContract>();
    };
    client.wait_for([&](const std::vector<Bytes>&) { return with_status().has_value(); });
    return with_status();
}

Login log_in_again(test::Running_Server& server, std::optional<Test_Client>& client, const std::string& name) {
    EXPECT_TRUE(client->disconnect());
    EXPECT_TRUE(server.saw(name + " disconnected."));
    client.emplace();
    client->drop_type(GROUP_STATS_TYPE);
    client->drop_chunk_contents();
    EXPECT_TRUE(client->connect(server.port()));
    return log_in(*client, name);
}

// The liege proposes with two terms (bytes past a text's length are junk on
// the wire and zero in the record); the vassal, logging in again, finds it
// PENDING; the liege's own acceptance is refused with its warning; the
// vassal's acceptance makes it ACTIVE, and both parties' next snapshots
// carry the same whole record.
TEST(PlayerContractsBlackbox, ProposeAcceptAndTheLoginSnapshots) {
    test::Running_Server server;
    std::optional<Test_Client> liege_client(std::in_place);
    std::optional<Test_Client> vassal_client(std::in_place);
    for (auto* client : {&liege_client, &vassal_client}) {
        (*client)->drop_type(GROUP_STATS_TYPE);
        (*client)->drop_chunk_contents();
        ASSERT_TRUE((*client)->connect(server.port()));
    }
    const Login liege_login = log_in(*liege_client, "contract-liege");
    const Login vassal_login = log_in(*vassal_client, "contract-vassal");
    ASSERT_EQ(liege_login.reply.result, LOGIN_OK);
    ASSERT_EQ(vassal_login.reply.result, LOGIN_OK);
    ASSERT_TRUE(vassal_login.contracts.has_value());
    EXPECT_TRUE(vassal_login.contracts->empty());
    const u64 liege = liege_login.reply.player_id;
    const u64 vassal = vassal_login.reply.player_id;

    const std::vector<PlayerContractTerm> terms = {
        term(CONTRACT_TERM_KIND::TRIBUTE, 10, -3, "ten sacks of wheat each season"),
        term(CONTRACT_TERM_KIND::NOTE, 0, 0, "sworn at the old oak \xC3\xA9"),
    };
    Bytes proposal = rpc(PROPOSE_PLAYER_CONTRACT_ID);
    append_value(proposal, liege);
    append_value(proposal, vassal);
    append_value(proposal, static_cast<s64>(terms.size()));
    for (PlayerContractTerm wire : terms) {
        std::memset(wire.text + wire.text_length, 'x', sizeof(wire.text) - static_cast<size_t>(wire.text_length));
        append_value(proposal, wire);
    }
    append_value(proposal, u64{0});
    liege_client->send_raw(proposal);
    liege_client->pump(std::chrono::milliseconds(200));

    // The vassal's next login shows the proposal too, whatever it heard live.
    const Login pending = log_in_again(server, vassal_client, "contract-vassal");
    ASSERT_TRUE(pending.contracts.has_value());
    ASSERT_EQ(pending.contracts->size(), 1u);
    PlayerContract expected;
    expected.id = (*pending.contracts)[0].id;
    expected.liege_id = player_id{liege};
    expected.vassal_id = player_id{vassal};
    expected.proposed_by = player_id{liege};
    expected.status = CONTRACT_STATUS::PENDING;
    expected.term_count = static_cast<s64>(terms.size());
    for (size_t i = 0; i < terms.size(); ++i) expected.terms[i] = terms[i];
    EXPECT_NE(expected.id.value, 0u);
    EXPECT_EQ(std::memcmp(&(*pending.contracts)[0], &expected, sizeof(PlayerContract)), 0);

    // The proposer cannot accept; the vassal can, once.
    const std::string contract = std::to_string(expected.id.value);
    Bytes accept = rpc(ACCEPT_PLAYER_CONTRACT_ID);
    append_value(accept, expected.id.value);
    liege_client->send_raw(accept);
    EXPECT_TRUE(server.saw("[Warning] [Network] Rejected player contract accept actor=" + std::to_string(liege) +
                           " contract=" + contract));
    vassal_client->send_raw(accept);
    vassal_client->send_raw(accept);
    vassal_client->pump(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.saw("[Warning] [Network] Rejected player contract accept actor=" + std::to_string(vassal) +
                           " contract=" + contract));
    const std::string out = server.process().out();
    const std::string vassal_refusal = "Rejected player contract accept actor=" + std::to_string(vassal);
    EXPECT_EQ(out.find(vassal_refusal), out.rfind(vassal_refusal)) << "only the second acceptance is refused";

    expected.status = CONTRACT_STATUS::ACTIVE;
    for (auto [client, name] : {std::pair{&vassal_client, "contract-vassal"}, std::pair{&liege_client, "contract-liege"}}) {
        SCOPED_TRACE(name);
        const Login again = log_in_again(server, *client, name);
        ASSERT_TRUE(again.contracts.has_value());
        ASSERT_EQ(again.contracts->size(), 1u);
        EXPECT_EQ(std::memcmp(&(*again.contracts)[0], &expected, sizeof(PlayerContract)), 0);
    }
    server.process().read_available_output();
    test::stop_cleanly(server, "contracts");
}

// Rows stored behind the server's back come back after a restart: a party's
// snapshot holds its contracts in id order, terms byte for byte and
// term_count from the highest slot; a contract of others is left out; a new
// proposal gets an id above the stored ones.
TEST(PlayerContractsBlackbox, StoredContractsReachTheSnapshotAfterARestart) {
    test::TestDatabase database;
    u64 a = 0;
    u64 b = 0;
    {
        test::Running_Server server(database);
        Test_Client first;
        Test_Client second;
        for (Test_Client* client : {&first, &second}) {
            client->drop_type(GROUP_STATS_TYPE);
            client->drop_chunk_contents();
            ASSERT_TRUE(client->connect(server.port()));
        }
        a = log_in(first, "stored-a").reply.player_id;
        b = log_in(second, "stored-b").reply.player_id;
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        // Only the accounts matter here: a stop while the home chunks are
        // still being made may log the workers' cut-off reads.
        ASSERT_TRUE(server.saw("Created account 'stored-b'"));
        const Blackbox_Result stopped = server.stop();
        ASSERT_TRUE(stopped.exited);
        ASSERT_EQ(stopped.exit_code, 0);
        const std::string A = std::to_string(a), B = std::to_string(b);
        server.exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status, "
                    "supersedes_contract_id) VALUES (7, " + A + ", " + B + ", " + B + ", 2, 3), (8, 1, " + B +
                    ", 1, 1, 0), (9, " + B + ", " + A + ", " + A + ", 4, 0)");
        server.exec("INSERT INTO player_contract_terms (contract_id, term_index, kind, value_a, value_b, text) "
                    "VALUES (7, 0, 1, 25, -9223372036854775808, 'one cow a year'), "
                    "(7, 2, 6, 0, 9223372036854775807, 'sign\xC3\xA9')");
    }
    PlayerContract seven;
    seven.id = player_contract_id{7};
    seven.liege_id = player_id{a};
    seven.vassal_id = player_id{b};
    seven.proposed_by = player_id{b};
    seven.status = CONTRACT_STATUS::ACTIVE;
    seven.supersedes_contract_id = player_contract_id{3};
    seven.term_count = 3;
    seven.terms[0] = term(CONTRACT_TERM_KIND::TRIBUTE, 25, std::numeric_limits<s64>::min(), "one cow a year");
    seven.terms[2] = term(CONTRACT_TERM_KIND::NOTE, 0, std::numeric_limits<s64>::max(), "sign\xC3\xA9");
    PlayerContract nine;
    nine.id = player_contract_id{9};
    nine.liege_id = player_id{b};
    nine.vassal_id = player_id{a};
    nine.proposed_by = player_id{a};
    nine.status = CONTRACT_STATUS::BROKEN;

    test::Running_Server restarted(database);
    EXPECT_TRUE(restarted.saw("Loaded 3 player contract records from the database."));
    std::optional<Test_Client> client(std::in_place);
    client->drop_type(GROUP_STATS_TYPE);
    client->drop_chunk_contents();
    ASSERT_TRUE(client->connect(restarted.port()));
    const Login login = log_in(*client, "stored-a");
    ASSERT_TRUE(login.contracts.has_value());
    ASSERT_EQ(login.contracts->size(), 2u);
    EXPECT_EQ(std::memcmp(&(*login.contracts)[0], &seven, sizeof(PlayerContract)), 0);
    EXPECT_EQ(std::memcmp(&(*login.contracts)[1], &nine, sizeof(PlayerContract)), 0);

    // A new proposal (b over a, who serves nobody) takes the next id.
    Bytes proposal = rpc(PROPOSE_PLAYER_CONTRACT_ID);
    append_value(proposal, b);
    append_value(proposal, a);
    append_value(proposal, s64{0});
    append_value(proposal, u64{0});
    client->send_raw(proposal);
    client->pump(std::chrono::milliseconds(200));
    const Login later = log_in_again(restarted, client, "stored-a");
    ASSERT_TRUE(later.contracts.has_value());
    ASSERT_EQ(later.contracts->size(), 3u);
    const PlayerContract& made = (*later.contracts)[2];
    EXPECT_EQ(made.id.value, 10u);
    EXPECT_EQ(made.status, CONTRACT_STATUS::PENDING);
    EXPECT_EQ(made.liege_id.value, b);
    EXPECT_EQ(made.vassal_id.value, a);
    restarted.process().read_available_output();
    test::stop_cleanly(restarted, "after the restart");
}

// Both parties hear each change as it happens: the proposal and the
// acceptance reach liege and vassal as the raw record; a refused command
// logs its warning and sends nothing; a break while the vassal is away
// reaches the vassal in its next login snapshot. After a clean stop the
// rows hold the broken contract and its terms; after a restart the snapshot
// restores it byte for byte and a new proposal's id lies above it.
TEST(PlayerContractsBlackbox, LiveUpsertsABreakWhileAwayTheRowsAndARestart) {
    test::TestDatabase database;
    const std::vector<PlayerContractTerm> terms = {
        term(CONTRACT_TERM_KIND::TRIBUTE, 4, std::numeric_limits<s64>::min(), "four pigs at midwinter"),
        term(CONTRACT_TERM_KIND::NOTE, std::numeric_limits<s64>::max(), 0, "witnessed \xE2\x9C\x93"),
        term(CONTRACT_TERM_KIND::NOTE, 0, 0, ""),
    };
    PlayerContract expected;
    {
        test::Running_Server server(database);
        std::optional<Test_Client> liege_client(std::in_place);
        std::optional<Test_Client> vassal_client(std::in_place);
        for (auto* client : {&liege_client, &vassal_client}) {
            (*client)->drop_type(GROUP_STATS_TYPE);
            (*client)->drop_chunk_contents();
            ASSERT_TRUE((*client)->connect(server.port()));
        }
        const u64 liege = log_in(*liege_client, "live-liege").reply.player_id;
        const u64 vassal = log_in(*vassal_client, "live-vassal").reply.player_id;
        ASSERT_NE(liege, 0u);
        ASSERT_NE(vassal, 0u);

        liege_client->clear_messages();
        vassal_client->clear_messages();
        Bytes proposal = rpc(PROPOSE_PLAYER_CONTRACT_ID);
        append_value(proposal, liege);
        append_value(proposal, vassal);
        append_value(proposal, static_cast<s64>(terms.size()));
        for (PlayerContractTerm wire : terms) {
            std::memset(wire.text + wire.text_length, 'j', sizeof(wire.text) - static_cast<size_t>(wire.text_length));
            append_value(proposal, wire);
        }
        append_value(proposal, u64{0});
        liege_client->send_raw(proposal);

        expected.liege_id = player_id{liege};
        expected.vassal_id = player_id{vassal};
        expected.proposed_by = player_id{liege};
        expected.status = CONTRACT_STATUS::PENDING;
        expected.term_count = static_cast<s64>(terms.size());
        for (size_t i = 0; i < terms.size(); ++i) expected.terms[i] = terms[i];
        const auto heard_by_both = [&](const char* what) {
            SCOPED_TRACE(what);
            for (auto* client : {&liege_client, &vassal_client}) {
                const std::optional<PlayerContract> heard = wait_for_upsert(**client, expected.status);
                ASSERT_TRUE(heard.has_value());
                if (expected.id.value == 0) expected.id = heard->id;
                EXPECT_EQ(std::memcmp(&*heard, &expected, sizeof(PlayerContract)), 0);
                EXPECT_EQ(upserts(**client).size(), 1u) << "one upsert per change and party";
                (*client)->clear_messages();
            }
        };
        heard_by_both("proposal");
        ASSERT_NE(expected.id.value, 0u);
        const std::string contract = std::to_string(expected.id.value);

        Bytes accept = rpc(ACCEPT_PLAYER_CONTRACT_ID);
        append_value(accept, expected.id.value);
        vassal_client->send_raw(accept);
        expected.status = CONTRACT_STATUS::ACTIVE;
        heard_by_both("acceptance");

        // Refused: the liege accepting (it proposed, and the contract is
        // already active) and the vassal breaking a contract that is none.
        liege_client->send_raw(accept);
        Bytes break_unknown = rpc(BREAK_PLAYER_CONTRACT_ID);
        append_value(break_unknown, expected.id.value + 1000);
        vassal_client->send_raw(break_unknown);
        EXPECT_TRUE(server.saw("[Warning] [Network] Rejected player contract accept actor=" + std::to_string(liege) +
                               " contract=" + contract));
        EXPECT_TRUE(server.saw("[Warning] [Network] Rejected player contract break actor=" + std::to_string(vassal) +
                               " contract=" + std::to_string(expected.id.value + 1000)));
        liege_client->pump(NO_UPSERT_WAIT);
        vassal_client->pump(NO_UPSERT_WAIT);
        EXPECT_TRUE(upserts(*liege_client).empty());
        EXPECT_TRUE(upserts(*vassal_client).empty());

        // The vassal leaves; the liege breaks the contract.
        ASSERT_TRUE(vassal_client->disconnect());
        ASSERT_TRUE(server.saw("live-vassal disconnected."));
        vassal_client.reset();
        Bytes breaking = rpc(BREAK_PLAYER_CONTRACT_ID);
        append_value(breaking, expected.id.value);
        liege_client->send_raw(breaking);
        expected.status = CONTRACT_STATUS::BROKEN;
        const std::optional<PlayerContract> broken = wait_for_upsert(*liege_client, CONTRACT_STATUS::BROKEN);
        ASSERT_TRUE(broken.has_value());
        EXPECT_EQ(std::memcmp(&*broken, &expected, sizeof(PlayerContract)), 0);

        vassal_client.emplace();
        vassal_client->drop_type(GROUP_STATS_TYPE);
        vassal_client->drop_chunk_contents();
        ASSERT_TRUE(vassal_client->connect(server.port()));
        const Login back = log_in(*vassal_client, "live-vassal");
        ASSERT_TRUE(back.contracts.has_value());
        ASSERT_EQ(back.contracts->size(), 1u);
        EXPECT_EQ(std::memcmp(&(*back.contracts)[0], &expected, sizeof(PlayerContract)), 0);
        server.process().read_available_output();
        test::stop_cleanly(server, "first run");

        // The stored rows after the clean stop.
        const std::string where = " FROM player_contracts WHERE id = " + contract;
        EXPECT_EQ(server.query_number("SELECT count(*) FROM player_contracts"), 1);
        EXPECT_EQ(server.query_number("SELECT status" + where), static_cast<long long>(CONTRACT_STATUS::BROKEN));
        EXPECT_EQ(server.query_number("SELECT liege_id" + where), static_cast<long long>(liege));
        EXPECT_EQ(server.query_number("SELECT vassal_id" + where), static_cast<long long>(vassal));
        EXPECT_EQ(server.query_number("SELECT proposed_by" + where), static_cast<long long>(liege));
        EXPECT_EQ(server.query_number("SELECT supersedes_contract_id" + where), 0);
        EXPECT_EQ(server.query_number("SELECT count(*) FROM player_contract_terms"), 3);
        for (size_t i = 0; i < terms.size(); ++i) {
            const PlayerContractTerm& t = terms[i];
            EXPECT_EQ(server.query_number(
                          "SELECT count(*) FROM player_contract_terms WHERE contract_id = " + contract +
                          " AND term_index = " + std::to_string(i) +
                          " AND kind = " + std::to_string(static_cast<u64>(t.kind)) +
                          " AND value_a = " + std::to_string(t.value_a) + " AND value_b = " + std::to_string(t.value_b) +
                          " AND text = '" + std::string(t.text, static_cast<size_t>(t.text_length)) + "'"),
                      1)
                << "term " << i;
        }
    }

    test::Running_Server restarted(database);
    EXPECT_TRUE(restarted.saw("Loaded 1 player contract records from the database."));
    Test_Client client;
    client.drop_type(GROUP_STATS_TYPE);
    client.drop_chunk_contents();
    ASSERT_TRUE(client.connect(restarted.port()));
    const Login login = log_in(client, "live-liege");
    ASSERT_TRUE(login.contracts.has_value());
    ASSERT_EQ(login.contracts->size(), 1u);
    EXPECT_EQ(std::memcmp(&(*login.contracts)[0], &expected, sizeof(PlayerContract)), 0);

    client.clear_messages();
    Bytes proposal = rpc(PROPOSE_PLAYER_CONTRACT_ID);
    append_value(proposal, expected.liege_id.value);
    append_value(proposal, expected.vassal_id.value);
    append_value(proposal, s64{0});
    append_value(proposal, u64{0});
    client.send_raw(proposal);
    const std::optional<PlayerContract> made = wait_for_upsert(client, CONTRACT_STATUS::PENDING);
    ASSERT_TRUE(made.has_value());
    EXPECT_GT(made->id.value, expected.id.value);
    restarted.process().read_available_output();
    test::stop_cleanly(restarted, "after the restart");
}

}  // namespace
}  // namespace tamrik
