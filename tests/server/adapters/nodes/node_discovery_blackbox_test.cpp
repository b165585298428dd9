// Node discovery between real server processes, each on a fresh database and
// free ports, and between a server and raw test nodes: a cluster of three
// that finds itself through one seed and notices a member going and coming
// back; the HELLO, membership, debug ping and stale period a raw node sees;
// hostile input; and the connections a server holds to a seed written
// otherwise than its node advertises itself, or to seeds nobody answers.
//
// Every wait serves the raw nodes and reads the servers' output in turn, so
// no connection starves and no server blocks on a full pipe.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_node.h"

namespace tamrik {
namespace {

using test::Node_Bytes;
using test::Node_Entry;
using test::Running_Server;
using test::Test_Node;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous for a loaded two-core machine and the TSan build: a connection
// lost without a word takes ENet 5 to 30 s to notice.
constexpr milliseconds cluster_wait{60000};
constexpr milliseconds node_wait{20000};
// The server's own periods (node_discovery.h), as a black box sees them.
constexpr seconds stale_after{10};
constexpr seconds reconnect_interval{2};
// Long enough for a dialled seed to be dialled again many times over if a
// server kept redialling one it is connected to.
constexpr seconds alias_observation{30};
// A failed ENet attempt holds its peer for about 16 to 30 s: eight seeds
// redialled every 2 s would fill the 64 peers well within this.
constexpr seconds unreachable_observation{60};

u16 free_port() { return static_cast<u16>(std::stoi(test::free_udp_port())); }

std::string loopback(u16 port) { return "127.0.0.1:" + std::to_string(port); }
// The same address by name: dialling it takes a lookup on the resolver thread.
std::string local_name(u16 port) { return "localhost:" + std::to_string(port); }

Blackbox_Environment node_environment(const std::string& id, u16 node_port, const std::string& seeds = "",
                                      const std::string& advertise = "") {
    Blackbox_Environment environment = {{"TAMRIK_NODE_ID", id},
                                        {"TAMRIK_NODE_ADVERTISE", advertise.empty() ? loopback(node_port) : advertise}};
    if (!seeds.empty()) environment.emplace_back("TAMRIK_NODE_SEEDS", seeds);
    return environment;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Servers whose output is read and raw nodes that are served while a test
// waits.
class Scene {
public:
    Scene(std::vector<Running_Server*> servers, std::vector<Test_Node*> nodes)
        : servers_(std::move(servers)), nodes_(std::move(nodes)) {}

    void add(Running_Server* server) { servers_.push_back(server); }
    void remove(Running_Server* server) { std::erase(servers_, server); }

    void step() {
        for (Test_Node* node : nodes_) node->service(0);
        for (Running_Server* server : servers_) server->process().read_available_output();
        for (Test_Node* node : nodes_) node->service(2);
    }

    bool until(const std::function<bool()>& done, milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            step();
            if (done()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    void run(milliseconds duration) { (void)until([] { return false; }, duration); }

    // Until the server's standard output holds the text `count` times.
    bool saw(Running_Server& server, const std::string& text, size_t count = 1, milliseconds timeout = node_wait) {
        return until([&] { return occurrences(server.process().out(), text) >= count; }, timeout);
    }

    // Dials the server's node port from the raw node; the connection or -1.
    int dial(Test_Node& node, u16 port) {
        const int connection = node.dial(port);
        if (connection < 0) return -1;
        return until([&] { return node.connection(connection).established; }, node_wait) ? connection : -1;
    }

private:
    std::vector<Running_Server*> servers_;
    std::vector<Test_Node*> nodes_;
};

void expect_clean_stop(Running_Server& server, const std::string& name) {
    const Blackbox_Result result = server.stop();
    EXPECT_TRUE(result.exited) << name;
    EXPECT_EQ(result.exit_code, 0) << name << "\n" << result.err;
}

std::string joined(const std::string& id) { return "[Info] [Network] Node discovery: node joined id=" + id + " "; }
std::string disconnected(const std::string& id) {
    return "[Info] [Network] Node discovery: node disconnected id=" + id + ".";
}

TEST(NodeDiscoveryBlackbox, ThreeServersFindEachOtherThroughOneSeedAndNoticeAMemberComeAndGo) {
    const u16 port_a = free_port();
    const u16 port_b = free_port();
    const u16 port_c = free_port();
    // A goes by its name, so B and C look it up off their frame loops.
    Running_Server a(node_environment("node-a", port_a, "", local_name(port_a)));
    Running_Server b(node_environment("node-b", port_b, local_name(port_a)));
    test::TestDatabase database_c;
    auto c = std::make_unique<Running_Server>(database_c, node_environment("node-c", port_c, local_name(port_a)));
    Scene scene({&a, &b, c.get()}, {});

    // C learns B only from A's membership.
    const auto all_joined = [&] {
        return occurrences(a.process().out(), joined("node-b")) >= 1 &&
               occurrences(a.process().out(), joined("node-c")) >= 1 &&
               occurrences(b.process().out(), joined("node-a")) >= 1 &&
               occurrences(b.process().out(), joined("node-c")) >= 1 &&
               occurrences(c->process().out(), joined("node-a")) >= 1 &&
               occurrences(c->process().out(), joined("node-b")) >= 1;
    };
    ASSERT_TRUE(scene.until(all_joined, cluster_wait)) << "A:\n" << a.process().out() << "\nB:\n"
                                                      << b.process().out() << "\nC:\n" << c->process().out();
    // A few heartbeat and reconnect cycles later, still once each.
    scene.run(milliseconds(3 * reconnect_interval));
    for (auto [server, ids] : std::vector<std::pair<Running_Server*, std::vector<std::string>>>{
             {&a, {"node-b", "node-c"}}, {&b, {"node-a", "node-c"}}, {c.get(), {"node-a", "node-b"}}}) {
        for (const std::string& id : ids) {
            EXPECT_EQ(occurrences(server->process().out(), joined(id)), 1u) << id << "\n" << server->process().out();
        }
        EXPECT_EQ(occurrences(server->process().out(), "stale"), 0u) << server->process().out();
    }

    // C dies without a word.
    ASSERT_TRUE(c->process().send_signal(SIGKILL));
    (void)c->process().wait();
    scene.remove(c.get());
    c.reset();
    ASSERT_TRUE(scene.until(
        [&] {
            return occurrences(a.process().out(), disconnected("node-c")) >= 1 &&
                   occurrences(b.process().out(), disconnected("node-c")) >= 1;
        },
        cluster_wait))
        << "A:\n" << a.process().out() << "\nB:\n" << b.process().out();

    // C comes back on the same endpoint.
    c = std::make_unique<Running_Server>(database_c, node_environment("node-c", port_c, local_name(port_a)));
    scene.add(c.get());
    ASSERT_TRUE(scene.until(
        [&] {
            return occurrences(a.process().out(), joined("node-c")) >= 2 &&
                   occurrences(b.process().out(), joined("node-c")) >= 2;
        },
        cluster_wait))
        << "A:\n" << a.process().out() << "\nB:\n" << b.process().out() << "\nC:\n" << c->process().out();

    expect_clean_stop(*c, "C");
    expect_clean_stop(b, "B");
    expect_clean_stop(a, "A");
}

class NodeRawPeerBlackbox : public ::testing::Test {
protected:
    const u16 node_port = free_port();
    Running_Server server{node_environment("srv", node_port)};

    void TearDown() override { expect_clean_stop(server, "server"); }
};

TEST_F(NodeRawPeerBlackbox, AnIntroducedNodeGetsMembershipPingsAndTurnsStaleWhenSilent) {
    Test_Node first;
    Test_Node second;
    Scene scene({&server}, {&first, &second});
    const int one = scene.dial(first, node_port);
    ASSERT_GE(one, 0);

    // The server speaks first: its HELLO, byte for byte.
    ASSERT_TRUE(scene.until([&] { return !first.connection(one).messages.empty(); }, node_wait));
    EXPECT_EQ(first.connection(one).messages[0], test::node_hello_bytes(1, "srv", "127.0.0.1", node_port));

    // Only HELLO, HEARTBEAT and MEMBERSHIP tell the server a node is alive;
    // its pings below do not.
    const auto first_last_word = Clock::now();
    first.send_raw(one, test::node_hello_bytes(1, "first", "127.0.0.1", 4001));
    ASSERT_TRUE(scene.saw(server, "[Info] [Network] Node discovery: node joined id=first endpoint=127.0.0.1:4001."))
        << server.process().out();
    ASSERT_TRUE(scene.until([&] { return !first.messages_of_type(one, test::NODE_TYPE_MEMBERSHIP).empty(); }, node_wait));
    EXPECT_EQ(test::decode_node_membership(first.messages_of_type(one, test::NODE_TYPE_MEMBERSHIP)[0]),
              (std::vector<Node_Entry>{{"srv", "127.0.0.1", node_port}, {"first", "127.0.0.1", 4001}}));

    // A ping is logged with the sender; a call of id 7 is ignored without a line.
    first.send_raw(one, test::node_debug_ping_bytes("hello from first"));
    ASSERT_TRUE(scene.saw(server, "[Info] [Network] Node RPC debug ping from first: hello from first"));
    const size_t before_seven = server.process().out().size();
    first.send_raw(one, test::node_rpc_bytes(7, {1, 2, 3}));
    first.send_raw(one, test::node_debug_ping_bytes("after seven"));
    ASSERT_TRUE(scene.saw(server, "Node RPC debug ping from first: after seven"));
    const std::string after_seven = server.process().out().substr(before_seven);
    EXPECT_EQ(after_seven.find("[Warning]"), std::string::npos) << after_seven;

    const int two = scene.dial(second, node_port);
    ASSERT_GE(two, 0);
    const auto second_last_word = Clock::now();
    second.send_raw(two, test::node_hello_bytes(1, "second", "127.0.0.1", 4002));
    ASSERT_TRUE(scene.saw(server, joined("second")));

    // Both stay connected and silent; the server keeps heartbeating them.
    // Each turns stale no sooner than 10 s after it last told it was alive.
    ASSERT_TRUE(scene.saw(server, "[Warning] [Network] Node discovery: node stale id=first.", 1, node_wait + stale_after));
    EXPECT_GE(Clock::now() - first_last_word, stale_after);
    ASSERT_TRUE(scene.saw(server, "[Warning] [Network] Node discovery: node stale id=second.", 1, node_wait));
    EXPECT_GE(Clock::now() - second_last_word, stale_after);
    EXPECT_TRUE(first.connection(one).open);
    EXPECT_FALSE(first.messages_of_type(one, test::NODE_TYPE_HEARTBEAT).empty());

    // A heartbeat ends the stale period without a line (a ping goes through
    // again); a new HELLO after it is a new join.
    first.send_raw(one, test::node_heartbeat_bytes("first"));
    first.send_raw(one, test::node_debug_ping_bytes("live again"));
    second.send_raw(two, test::node_hello_bytes(1, "second", "127.0.0.1", 4002));
    ASSERT_TRUE(scene.saw(server, "Node RPC debug ping from first: live again"));
    ASSERT_TRUE(scene.saw(server, joined("second"), 2));
    scene.run(milliseconds(reconnect_interval));
    EXPECT_EQ(occurrences(server.process().out(), "node stale id=first."), 1u);
    EXPECT_EQ(occurrences(server.process().out(), "node stale id=second."), 1u);
    EXPECT_EQ(occurrences(server.process().out(), joined("first")), 1u);
    EXPECT_EQ(occurrences(server.process().out(), "unknown/stale"), 0u);
}

TEST_F(NodeRawPeerBlackbox, HostileInputChangesNothingAndTheServerKeepsRunning) {
    Test_Node stranger;
    Test_Node accepted;
    Test_Node listener(true);  // would answer, if the server were made to dial it
    listener.answer_with_hello("listener", "127.0.0.1", listener.port());
    Scene scene({&server}, {&stranger, &accepted, &listener});
    const std::vector<Node_Entry> lure = {{"ghost1", "127.0.0.1", listener.port()},
                                          {"ghost2", "127.0.0.1", listener.port()}};

    // Before any HELLO: garbage, a cut HELLO, and a membership naming the listener.
    const int raw = scene.dial(stranger, node_port);
    ASSERT_GE(raw, 0);
    stranger.send_raw(raw, {});
    ASSERT_TRUE(scene.saw(server, "[Warning] [Network] Node discovery: dropping malformed packet."));
    stranger.send_raw(raw, {1, 1});
    ASSERT_TRUE(scene.saw(server, "[Warning] [Network] Dropping malformed node packet type=HELLO from node=<unknown>."));
    stranger.send_raw(raw, test::node_membership_bytes(lure));

    // HELLOs that are refused: the server's own id, an invalid id.
    for (const auto& [id, line] : std::vector<std::pair<std::string, std::string>>{
             {"srv", "[Warning] [Network] Node discovery: rejecting duplicate/self node id srv."},
             {"bad/id", "[Warning] [Network] Node discovery: rejecting node with invalid id bad/id."}}) {
        Test_Node impostor;
        Scene with_impostor({&server}, {&stranger, &accepted, &listener, &impostor});
        const int connection = with_impostor.dial(impostor, node_port);
        ASSERT_GE(connection, 0) << id;
        impostor.send_raw(connection, test::node_hello_bytes(1, id, "127.0.0.1", 4003));
        ASSERT_TRUE(with_impostor.saw(server, line)) << id;
        EXPECT_TRUE(with_impostor.until([&] { return !impostor.connection(connection).open; }, node_wait))
            << id << ": not disconnected";
    }

    // From an accepted node: a count above the limit, fewer entries than the count.
    const int node = scene.dial(accepted, node_port);
    ASSERT_GE(node, 0);
    accepted.send_raw(node, test::node_hello_bytes(1, "acc", "127.0.0.1", 4004));
    ASSERT_TRUE(scene.saw(server, joined("acc")));
    accepted.send_raw(node, test::node_membership_bytes(4097, lure));
    accepted.send_raw(node, test::node_membership_bytes(3, lure));
    ASSERT_TRUE(scene.saw(server, "[Warning] [Network] Dropping malformed node packet type=MEMBERSHIP from node=acc.", 2));

    // 4096 fresh members at addresses nobody answers on: the table keeps its cap.
    const u16 nobody = free_port();
    std::vector<Node_Entry> fresh;
    for (int i = 0; i < 4096; ++i) {
        fresh.push_back({"f" + std::to_string(i),
                         "127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), nobody});
    }
    accepted.send_raw(node, test::node_membership_bytes(fresh));
    // The table held only acc: 255 records were left.
    ASSERT_TRUE(scene.saw(server,
                          "[Warning] [Network] Node discovery: node table full (256 nodes); skipped 3841 membership "
                          "entries."));

    // The server still answers: a new HELLO of acc brings the membership,
    // which holds no ghost and no more than the table.
    accepted.clear_messages(node);
    accepted.send_raw(node, test::node_hello_bytes(1, "acc", "127.0.0.1", 4004));
    ASSERT_TRUE(scene.until([&] { return !accepted.messages_of_type(node, test::NODE_TYPE_MEMBERSHIP).empty(); },
                            node_wait));
    const auto members = test::decode_node_membership(accepted.messages_of_type(node, test::NODE_TYPE_MEMBERSHIP)[0]);
    ASSERT_TRUE(members.has_value());
    EXPECT_LE(members->size(), 1u + 256u);
    for (const Node_Entry& member : *members) {
        EXPECT_TRUE(member.id == "srv" || member.id == "acc" || member.id[0] == 'f') << member.id;
    }

    // Several reconnect cycles later, nothing has dialled the listener.
    scene.run(milliseconds(3 * reconnect_interval));
    EXPECT_EQ(listener.incoming_count(), 0u);
    EXPECT_EQ(occurrences(server.process().out(), "ghost"), 0u);
}

TEST(NodeSeedsBlackbox, ASeedWrittenOtherwiseThanItsNodeAdvertisesItselfIsDialledOnce) {
    Test_Node alias(true);
    alias.answer_with_hello("alias", "localhost", alias.port());
    alias.send_heartbeats("alias", milliseconds(1000));
    const u16 seeded_port = free_port();
    Running_Server seeded(node_environment("seeded", seeded_port, loopback(alias.port())));
    Scene scene({&seeded}, {&alias});
    ASSERT_TRUE(scene.saw(seeded, "[Info] [Network] Node discovery: node joined id=alias endpoint=localhost:" +
                                      std::to_string(alias.port()) + "."));
    scene.run(milliseconds(alias_observation));
    EXPECT_GE(alias.incoming_count(), 1u);
    EXPECT_LE(alias.incoming_count(), 2u);
    EXPECT_EQ(occurrences(seeded.process().out(), joined("alias")), 1u);
    expect_clean_stop(seeded, "seeded");
}

TEST(NodeSeedsBlackbox, UnreachableSeedsNeverExhaustThePeersAndALiveNodeJoins) {
    Test_Node live(true);
    live.answer_with_hello("live", "127.0.0.1", live.port());
    live.send_heartbeats("live", milliseconds(1000));
    std::string seeds;
    for (int i = 0; i < 8; ++i) seeds += loopback(free_port()) + ",";
    seeds += loopback(live.port());
    Running_Server seeded(node_environment("seeded", free_port(), seeds));
    Scene scene({&seeded}, {&live});
    ASSERT_TRUE(scene.saw(seeded, joined("live")));
    scene.run(milliseconds(unreachable_observation));
    EXPECT_EQ(occurrences(seeded.process().out(), "failed to connect"), 0u) << seeded.process().out();
    EXPECT_EQ(occurrences(seeded.process().out(), joined("live")), 1u);
    expect_clean_stop(seeded, "seeded");
}

TEST(NodeDiscoveryStartBlackbox, WithoutAdvertiseASingleNodeAndABusyPortStopsStartUp) {
    {
        Running_Server single;
        EXPECT_TRUE(single.saw(
            "[Info] [Network] Node discovery: single-node server (no node advertise endpoint configured)."));
        expect_clean_stop(single, "single");
    }
    // The node port is the client port: the second host cannot bind.
    const std::string port = test::free_udp_port();
    Blackbox_Environment environment = node_environment("busy", static_cast<u16>(std::stoi(port)));
    environment.emplace_back("TAMRIK_DATABASE_URL", "postgresql://127.0.0.1:1/never-reached");
    const Blackbox_Result result = blackbox_run(TAMRIK_SERVER_BINARY, {"--port", port}, environment);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("[Error] [Network] Node discovery: could not bind server-to-server host on port " + port +
                              "."),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Database async persistence ready"), std::string::npos);
}

}  // namespace
}  // namespace tamrik
