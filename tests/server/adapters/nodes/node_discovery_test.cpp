// Node discovery in process: the wire pieces, the node table's rules, the
// handlers' refusals and their log lines, the node RPC dispatch, and the
// cycles on a clock the test sets, against raw test nodes over loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/format.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/nodes/node_discovery.h"
#include "server/adapters/nodes/node_packets.h"
#include "generated/rpc_node.h"
#include "tests/server/adapters/nodes/node_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using test::Node_Bytes;
using test::Node_Entry;
using test::Test_Node;

// Copies the written region of a built packet, from data up to count, into a vector, so it can be
// compared with an expected byte list by EXPECT_EQ.
Node_Bytes bytes_of(const Packet& packet) { return Node_Bytes(packet.data, packet.data + packet.count); }

// A reader over a message body: the bytes after the type byte.
struct Body_Reader {
    Node_Bytes bytes;
    Packet reader{};

    // Drops the type byte, because every handler and reader under test starts at the body. The
    // reader reads from this object's own vector, so a Body_Reader must stay alive for as long as
    // its reader is used; each test keeps it as a local for exactly that span.
    explicit Body_Reader(const Node_Bytes& message) : bytes(message.begin() + 1, message.end()) {
        packet_reader_init(&reader, bytes.data(), static_cast<s64>(bytes.size()));
    }
};

// Sets only the id and no advertise endpoint. As the last test shows, discovery then opens no host
// and stays a single-node server, so table and handler tests can run without any socket.
Server_Config single_node_config() {
    Server_Config config;
    config.node_id = "self";
    return config;
}

Cluster_Endpoint endpoint(std::string host, u16 port) { return Cluster_Endpoint{std::move(host), port}; }

// ---- wire pieces ----

TEST(NodePackets, HelloOfNodeAAtHostHIsTheTwentyThreeByteExample) {
    // The expected bytes are the exact wire image of this HELLO. A change to any field's order,
    // width or byte order fails here before any other test.
    const Packet hello = node_packet_build_hello(NodeInfo{"a", endpoint("h", 3791)});
    const Node_Bytes expected{0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61,
                              0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68, 0xcf, 0x0e};
    EXPECT_EQ(bytes_of(hello), expected);
    reset_temporary_storage();
}

TEST(NodePackets, MemberListsReadBackOrAreRefused) {
    const std::vector<Node_Entry> two = {{"b", "10.0.0.2", 4000}, {"c", "node-c", 4001}};
    std::vector<Node_Entry> one_too_few = two;
    Node_Bytes cut_port = test::node_membership_bytes(two);
    cut_port.pop_back();
    // Announces one entry and follows it with an id string of 4097 bytes, so the reader must
    // refuse a single over-long string, not only a bad count.
    Node_Bytes long_id = test::node_membership_bytes(1, {});
    const Node_Bytes oversized = test::node_string_bytes(std::string(4097, 'x'));
    long_id.insert(long_id.end(), oversized.begin(), oversized.end());
    struct Case {
        const char* what;
        Node_Bytes message;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"empty list", test::node_membership_bytes({}), true},
        {"two entries", test::node_membership_bytes(two), true},
        {"4096 announced, 2 present", test::node_membership_bytes(4096, two), false},
        {"count 4097", test::node_membership_bytes(4097, two), false},
        {"count -1", test::node_membership_bytes(-1, {}), false},
        {"fewer entries than the count", test::node_membership_bytes(3, two), false},
        {"cut port", cut_port, false},
        {"id of 4097 bytes", long_id, false},
    };
    // For every case the return value and the reader's failed flag must agree. This lets callers
    // test either one after a refused list.
    for (const Case& c : cases) {
        Body_Reader body(c.message);
        std::vector<NodeInfo> members;
        EXPECT_EQ(node_packet_read_members(&body.reader, &members), c.ok) << c.what;
        EXPECT_EQ(body.reader.failed != 0, !c.ok) << c.what;
        // Only the two-entry case has contents worth checking. It is picked by comparing its bytes
        // with a freshly built list rather than by its name.
        if (c.ok && c.message == test::node_membership_bytes(two)) {
            ASSERT_EQ(members.size(), 2u);
            EXPECT_EQ(members[1].id, "c");
            EXPECT_EQ(members[1].endpoint.host, "node-c");
            EXPECT_EQ(members[1].endpoint.port, 4001);
        }
    }

    // The writer gives the bytes the hand-made list has.
    Packet written{};
    // The type byte goes first by hand, because node_packet_write_members writes only the count
    // and the entries. The result must then match the test helper's bytes exactly.
    packet_write(&written, NODE_PACKET_TYPE::MEMBERSHIP);
    node_packet_write_members(&written, {NodeInfo{"b", endpoint("10.0.0.2", 4000)}, NodeInfo{"c", endpoint("node-c", 4001)}});
    EXPECT_EQ(bytes_of(written), test::node_membership_bytes(two));
    reset_temporary_storage();
}

