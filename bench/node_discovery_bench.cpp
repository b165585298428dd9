// The per-frame cost of node discovery, beside the cost of serving an idle
// ENet host of the same size, measured in one run and printed as a ratio
// (the aim is at most 3x).
//
// The node table is full (256 records): 63 nodes connected over loopback from
// a second host of this process, each introduced by its HELLO, and 193 nodes
// learnt by membership at addresses nobody answers on, so the reconnect
// cycle keeps trying them (one takes the 64th peer, the rest find no peer).
// server_nodes_update runs on the real clock for a few seconds, heartbeat and
// reconnect cycles included; the far host is served between timed batches.
// Log lines go to a quiet logger. Figures only; nothing is asserted.

#include <enet/enet.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "engine/protocol/packet.h"
#include "game/protocol/client_protocol.h"
#include "server/adapters/nodes/node_discovery.h"
#include "server/adapters/nodes/node_packets.h"

namespace tamrik {
namespace {

constexpr s64 CONNECTED_NODES = static_cast<s64>(NODE_HOST_PEER_COUNT) - 1;
constexpr int CALLS_PER_BATCH = 100;
constexpr double MEASURE_SECONDS = 4.0;  // two reconnect cycles, four heartbeat cycles
constexpr double SETTLE_SECONDS = 10.0;  // longest wait for the 63 connections
constexpr u16 UNREACHABLE_PORT_BASE = 20000;

using Clock = std::chrono::steady_clock;

void quiet_logger(std::string_view, void*, const Log_Info&) {}

u16 free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) close(fd);
    return ok ? ntohs(address.sin_port) : 0;
}

void serve_far_host(ENetHost* far) {
    ENetEvent event;
    while (enet_host_service(far, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
}

struct Timing {
    double mean_us = 0;
    double worst_us = 0;
    long calls = 0;
};

template <class Call, class Between>
Timing time_calls(Call&& call, Between&& between) {
    Timing timing;
    double total = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(MEASURE_SECONDS);
    while (Clock::now() < end) {
        for (int i = 0; i < CALLS_PER_BATCH; ++i) {
            const auto start = Clock::now();
            call();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            total += us;
            timing.worst_us = std::max(timing.worst_us, us);
        }
        timing.calls += CALLS_PER_BATCH;
        between();
    }
    timing.mean_us = total / static_cast<double>(timing.calls);
    return timing;
}

int run() {
    context().logger = quiet_logger;
    if (enet_initialize() != 0) {
        std::printf("enet_initialize failed\n");
        return 1;
    }

    Server_Config config;
    config.node_id = "bench";
    config.node_advertise = Cluster_Endpoint{"127.0.0.1", free_udp_port()};
    if (!server_nodes_start(config)) {
        std::printf("could not start node discovery\n");
        return 1;
    }

    // The far side: 63 connections, each introducing one node.
    ENetHost* far = enet_host_create(nullptr, static_cast<size_t>(CONNECTED_NODES), NODE_HOST_CHANNEL_COUNT, 0, 0);
    ENetAddress node_address{};
    enet_address_set_host_ip(&node_address, "127.0.0.1");
    node_address.port = config.node_advertise.port;
    std::vector<ENetPeer*> far_peers;
    for (s64 i = 0; i < CONNECTED_NODES; ++i) far_peers.push_back(enet_host_connect(far, &node_address, 2, 0));
    std::vector<bool> introduced(far_peers.size(), false);
    const auto settle_end = Clock::now() + std::chrono::duration<double>(SETTLE_SECONDS);
    s64 connected = 0;
    while (Clock::now() < settle_end && connected < CONNECTED_NODES) {
        ENetEvent event;
        while (enet_host_service(far, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
            if (event.type != ENET_EVENT_TYPE_CONNECT) continue;
            const auto at = std::find(far_peers.begin(), far_peers.end(), event.peer) - far_peers.begin();
            Packet hello = node_packet_build_hello(
                NodeInfo{"far" + std::to_string(at), Cluster_Endpoint{"127.0.0.1", static_cast<u16>(30000 + at)}});
            ENetPacket* packet = enet_packet_create(hello.data, static_cast<size_t>(hello.count), ENET_PACKET_FLAG_RELIABLE);
            enet_peer_send(event.peer, 0, packet);
            introduced[static_cast<size_t>(at)] = true;
        }
        server_nodes_update();
        reset_temporary_storage();
        connected = 0;
        for (const ServerNode& node : server_node_table()) connected += node.connected ? 1 : 0;
    }

    // The rest of the table: learnt, never reached.
    for (s64 i = server_node_table().size(); i < NODE_TABLE_CAPACITY; ++i) {
        (void)server_node_get_or_add("unreached" + std::to_string(i),
                                     Cluster_Endpoint{"127.2.0.1", static_cast<u16>(UNREACHABLE_PORT_BASE + i)});
    }
    std::printf("node table: %zu records, %lld connected (of %lld dialled in)\n", server_node_table().size(),
                static_cast<long long>(connected), static_cast<long long>(CONNECTED_NODES));

    const Timing update = time_calls([] { server_nodes_update(); },
                                     [&] {
                                         serve_far_host(far);
                                         reset_temporary_storage();
                                     });

    ENetAddress idle_address{};
    idle_address.host = ENET_HOST_ANY;
    idle_address.port = free_udp_port();
    ENetHost* idle = enet_host_create(&idle_address, NODE_HOST_PEER_COUNT, NODE_HOST_CHANNEL_COUNT, 0, 0);
    const Timing service = time_calls(
        [idle] {
            ENetEvent event;
            (void)enet_host_service(idle, &event, 0);
        },
        [] {});

    std::printf("server_nodes_update, full table, %lld connected: %.3f us mean, %.1f us worst, %ld calls\n",
                static_cast<long long>(connected), update.mean_us, update.worst_us, update.calls);
    std::printf("enet_host_service(0) on an idle 64-peer host: %.3f us mean, %.1f us worst, %ld calls\n",
                service.mean_us, service.worst_us, service.calls);
    std::printf("ratio (update / idle service): %.2fx (aim: at most 3x)\n", update.mean_us / service.mean_us);

    enet_host_destroy(idle);
    server_nodes_shutdown();
    enet_host_destroy(far);
    return 0;
}

}  // namespace
}  // namespace tamrik

int main() { return tamrik::run(); }
