// Login, logout and account creation against a real server process and a
// fresh database: the login sequence's messages in order (players, the
// player's contracts, the reply, the clock, the login event), the refusals, the
// repeated login on one peer, and the logout event.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

// The 10 Hz statistics broadcast every logged-in player receives.
constexpr u8 group_stats_type = 6;

constexpr u8 RESULT_OK = 1;
constexpr u8 RESULT_UNKNOWN_ACCOUNT = 2;
constexpr u8 RESULT_ALREADY_LOGGED_IN = 3;
constexpr u8 RESULT_ALREADY_AUTHENTICATED = 4;
constexpr u16 EVENT_PLAYER_CONTRACT_SNAPSHOT = 8;
constexpr u16 EVENT_PLAYER_LOGIN = 10;
constexpr u16 EVENT_PLAYER_LOGOUT = 11;
constexpr u16 EVENT_WORLD_CLOCK = 15;
constexpr u16 EVENT_CAMERA_POSITION = 3;

bool is_login_reply(const Bytes& m) { return test::decode_login_reply(m).has_value(); }

// Sends a login and collects what follows it until the reply has come and
// the frame's remaining messages had time to arrive.
std::vector<Bytes> login_messages(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    EXPECT_TRUE(client.wait_for([](const std::vector<Bytes>& got) { return test::find_message(got, is_login_reply) >= 0; }))
        << "no reply for " << name;
    client.pump(std::chrono::milliseconds(250));
    return client.messages();
}

test::Login_Reply reply_of(const std::vector<Bytes>& messages) {
    const long at = test::find_message(messages, is_login_reply);
    return at < 0 ? test::Login_Reply{} : *test::decode_login_reply(messages[static_cast<size_t>(at)]);
}

std::optional<test::Rpc_Event> event_at(const std::vector<Bytes>& messages, size_t i) {
    return i < messages.size() ? test::decode_rpc_event(messages[i]) : std::nullopt;
}

u64 event_player_id(const test::Rpc_Event& event) {
    u64 id = 0;
    if (event.body.size() == sizeof(id)) std::memcpy(&id, event.body.data(), sizeof(id));
    return id;
}

class LoginBlackbox : public test::Shared_Server_Suite<LoginBlackbox> {};