// ---- the node table ----

TEST(NodeEndpoints, AreEqualByPortAndHostBytes) {
    struct Case {
        Cluster_Endpoint a;
        Cluster_Endpoint b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {endpoint("node-a", 4000), endpoint("node-a", 4000), true},
        {endpoint("node-a", 4000), endpoint("node-a", 4001), false},
        {endpoint("node-a", 4000), endpoint("Node-A", 4000), false},
        {endpoint("localhost", 4000), endpoint("127.0.0.1", 4000), false},
        {endpoint("node-a", 4000), endpoint("node-a ", 4000), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cluster_endpoint_equals(c.a, c.b), c.equal) << c.a.host << ":" << c.a.port << " " << c.b.host;
    }
}

class NodeTable : public test::Node_Discovery_Fixture {};

TEST_F(NodeTable, GetOrAddFindsByIdThenEndpointAndKeepsRecordsInPlace) {
    ASSERT_TRUE(start_at(1.0, single_node_config()));
    // A record with an empty id and only an endpoint is what a seed looks like before its node
    // introduces itself.
    ServerNode* seed = server_node_get_or_add("", endpoint("10.0.0.2", 4000));
    ASSERT_NE(seed, nullptr);
    EXPECT_TRUE(seed->id.empty());
    // Found by endpoint: takes the id.
    EXPECT_EQ(server_node_get_or_add("b", endpoint("10.0.0.2", 4000)), seed);
    EXPECT_EQ(seed->id, "b");
    // Found by id: keeps the endpoint it has.
    EXPECT_EQ(server_node_get_or_add("b", endpoint("10.0.0.9", 4000)), seed);
    EXPECT_EQ(seed->advertise.host, "10.0.0.2");
    ServerNode* other = server_node_get_or_add("c", endpoint("10.0.0.3", 4000));
    EXPECT_NE(other, seed);

    // Empty keys match nothing, even while an id-less record exists. A seed's empty id therefore
    // never finds it.
    EXPECT_EQ(server_node_find_by_id(""), nullptr);
    EXPECT_EQ(server_node_find_by_endpoint(endpoint("", 4000)), nullptr);
    EXPECT_EQ(server_node_find_by_peer(nullptr), nullptr);

    // The table fills up to its capacity; records never move.
    for (s64 i = server_node_table().size(); i < NODE_TABLE_CAPACITY; ++i) {
        // The loop starts from the current size, 2, so exactly enough records are added to reach
        // the capacity. Each record gets a distinct port on one host, so none is found by
        // endpoint.
        ASSERT_NE(server_node_get_or_add(tprint("n%", i), endpoint("10.1.0.1", static_cast<u16>(i))), nullptr);
    }
    // A full table returns nullptr for a new node. The same call with a known id still returns the
    // original pointer, which shows the records kept their addresses while the table grew.
    EXPECT_EQ(server_node_get_or_add("one-more", endpoint("10.2.0.1", 1)), nullptr);
    EXPECT_EQ(static_cast<s64>(server_node_table().size()), NODE_TABLE_CAPACITY);
    EXPECT_EQ(server_node_get_or_add("b", endpoint("10.0.0.2", 4000)), seed);
    EXPECT_EQ(seed->id, "b");
    reset_temporary_storage();
}

