// In-process node discovery on a clock the test sets: a node host on a free
// loopback port, raw test nodes served in turn with it, and the fixture that
// shuts discovery down and restores the clock after each test.
#pragma once

#include <gtest/gtest.h>

#include <enet/enet.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/timing.h"
#include "game/server_config.h"
#include "server/adapters/nodes/node_discovery.h"
#include "tests/server/server_blackbox_support.h"
#include "tests/support/test_node.h"

namespace tamrik::test {

inline f64 node_test_now = 0.0;
inline f64 node_test_clock() { return node_test_now; }

constexpr std::chrono::milliseconds node_test_wait{10000};

class Node_Discovery_Fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(enet_initialize(), 0); }

    void SetUp() override {
        node_test_now = 0.0;
        node_discovery_clock = node_test_clock;
    }

    void TearDown() override {
        server_nodes_shutdown();
        node_discovery_clock = seconds_since_init;
        reset_temporary_storage();
    }

    // A node "self" advertising 127.0.0.1 on a free port.
    Server_Config node_config(std::vector<Cluster_Endpoint> seeds = {}) {
        Server_Config config;
        config.node_id = "self";
        config.node_advertise = Cluster_Endpoint{"127.0.0.1", static_cast<u16>(std::stoi(free_udp_port()))};
        config.node_seeds = std::move(seeds);
        return config;
    }

    bool start_at(f64 at, const Server_Config& config) {
        node_test_now = at;
        return server_nodes_start(config);
    }

    u16 node_port() const { return node_discovery_state().self.endpoint.port; }

    // Serves the node host at the given time and the test nodes in turn
    // until done() holds (true) or the wall-clock time-out passes.
    bool serve_until(f64 at, std::initializer_list<Test_Node*> nodes, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = node_test_wait) {
        node_test_now = at;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            server_nodes_update();
            for (Test_Node* node : nodes) node->service(0);
            reset_temporary_storage();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // Serves for a while at the given time.
    void serve_for(f64 at, std::initializer_list<Test_Node*> nodes, std::chrono::milliseconds duration) {
        (void)serve_until(at, nodes, [] { return false; }, duration);
    }

    // Dials this server's node host from a raw node, serving both; the
    // connection's index, or -1.
    int dial_served(Test_Node& node, f64 at) {
        const int connection = node.dial(node_port());
        if (connection < 0) return -1;
        const bool established =
            serve_until(at, {&node}, [&] { return node.connection(connection).established; });
        return established ? connection : -1;
    }

    // Dials and introduces a raw node as `id`; the connection's index once
    // the server accepted the HELLO, or -1.
    int connect_and_hello(Test_Node& node, const std::string& id, u16 advertised_port, f64 at) {
        const int connection = dial_served(node, at);
        if (connection < 0) return -1;
        node.send_raw(connection, node_hello_bytes(1, id, "127.0.0.1", advertised_port));
        const bool joined = serve_until(at, {&node}, [&] {
            const ServerNode* record = server_node_find_by_id(id);
            return record != nullptr && record->connected && record->peer != nullptr &&
                   server_node_of_accepted_connection(record->peer) == record;
        });
        return joined ? connection : -1;
    }
};

}  // namespace tamrik::test