// The first test of the suite: alice is the first account a login creates.
TEST_F(LoginBlackbox, FirstLoginCreatesTheAccountAndSendsTheSequence) {
    Test_Client alice;
    alice.drop_type(group_stats_type);
    alice.drop_chunk_contents();
    // Her starter elf's camera event comes whenever her home chunk is ready,
    // at no fixed point among the answers counted here.
    alice.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(alice.connect(server_->port()));
    const std::vector<Bytes> got = login_messages(alice, "alice");

    const long reply_at = test::find_message(got, is_login_reply);
    ASSERT_GE(reply_at, 0);
    const size_t r = static_cast<size_t>(reply_at);
    EXPECT_EQ(got[r].size(), 18u);
    const test::Login_Reply reply = reply_of(got);
    EXPECT_EQ(reply.result, RESULT_OK);
    EXPECT_EQ(reply.player_id, 2u);  // the first migration seeds id 1
    EXPECT_EQ(reply.camera.x, 20992.0f);
    EXPECT_EQ(reply.camera.y, 512.0f);

    // Right before the reply, alice's contract snapshot: none yet.
    ASSERT_GE(r, 1u);
    const auto contracts = event_at(got, r - 1);
    ASSERT_TRUE(contracts.has_value());
    EXPECT_EQ(contracts->id, EVENT_PLAYER_CONTRACT_SNAPSHOT);
    EXPECT_EQ(contracts->body, Bytes(sizeof(s64), 0));

    // Every message before it is a player upsert, alice's among them with
    // logged_in set; the seeded accounts are there and logged out.
    bool saw_alice = false;
    for (size_t i = 0; i + 1 < r; ++i) {
        const std::optional<Player> player = test::decode_player_upsert(got[i]);
        ASSERT_TRUE(player.has_value()) << "message " << i;
        if (player->username == "alice") {
            saw_alice = true;
            EXPECT_EQ(player->id.value, 2u);
            EXPECT_TRUE(player->logged_in);
        } else {
            EXPECT_FALSE(player->logged_in) << player->username;
        }
    }
    EXPECT_TRUE(saw_alice);
    EXPECT_GE(r, 4u);  // gaia, admin, alice, the contracts

    const auto clock = event_at(got, r + 1);
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->id, EVENT_WORLD_CLOCK);
    EXPECT_EQ(got[r + 1].size(), 19u);
    const auto login = event_at(got, r + 2);
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->id, EVENT_PLAYER_LOGIN);
    EXPECT_EQ(got[r + 2].size(), 11u);
    EXPECT_EQ(event_player_id(*login), 2u);

    EXPECT_TRUE(server_->saw("[Info] [Database] Created account 'alice' (id=2)."));
    // The rows are committed with a later frame's batch.
    bool rows = false;
    for (int attempt = 0; attempt < 50 && !rows; ++attempt) {
        rows = server_->query_number("SELECT count(*) FROM users u JOIN subscriptions s ON s.id = u.subscription_id "
                                     "WHERE u.id = 2 AND u.username = 'alice' AND s.status = 'active' "
                                     "AND u.timetable IS NOT NULL") == 1;
        if (!rows) alice.pump(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rows);

    // The same name from a second peer, while alice is logged in.
    Test_Client intruder;
    intruder.drop_type(group_stats_type);
    intruder.drop_chunk_contents();
    intruder.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(intruder.connect(server_->port()));
    const std::vector<Bytes> refused = login_messages(intruder, "alice");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], (Bytes{3, RESULT_ALREADY_LOGGED_IN}));

    // The same name again on alice's own peer: OK and the clock, nothing else.
    const std::vector<Bytes> again = login_messages(alice, "alice");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(reply_of(again).player_id, 2u);
    EXPECT_EQ(event_at(again, 1)->id, EVENT_WORLD_CLOCK);

    // Another name on alice's peer: refused before any account is made.
    const std::vector<Bytes> other = login_messages(alice, "bob");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0], (Bytes{3, RESULT_ALREADY_AUTHENTICATED}));
    EXPECT_EQ(server_->query_number("SELECT count(*) FROM users WHERE username = 'bob'"), 0);
    EXPECT_EQ(server_->process().out().find("Created account 'bob'"), std::string::npos);
}

TEST_F(LoginBlackbox, NamesNoAccountCanHoldAreRefusedAndTheServerRuns) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(client.connect(server_->port()));
    const std::vector<std::string> names = {
        "gaia",                          // the world-owner account
        std::string(21, 'x'),            // one byte over the column
        std::string("caf\xC3", 4),       // cut UTF-8 sequence
        std::string("\xFF\xFE", 2),      // not UTF-8 at all
        std::string("nul\0name", 8),     // NUL byte
    };
    for (const std::string& name : names) {
        const std::vector<Bytes> got = login_messages(client, name);
        ASSERT_EQ(got.size(), 1u) << name.size();
        EXPECT_EQ(got[0], (Bytes{3, RESULT_UNKNOWN_ACCOUNT})) << name.size();
    }
    // Still serving, and the same peer may log in with a good name (the
    // empty name and a 20-byte name are good names).
    EXPECT_EQ(reply_of(login_messages(client, std::string(20, 'y'))).result, RESULT_OK);
    Test_Client empty_name;
    empty_name.drop_type(group_stats_type);
    empty_name.drop_chunk_contents();
    empty_name.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(empty_name.connect(server_->port()));
    EXPECT_EQ(reply_of(login_messages(empty_name, "")).result, RESULT_OK);
    EXPECT_EQ(server_->query_number("SELECT count(*) FROM users WHERE length(username) > 20"), 0);
}