TEST_F(NodeTable, MembershipListsLiveNamedNodesAndMergeSkipsWhatItCannotUse) {
    ASSERT_TRUE(start_at(1.0, single_node_config()));
    test::LogCapture capture;
    // Of the seven entries, only the first k and m are stored: the own id, an empty id, an empty
    // host and an invalid id are skipped. The second k does not replace the first one's endpoint,
    // and none of these skips writes a log line.
    server_node_merge_membership(std::vector<NodeInfo>{
        {"self", endpoint("10.0.0.1", 4000)},  // this node
        {"", endpoint("10.0.0.2", 4000)},      // no id
        {"x", endpoint("", 4000)},             // no host
        {"bad/id", endpoint("10.0.0.3", 4000)},
        {"k", endpoint("10.0.0.4", 4000)},
        {"k", endpoint("10.0.0.5", 4000)},  // known id: its endpoint stays
        {"m", endpoint("10.0.0.6", 4000)},
    });
    ASSERT_EQ(server_node_table().size(), 2u);
    EXPECT_EQ(server_node_find_by_id("k")->advertise.host, "10.0.0.4");
    EXPECT_TRUE(capture.texts().empty());

    server_node_find_by_id("m")->stale = true;
    (void)server_node_get_or_add("", endpoint("10.0.0.7", 4000));
    // The list starts with this node itself, which is not a table record. It then names only live
    // records with an id, so the stale m and the id-less record added just above are left out.
    const std::vector<NodeInfo> members = server_node_collect_membership();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].id, "self");
    EXPECT_EQ(members[1].id, "k");
    EXPECT_EQ(members[1].endpoint.host, "10.0.0.4");

    // Beyond the capacity: skipped, with one line for the whole list.
    std::vector<NodeInfo> many;
    // The table now holds k, m and the id-less record, 3 in all. That leaves 253 free slots, so
    // 300 minus 253 gives the 47 skipped entries reported in a single line.
    for (int i = 0; i < 300; ++i) many.push_back(NodeInfo{std::string(tprint("f%", i)), endpoint("10.3.0.1", static_cast<u16>(i))});
    server_node_merge_membership(many);
    EXPECT_EQ(static_cast<s64>(server_node_table().size()), NODE_TABLE_CAPACITY);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Node discovery: node table full (256 nodes); skipped 47 membership entries."});
    reset_temporary_storage();
}

// ---- handlers ----

class NodeHandlers : public test::Node_Discovery_Fixture {
protected:
    // A peer of no host, in the disconnected state: sends to it are refused
    // and disconnecting it does nothing.
    ENetPeer peer{};

    // Feeds a HELLO body to the handler as if it came over the fixture's peer. The peer's data
    // pointer then shows whether the handler linked a record to it.
    void hello(const Node_Bytes& message) {
        Body_Reader body(message);
        server_node_handle_hello(&peer, &body.reader);
    }
};

TEST_F(NodeHandlers, RefusedHellosLogTheirReasonAndChangeNothing) {
    ASSERT_TRUE(start_at(5.0, single_node_config()));
    struct Case {
        Node_Bytes message;
        std::string line;
    };
    const std::vector<Case> cases = {
        {test::node_hello_bytes(2, "b", "10.0.0.2", 4000), "Node discovery: rejecting node b with protocol version 2."},
        {test::node_hello_bytes(1, "self", "10.0.0.2", 4000), "Node discovery: rejecting duplicate/self node id self."},
        {test::node_hello_bytes(1, "bad id\n", "10.0.0.2", 4000),
         "Node discovery: rejecting node with invalid id bad id\\x0A."},
        {test::node_hello_bytes(1, "", "10.0.0.2", 4000), "Node discovery: rejecting node with invalid id <unknown>."},
        {test::node_hello_bytes(1, std::string(65, 'a'), "10.0.0.2", 4000),
         "Node discovery: rejecting node with invalid id " + std::string(65, 'a') + "."},
        {test::node_hello_bytes(1, "b", "", 4000), "Node discovery: rejecting node b without an advertise host."},
        {Node_Bytes{1, 1, 0, 1, 0}, "Dropping malformed node packet type=HELLO from node=<unknown>."},
    };
    // Every refusal writes exactly one line and adds no record. It also leaves peer.data null,
    // because the link to the peer is made only on acceptance. Ids are escaped in the log (a
    // newline becomes \x0A), and an empty id is shown as <unknown>.
    for (const Case& c : cases) {
        test::LogCapture capture;
        hello(c.message);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line});
        EXPECT_TRUE(server_node_table().empty()) << c.line;
        EXPECT_EQ(peer.data, nullptr) << c.line;
    }

    // A full table refuses a new node and still takes a known one.
    for (s64 i = 0; i < NODE_TABLE_CAPACITY; ++i) {
        (void)server_node_get_or_add(tprint("n%", i), endpoint("10.1.0.1", static_cast<u16>(i)));
    }
    test::LogCapture capture;
    hello(test::node_hello_bytes(1, "late", "10.0.0.9", 4000));
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"Node discovery: rejecting node late: the node table is full (256 nodes)."});
    // n3 already holds a record, so a full table still accepts its HELLO and marks it connected.
    // Only a HELLO that needs a new record is refused.
    hello(test::node_hello_bytes(1, "n3", "10.1.0.1", 3));
    EXPECT_TRUE(server_node_find_by_id("n3")->connected);
    reset_temporary_storage();
}

