// Host names of nodes are looked up on the resolver thread while the frame
// goes on: a lookup the test holds does not hold server_nodes_update, and the
// first reconnect cycle after its answer dials it. Runs under TSan too.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/adapters/nodes/node_discovery.h"
#include "server/adapters/nodes/node_resolver.h"
#include "tests/server/adapters/nodes/node_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using test::Test_Node;

// A resolver that answers 127.0.0.1 (or fails) once the test releases it.
struct Held_Lookups {
    // Guards every field of held: the resolver thread writes hosts and reads released and succeed,
    // while the test thread resets and reads them.
    std::mutex mutex;
    // One variable serves both directions: a recorded host wakes wait_for_lookups, and release()
    // wakes every resolver call blocked in held_resolver.
    std::condition_variable changed;
    bool released = false;
    bool succeed = true;
    std::vector<std::string> hosts;
};
// held_resolver captures nothing, so its state lives in this global; SetUp resets it before each
// test.
Held_Lookups held;

// The host is recorded before blocking, so the test can see that a lookup has started while it is
// still held.
bool held_resolver(const std::string& host, u32* address) {
    std::unique_lock lock(held.mutex);
    held.hosts.push_back(host);
    held.changed.notify_all();
    // The predicate covers a release that came before the call, as in the failing test. Once
    // released stays true, later lookups in the same test pass straight through.
    held.changed.wait(lock, [] { return held.released; });
    if (!held.succeed) return false;
    *address = htonl(INADDR_LOOPBACK);
    return true;
}

class NodeLookups : public test::Node_Discovery_Fixture {
protected:
    void SetUp() override {
        Node_Discovery_Fixture::SetUp();
        // Reset under the lock in case a resolver thread from an earlier test still touches held.
        std::lock_guard lock(held.mutex);
        held.released = false;
        held.succeed = true;
        held.hosts.clear();
    }

    void TearDown() override {
        // Releasing first lets a lookup still blocked in held_resolver return before the base
        // fixture shuts discovery down.
        release();
        Node_Discovery_Fixture::TearDown();
        set_node_host_resolver(nullptr);
    }

    void release() {
        std::lock_guard lock(held.mutex);
        held.released = true;
        held.changed.notify_all();
    }

    size_t lookups() {
        std::lock_guard lock(held.mutex);
        return held.hosts.size();
    }

    // Waits on wall-clock time for at most node_test_wait. It returns false on time-out instead of
    // failing, so the caller chooses the assertion.
    bool wait_for_lookups(size_t count) {
        std::unique_lock lock(held.mutex);
        return held.changed.wait_for(lock, test::node_test_wait, [&] { return held.hosts.size() >= count; });
    }
};

TEST_F(NodeLookups, AHeldLookupHoldsNoFrameAndTheNextCycleDialsItsAnswer) {
    Test_Node target(true);
    set_node_host_resolver(held_resolver);
    const Cluster_Endpoint seed{"node-b.test", target.port()};
    ASSERT_TRUE(start_at(100.0, node_config({seed})));
    ServerNode* record = server_node_find_by_endpoint(seed);
    ASSERT_NE(record, nullptr);
    // From here the lookup is known to be blocked, so the frames below run while it is pending.
    ASSERT_TRUE(wait_for_lookups(1)) << "the lookup never reached the resolver";

    // The resolver is held: frames go on, and the cycle at 102 waits for it.
    serve_for(100.0, {&target}, std::chrono::milliseconds(50));
    serve_for(102.0, {&target}, std::chrono::milliseconds(50));
    EXPECT_EQ(record->lookup, NODE_LOOKUP::PENDING);
    EXPECT_EQ(record->peer, nullptr);
    EXPECT_TRUE(target.connections().empty());

    release();
    // The answer lands on a frame at 103, after the 102 cycle has already passed.
    ASSERT_TRUE(serve_until(103.0, {&target}, [&] { return record->lookup == NODE_LOOKUP::ANSWERED; }))
        << "the answer never came back";
    // Serving longer at 103 shows that an answer alone does not dial; only a reconnect cycle does.
    serve_for(103.0, {&target}, std::chrono::milliseconds(50));
    EXPECT_TRUE(target.connections().empty()) << "dialled before a reconnect cycle";

    ASSERT_TRUE(serve_until(104.0, {&target}, [&] {
        return target.connections().size() == 1 && target.connections()[0].established;
    })) << "the cycle after the answer did not dial it";
    EXPECT_NE(record->peer, nullptr);
    // The answer is dialled without asking the resolver again.
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(NodeLookups, AFailedLookupIsWarnedByTheNextCycleAndAskedAgain) {
    set_node_host_resolver(held_resolver);
    {
        std::lock_guard lock(held.mutex);
        // Set under the lock because the resolver thread reads it.
        held.succeed = false;
    }
    // Released before start, so every lookup in this test fails at once.
    release();
    const Cluster_Endpoint seed{"nowhere.test", 4000};
    ASSERT_TRUE(start_at(100.0, node_config({seed})));
    ServerNode* record = server_node_find_by_endpoint(seed);
    ASSERT_NE(record, nullptr);
    // Capture starts after start_at, so only lines logged while serving are counted.
    test::LogCapture capture;
    ASSERT_TRUE(serve_until(100.0, {}, [&] { return record->lookup == NODE_LOOKUP::ANSWERED; }));
    serve_for(102.0, {}, std::chrono::milliseconds(10));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Node discovery: could not resolve seed nowhere.test:4000."});
    // The cycle at 104 asks again, so a second host is recorded.
    ASSERT_TRUE(serve_until(104.0, {}, [&] { return lookups() == 2; }));
    ASSERT_TRUE(serve_until(104.0, {}, [&] { return record->lookup == NODE_LOOKUP::ANSWERED; }));
    serve_for(106.0, {}, std::chrono::milliseconds(10));
    // The cycle at 106 warns of the second failure; a seed that never resolved is never dialled.
    EXPECT_EQ(capture.count("could not resolve seed"), 2);
    EXPECT_EQ(capture.count("failed to connect"), 0);
}

TEST_F(NodeLookups, TheSystemResolverFindsLocalhost) {
    Test_Node target(true);
    const Cluster_Endpoint seed{"localhost", target.port()};
    ASSERT_TRUE(start_at(100.0, node_config({seed})));
    ServerNode* record = server_node_find_by_endpoint(seed);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(serve_until(100.0, {&target}, [&] { return record->lookup == NODE_LOOKUP::ANSWERED; }));
    // lookup_ok separates a successful answer from a failed one, since ANSWERED is set either way.
    ASSERT_TRUE(record->lookup_ok) << "localhost did not resolve to an IPv4 address";
    ASSERT_TRUE(serve_until(102.0, {&target}, [&] { return target.connections().size() == 1; }));
}

}  // namespace
}  // namespace tamrik