// An account whose row the database refuses (the name is taken by a row the
// server never loaded): the creation was only queued, so the login waits
// until the row is known refused, and is then refused and undone; the server
// keeps serving.
TEST_F(LoginBlackbox, AccountRowRefusedByTheDatabaseRefusesTheLogin) {
    server_->exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
                  "VALUES (500, '', '', 'active')");
    server_->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                  "VALUES (500, 'sneaky', '', '', '', '', 500)");
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(client.connect(server_->port()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::vector<Bytes> got = login_messages(client, "sneaky");
        ASSERT_EQ(got.size(), 1u) << attempt;
        EXPECT_EQ(got[0], (Bytes{3, RESULT_UNKNOWN_ACCOUNT})) << attempt;
    }
    // The id the server gave the account (the suite's server may have made
    // others before it when its tests run in one process).
    const std::string created = "Created account 'sneaky' (id=";
    ASSERT_TRUE(server_->saw(created));
    const std::string& out = server_->process().out();
    const size_t id_at = out.find(created) + created.size();
    const std::string id = out.substr(id_at, out.find(')', id_at) - id_at);
    EXPECT_TRUE(server_->saw_error("[Error] [Database] Login: account 'sneaky' (id=" + id +
                                   ") has no stored row; login refused."));
    // The peer is not bound to anything: another name logs in fully.
    EXPECT_EQ(reply_of(login_messages(client, "honest")).result, RESULT_OK);
    EXPECT_EQ(server_->query_number("SELECT count(*) FROM users WHERE username = 'sneaky'"), 1);
}