TEST_F(NodeHandlers, HelloJoinsOncePerLivePeriodAndHeartbeatClearsStaleSilently) {
    ASSERT_TRUE(start_at(5.0, single_node_config()));
    test::LogCapture capture;
    hello(test::node_hello_bytes(1, "b", "10.0.0.2", 4000));
    ServerNode* b = server_node_find_by_id("b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->connected);
    EXPECT_FALSE(b->stale);
    EXPECT_EQ(b->peer, &peer);
    EXPECT_EQ(peer.data, b);
    // last_seen is the clock at the HELLO: 5.0, the time given to start_at.
    EXPECT_EQ(b->last_seen, 5.0);

    test::node_test_now = 6.0;
    // A node that is connected and not stale logs no second join. Only the HELLO after a stale
    // period, further below, writes the second line.
    hello(test::node_hello_bytes(1, "b", "10.0.0.2", 4000));  // still live: no second line

    b->stale = true;
    test::node_test_now = 20.0;
    Body_Reader heartbeat(test::node_heartbeat_bytes("b"));
    // A heartbeat clears stale and moves last_seen to 20.0 without writing any line.
    server_node_handle_heartbeat(b, &heartbeat.reader);
    EXPECT_FALSE(b->stale);
    EXPECT_EQ(b->last_seen, 20.0);

    b->stale = true;
    hello(test::node_hello_bytes(1, "b", "10.0.0.2", 4000));  // after a stale period: joined again
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Node discovery: node joined id=b endpoint=10.0.0.2:4000.",
                                                         "Node discovery: node joined id=b endpoint=10.0.0.2:4000."}));

    // A node known by its endpoint only gets its id from a heartbeat, but
    // never one that is not a valid id.
    ServerNode* unnamed = server_node_get_or_add("", endpoint("10.0.0.3", 4000));
    Body_Reader bad(test::node_heartbeat_bytes("no good"));
    // "no good" contains a space, so it is not a valid id and the id-less record stays unnamed.
    // The valid "c" is taken.
    server_node_handle_heartbeat(unnamed, &bad.reader);
    EXPECT_TRUE(unnamed->id.empty());
    Body_Reader good(test::node_heartbeat_bytes("c"));
    server_node_handle_heartbeat(unnamed, &good.reader);
    EXPECT_EQ(unnamed->id, "c");

    // A cut heartbeat or membership changes nothing.
    b->stale = true;
    capture.clear();
    Body_Reader cut(Node_Bytes{3, 5, 0, 0});
    server_node_handle_heartbeat(b, &cut.reader);
    Body_Reader cut_members(test::node_membership_bytes(2, {{"z", "10.0.0.8", 1}}));
    // This membership announces two entries but holds one. It is dropped as a whole, so z is not
    // added even though its entry was complete.
    server_node_handle_membership(b, &cut_members.reader);
    EXPECT_TRUE(b->stale);
    EXPECT_EQ(server_node_find_by_id("z"), nullptr);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Dropping malformed node packet type=HEARTBEAT from node=b.",
                                                         "Dropping malformed node packet type=MEMBERSHIP from node=b."}));
    reset_temporary_storage();
}

TEST_F(NodeHandlers, NodeRpcDispatchReadsTheIdThenThePing) {
    ASSERT_TRUE(start_at(5.0, single_node_config()));
    hello(test::node_hello_bytes(1, "b", "10.0.0.2", 4000));
    ServerNode* b = server_node_find_by_id("b");
    ASSERT_NE(b, nullptr);
    Node_Bytes oversized_ping = test::node_rpc_bytes(test::NODE_RPC_DEBUG_PING);
    const s64 count = 5000;
    const u8* count_bytes = reinterpret_cast<const u8*>(&count);
    // After the ping's RPC header come a string count of 5000, written as a raw s64 in memory
    // order, and 5000 bytes. The dispatcher must refuse a string that long instead of reading it.
    oversized_ping.insert(oversized_ping.end(), count_bytes, count_bytes + sizeof(count));
    oversized_ping.resize(oversized_ping.size() + 5000, 'x');
    struct Case {
        const char* what;
        Node_Bytes message;
        std::vector<std::string> lines;
        s64 pings;
    };
    const std::vector<Case> cases = {
        {"one byte of id", Node_Bytes{4, 1}, {"Dropping malformed node packet type=NODE_RPC from node=b."}, 0},
        {"string count 5000", oversized_ping, {"Dropping malformed node packet type=NODE_RPC from node=b."}, 0},
        {"cut message", Node_Bytes{4, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a'},
         {"Dropping malformed node packet type=NODE_RPC from node=b."}, 0},
        {"id 7", test::node_rpc_bytes(7, {1, 2, 3}), {}, 0},
        {"id 0", test::node_rpc_bytes(0), {}, 0},
        {"ping", test::node_debug_ping_bytes("hello\nworld"), {"Node RPC debug ping from b: hello\\x0Aworld"}, 1},
    };
    for (const Case& c : cases) {
        const s64 before = node_discovery_state().debug_ping_count;
        test::LogCapture capture;
        Body_Reader body(c.message);
        // Ids 7 and 0 are dropped silently, and only the debug ping is logged and counted. Its
        // text is escaped in the log the same way as an id.
        server_node_handle_rpc(b, &body.reader);
        EXPECT_EQ(capture.texts(), c.lines) << c.what;
        EXPECT_EQ(node_discovery_state().debug_ping_count - before, c.pings) << c.what;
        // After every call, malformed or not, the thread context no longer names a node. The
        // dispatcher sets it only around the handler it calls.
        EXPECT_EQ(server_thread_context().network_node, nullptr) << c.what;
    }

    // From no node or a stale one: not dispatched.
    b->stale = true;
    // A null sender and a stale one are refused with the same line. The count stays at the 1 left
    // by the single ping case above.
    for (ServerNode* sender : {static_cast<ServerNode*>(nullptr), b}) {
        test::LogCapture capture;
        Body_Reader body(test::node_debug_ping_bytes("x"));
        server_node_handle_rpc(sender, &body.reader);
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"Node discovery: dropping node RPC from unknown/stale peer."});
    }
    EXPECT_EQ(node_discovery_state().debug_ping_count, 1);

    // The handler names the context's node, or nobody.
    test::LogCapture capture;
    // Called outside dispatch, the handler finds no node in the thread context and names
    // <unknown>. This is how the sender's id reaches the log line.
    handle_node_rpc_debug_ping("direct");
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Node RPC debug ping from <unknown>: direct"});
    reset_temporary_storage();
}

// ---- cycles and connections ----

class NodeCycles : public test::Node_Discovery_Fixture {};