// An account whose row the database refused is forgotten with its refused
// login, so once the conflict is gone the name gets a working account
// instead of being refused until the server restarts; another name on a
// logged-in peer makes no account at all.
TEST_F(LoginBlackbox, AccountWithoutRowIsForgottenAndCanBeMadeAgain) {
    server_->exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
                  "VALUES (600, '', '', 'active')");
    server_->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                  "VALUES (600, 'ghost', '', '', '', '', 600)");
    Test_Client first;
    first.drop_type(group_stats_type);
    first.drop_chunk_contents();
    first.drop_rpc_event(EVENT_CAMERA_POSITION);
    Test_Client second;
    second.drop_type(group_stats_type);
    second.drop_chunk_contents();
    second.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(first.connect(server_->port()));
    ASSERT_TRUE(second.connect(server_->port()));
    ASSERT_EQ(reply_of(login_messages(first, "host")).result, RESULT_OK);
    EXPECT_EQ(login_messages(first, "ghost"), (std::vector<Bytes>{{3, RESULT_ALREADY_AUTHENTICATED}}));
    EXPECT_EQ(login_messages(second, "ghost"), (std::vector<Bytes>{{3, RESULT_UNKNOWN_ACCOUNT}}));

    server_->exec("DELETE FROM users WHERE id = 600");
    const test::Login_Reply reply = reply_of(login_messages(second, "ghost"));
    EXPECT_EQ(reply.result, RESULT_OK);
    EXPECT_NE(reply.player_id, 600u);
    bool row = false;
    for (int attempt = 0; attempt < 50 && !row; ++attempt) {
        row = server_->query_number("SELECT count(*) FROM users WHERE username = 'ghost' AND id = " +
                                    std::to_string(reply.player_id)) == 1;
        if (!row) second.pump(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(row);
}

// A name is any byte string the column can hold, control characters
// included; in log lines they are escaped, so a name cannot forge a line.
TEST_F(LoginBlackbox, NamesCannotForgeLogLines) {
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    client.drop_rpc_event(EVENT_CAMERA_POSITION);
    ASSERT_TRUE(client.connect(server_->port()));
    ASSERT_EQ(reply_of(login_messages(client, "m\n[Error] forged")).result, RESULT_OK);
    ASSERT_TRUE(server_->saw("Created account 'm\\x0A[Error] forged'"));
    for (const std::string& line : blackbox_lines(server_->process().out() + server_->process().err())) {
        EXPECT_NE(line.rfind("[Error] forged", 0), 0u) << line;
    }
}

TEST_F(LoginBlackbox, DisconnectLogsOutAndTellsTheOthers) {
    Test_Client carol;
    carol.drop_type(group_stats_type);
    carol.drop_chunk_contents();
    Test_Client dave;
    dave.drop_type(group_stats_type);
    dave.drop_chunk_contents();
    ASSERT_TRUE(carol.connect(server_->port()));
    ASSERT_TRUE(dave.connect(server_->port()));
    const test::Login_Reply carol_reply = reply_of(login_messages(carol, "carol"));
    ASSERT_EQ(carol_reply.result, RESULT_OK);
    // Her starter elf moves her camera, which her next login returns.
    const auto camera_event = [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == EVENT_CAMERA_POSITION && event->body.size() == sizeof(vec2);
    };
    ASSERT_TRUE(carol.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, camera_event) >= 0; },
                               std::chrono::seconds(20)));
    vec2 carol_camera;
    std::memcpy(&carol_camera,
                test::decode_rpc_event(carol.messages()[static_cast<size_t>(test::find_message(carol.messages(), camera_event))])
                    ->body.data(),
                sizeof(carol_camera));
    ASSERT_EQ(reply_of(login_messages(dave, "dave")).result, RESULT_OK);

    // Carol hears of dave's arrival.
    carol.pump(std::chrono::milliseconds(100));
    EXPECT_GE(test::find_message(carol.messages(), [](const Bytes& m) {
                  const auto event = test::decode_rpc_event(m);
                  return event && event->id == EVENT_PLAYER_LOGIN;
              }),
              0);

    dave.clear_messages();
    ASSERT_TRUE(carol.disconnect());
    ASSERT_TRUE(dave.wait_for([](const std::vector<Bytes>& got) {
        return test::find_message(got, [](const Bytes& m) {
                   const auto event = test::decode_rpc_event(m);
                   return event && event->id == EVENT_PLAYER_LOGOUT;
               }) >= 0;
    }));
    const long at = test::find_message(dave.messages(), [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == EVENT_PLAYER_LOGOUT;
    });
    EXPECT_EQ(dave.messages()[static_cast<size_t>(at)].size(), 11u);
    EXPECT_EQ(event_player_id(*test::decode_rpc_event(dave.messages()[static_cast<size_t>(at)])),
              carol_reply.player_id);
    EXPECT_TRUE(server_->saw("[Info] carol disconnected."));

    // Carol logs in again from a new connection: a full login, same id.
    Test_Client carol_again;
    carol_again.drop_type(group_stats_type);
    carol_again.drop_chunk_contents();
    ASSERT_TRUE(carol_again.connect(server_->port()));
    const std::vector<Bytes> got = login_messages(carol_again, "carol");
    const test::Login_Reply reply = reply_of(got);
    EXPECT_EQ(reply.result, RESULT_OK);
    EXPECT_EQ(reply.player_id, carol_reply.player_id);
    EXPECT_EQ(reply.camera.x, carol_camera.x);
    EXPECT_EQ(reply.camera.y, carol_camera.y);
    EXPECT_TRUE(test::decode_player_upsert(got.front()).has_value());

    // A peer that never logged in leaves quietly.
    Test_Client passer_by;
    passer_by.drop_type(group_stats_type);
    passer_by.drop_chunk_contents();
    ASSERT_TRUE(passer_by.connect(server_->port()));
    ASSERT_TRUE(passer_by.disconnect());
    EXPECT_TRUE(server_->saw("[Info] player disconnected before logging in"));
}

}  // namespace
}  // namespace tamrik