TEST_F(NodeCycles, ASilentNodeTurnsStaleOnceAfterTenSeconds) {
    ASSERT_TRUE(start_at(100.0, node_config()));
    ServerNode* b = server_node_get_or_add("b", endpoint("10.0.0.2", 4000));
    b->connected = true;
    b->last_seen = 100.0;
    ServerNode* never_heard = server_node_get_or_add("c", endpoint("10.0.0.3", 4000));
    never_heard->connected = true;
    test::LogCapture capture;
    // b was last seen at 100, so at 109.99 it has been silent 9.99 s and is not stale yet. At 110
    // exactly 10 s have passed and it turns stale. The later updates at 111 and 130 add no second
    // line.
    for (const f64 at : {100.0, 109.99}) {
        test::node_test_now = at;
        server_nodes_update();
    }
    EXPECT_FALSE(b->stale);
    for (const f64 at : {110.0, 111.0, 130.0}) {
        test::node_test_now = at;
        server_nodes_update();
    }
    EXPECT_TRUE(b->stale);
    // A connected record whose last_seen was never set does not turn stale during these updates.
    EXPECT_FALSE(never_heard->stale);
    EXPECT_EQ(capture.containing("stale"), std::vector<std::string>{"Node discovery: node stale id=b."});
    reset_temporary_storage();
}

TEST_F(NodeCycles, HeartbeatsGoOutOncePerSecondFromTimeZero) {
    ASSERT_TRUE(start_at(0.5, node_config()));
    Test_Node raw;
    const int connection = connect_and_hello(raw, "b", 4000, 0.5);
    ASSERT_GE(connection, 0);
    const auto heartbeats = [&] { return raw.messages_of_type(connection, test::NODE_TYPE_HEARTBEAT).size(); };
    // The clock is held at 0.5 while the raw node is served: no heartbeat goes out before the
    // whole second.
    serve_for(0.5, {&raw}, std::chrono::milliseconds(100));
    EXPECT_EQ(heartbeats(), 0u);
    ASSERT_TRUE(serve_until(1.0, {&raw}, [&] { return heartbeats() == 1; }));
    // Until 1.9 the count stays at the one sent at 1.0. Heartbeats follow whole seconds counted
    // from time zero, not one second after the start at 0.5.
    serve_for(1.9, {&raw}, std::chrono::milliseconds(100));
    EXPECT_EQ(heartbeats(), 1u);
    ASSERT_TRUE(serve_until(2.0, {&raw}, [&] { return heartbeats() == 2; }));
    EXPECT_EQ(test::decode_node_heartbeat(raw.messages_of_type(connection, test::NODE_TYPE_HEARTBEAT)[0]), "self");
}

// A debug ping leaves for one node, or for every connected node, as the
// bytes a node reads back.
TEST_F(NodeCycles, DebugPingsReachTheNamedNodeAndEveryConnectedNode) {
    ASSERT_TRUE(start_at(1.0, node_config()));
    Test_Node raw;
    const int connection = connect_and_hello(raw, "b", 4000, 1.0);
    ASSERT_GE(connection, 0);
    const auto pings = [&] { return raw.messages_of_type(connection, test::NODE_TYPE_NODE_RPC); };

    // A direct send returns whether it went out, and the broadcast reaches the only connected
    // node. Both arrive in the order they were sent, and a null target returns false.
    EXPECT_TRUE(send_node_rpc_debug_ping(server_node_find_by_id("b"), "to b"));
    broadcast_node_rpc_debug_ping("to all");
    ASSERT_TRUE(serve_until(1.0, {&raw}, [&] { return pings().size() == 2; }));
    EXPECT_EQ(pings()[0], test::node_debug_ping_bytes("to b"));
    EXPECT_EQ(pings()[1], test::node_debug_ping_bytes("to all"));
    EXPECT_FALSE(send_node_rpc_debug_ping(nullptr, "nobody"));
}

TEST_F(NodeCycles, OnlyTheCurrentConnectionEndsANodeAndAnAcceptedOlderOneStillCounts) {
    ASSERT_TRUE(start_at(1.0, node_config()));
    Test_Node raw;
    const int first = connect_and_hello(raw, "b", 4000, 1.0);
    ASSERT_GE(first, 0);
    ServerNode* b = server_node_find_by_id("b");
    ENetPeer* first_peer = b->peer;

    const int second = dial_served(raw, 1.0);
    ASSERT_GE(second, 0);
    raw.send_raw(second, test::node_hello_bytes(1, "b", "127.0.0.1", 4000));
    // A second HELLO with the same id on a new connection makes that connection the record's
    // current peer.
    ASSERT_TRUE(serve_until(1.0, {&raw}, [&] { return b->peer != first_peer; }));

    // The replaced connection is still one on which b introduced itself: its
    // heartbeat counts (two nodes that seed each other keep two).
    b->stale = true;
    raw.send_raw(first, test::node_heartbeat_bytes("b"));
    // The replaced connection carried an accepted HELLO, so its heartbeat still clears stale.
    ASSERT_TRUE(serve_until(3.0, {&raw}, [&] { return !b->stale; }));

    test::LogCapture capture;
    // Closing the replaced connection leaves b connected and writes no disconnect line. Only
    // losing the current peer ends the node.
    raw.close(first);
    ASSERT_TRUE(serve_until(3.0, {&raw}, [&] { return !raw.connection(first).open; }));
    serve_for(3.0, {&raw}, std::chrono::milliseconds(100));
    EXPECT_TRUE(b->connected);
    EXPECT_TRUE(capture.containing("disconnected").empty());

    raw.close(second);
    // Losing the current peer clears connected and peer, marks b stale and writes one line.
    ASSERT_TRUE(serve_until(3.0, {&raw}, [&] { return !b->connected; }));
    EXPECT_TRUE(b->stale);
    EXPECT_EQ(b->peer, nullptr);
    EXPECT_EQ(capture.containing("disconnected"), std::vector<std::string>{"Node discovery: node disconnected id=b."});
}

TEST_F(NodeCycles, NothingCountsBeforeAHello) {
    ASSERT_TRUE(start_at(1.0, node_config()));
    Test_Node raw;
    const int connection = dial_served(raw, 1.0);
    ASSERT_GE(connection, 0);
    ASSERT_TRUE(serve_until(1.0, {&raw}, [&] { return !raw.connection(connection).messages.empty(); }));
    // The server introduces itself at once.
    const std::optional<test::Node_Hello> hello = test::decode_node_hello(raw.connection(connection).messages[0]);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->node, (Node_Entry{"self", "127.0.0.1", node_port()}));

    test::LogCapture capture;
    raw.send_raw(connection, test::node_membership_bytes({{"m", "127.0.0.1", 9}}));
    raw.send_raw(connection, test::node_heartbeat_bytes("h"));
    raw.send_raw(connection, test::node_debug_ping_bytes("x"));
    // MEMBERSHIP, HEARTBEAT and NODE_RPC on a connection with no accepted HELLO are each dropped
    // with their own line. The table stays empty and no ping is counted.
    ASSERT_TRUE(serve_until(1.0, {&raw}, [&] { return capture.count("without an accepted HELLO") == 3; }));
    EXPECT_EQ(capture.containing("Node discovery: dropping"),
              (std::vector<std::string>{
                  "Node discovery: dropping MEMBERSHIP from a connection without an accepted HELLO.",
                  "Node discovery: dropping HEARTBEAT from a connection without an accepted HELLO.",
                  "Node discovery: dropping NODE_RPC from a connection without an accepted HELLO.",
              }));
    EXPECT_TRUE(server_node_table().empty());
    EXPECT_EQ(node_discovery_state().debug_ping_count, 0);
}

TEST_F(NodeCycles, ARecordIsDialledAgainOnlyAfterItsConnectionEnds) {
    Test_Node silent(true);  // accepts, never introduces itself
    const Cluster_Endpoint seed = endpoint("127.0.0.1", silent.port());
    Server_Config config = node_config({seed});
    // The node's own advertise endpoint is added as a second seed, to show that such a seed is
    // never given a record.
    config.node_seeds.push_back(config.node_advertise);
    ASSERT_TRUE(start_at(100.0, config));
    // start_at already made the seed's record and dialled it, so the record exists before any
    // serving.
    ServerNode* record = server_node_find_by_endpoint(seed);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(serve_until(100.0, {&silent}, [&] { return silent.connections().size() == 1 &&
                                                           silent.connections()[0].established; }));
    ENetPeer* first = record->peer;
    // Three reconnect periods of 2 s pass while the silent node holds the connection. No second
    // dial is made and the record keeps the same peer.
    for (const f64 at : {102.0, 104.0, 106.0}) serve_for(at, {&silent}, std::chrono::milliseconds(50));
    EXPECT_EQ(silent.connections().size(), 1u);
    EXPECT_EQ(record->peer, first);

    silent.close(0);
    // Once the connection ends, the record drops its peer. The next dial comes only with the
    // reconnect cycle at 108, not at once.
    ASSERT_TRUE(serve_until(106.0, {&silent}, [&] { return record->peer == nullptr; }));
    EXPECT_EQ(silent.connections().size(), 1u);
    ASSERT_TRUE(serve_until(108.0, {&silent}, [&] { return silent.connections().size() == 2; }));
    // The seed equal to this node's own endpoint was never dialled.
    EXPECT_EQ(server_node_table().size(), 1u);
}

TEST_F(NodeCycles, AnUnansweredAttemptHoldsOnePeer) {
    const Cluster_Endpoint nobody = endpoint("127.0.0.1", static_cast<u16>(std::stoi(test::free_udp_port())));
    ASSERT_TRUE(start_at(100.0, node_config({nobody})));
    ServerNode* record = server_node_find_by_endpoint(nobody);
    ASSERT_NE(record, nullptr);
    ENetPeer* attempt = record->peer;
    ASSERT_NE(attempt, nullptr);
    // Four reconnect periods pass with no answer. The record keeps its first attempt instead of
    // starting new ones.
    for (const f64 at : {102.0, 104.0, 106.0, 108.0}) serve_for(at, {}, std::chrono::milliseconds(20));
    EXPECT_EQ(record->peer, attempt);
    size_t busy = 0;
    ENetHost* host = node_discovery_state().host;
    // Counts the host's peers in any state other than disconnected. Exactly one means that
    // unanswered seeds cannot use up the peer slots one redial at a time.
    for (size_t i = 0; i < host->peerCount; ++i) busy += host->peers[i].state != ENET_PEER_STATE_DISCONNECTED ? 1 : 0;
    EXPECT_EQ(busy, 1u);
}

TEST_F(NodeCycles, ShutdownDropsEveryConnectionAtOnce) {
    ASSERT_TRUE(start_at(1.0, node_config()));
    Test_Node raw;
    const int connection = connect_and_hello(raw, "b", 4000, 1.0);
    ASSERT_GE(connection, 0);
    ServerNode* b = server_node_find_by_id("b");
    // Shutdown closes the host at once. It clears every record's connection and peer, and the raw
    // node sees its connection end.
    server_nodes_shutdown();
    EXPECT_EQ(node_discovery_state().host, nullptr);
    EXPECT_FALSE(b->connected);
    EXPECT_EQ(b->peer, nullptr);
    EXPECT_TRUE(raw.wait_for([&] { return !raw.connection(connection).open; }));
    // Once the host is closed, update does nothing and dialling an endpoint returns false.
    server_nodes_update();  // nothing while the host is closed
    EXPECT_FALSE(server_node_connect_endpoint(endpoint("127.0.0.1", 4000), 2.0));
}

TEST_F(NodeCycles, APortInUseStopsTheStart) {
    Server_Config config = node_config();
    Test_Node holder(true);  // holds a loopback port
    // The advertise port is taken from a port the holder has already bound, so the
    // server-to-server host cannot bind it.
    config.node_advertise.port = holder.port();
    test::LogCapture capture;
    // A failed bind makes the start fail, leaves no host and writes exactly one error line naming
    // the port.
    EXPECT_FALSE(start_at(1.0, config));
    EXPECT_EQ(node_discovery_state().host, nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{std::string(tprint(
                                   "Node discovery: could not bind server-to-server host on port %.", holder.port()))});
    reset_temporary_storage();
}

TEST_F(NodeCycles, WithoutAnAdvertiseHostNothingOpens) {
    Server_Config config = single_node_config();
    // Without an advertise endpoint the seeds are ignored. Start still succeeds, no host opens,
    // and even an update adds no record.
    config.node_seeds.push_back(endpoint("127.0.0.1", 4000));
    test::LogCapture capture;
    EXPECT_TRUE(start_at(1.0, config));
    EXPECT_EQ(node_discovery_state().host, nullptr);
    server_nodes_update();
    EXPECT_TRUE(server_node_table().empty());
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "Node discovery: single-node server (no node advertise endpoint configured)."});
}

}  // namespace
}  // namespace tamrik
