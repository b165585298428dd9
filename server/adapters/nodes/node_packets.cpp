/*
 * Encodes and decodes the pieces of node messages with the packet layer's typed writers and
 * readers. Each reader must take its fields in exactly the order its writer appended them. An info
 * is an id followed by an endpoint, and a member list is a count followed by infos. A HELLO puts
 * the type and the version in front of the sender's info.
 */
#include "server/adapters/nodes/node_packets.h"

#include "game/protocol/client_protocol.h"

namespace tamrik {

void node_packet_write_endpoint(Packet* packet, const Cluster_Endpoint& endpoint) {
    packet_write(packet, endpoint.host);
    packet_write(packet, endpoint.port);
}

bool node_packet_read_endpoint(Packet* packet, Cluster_Endpoint* endpoint) {
    // The port starts at 0 so the record keeps no earlier value in case the port read stores
    // nothing.
    endpoint->port = 0;
    const bool host_read = packet_read(packet, &endpoint->host);
    // The port is read even when the host read fails; the result is true only when both reads
    // succeed.
    const bool port_read = packet_read(packet, &endpoint->port);
    return host_read && port_read;
}

void node_packet_write_info(Packet* packet, const NodeInfo& info) {
    packet_write(packet, info.id);
    node_packet_write_endpoint(packet, info.endpoint);
}

bool node_packet_read_info(Packet* packet, NodeInfo* info) {
    const bool id_read = packet_read(packet, &info->id);
    const bool endpoint_read = node_packet_read_endpoint(packet, &info->endpoint);
    return id_read && endpoint_read;
}

void node_packet_write_members(Packet* packet, const std::vector<NodeInfo>& members) {
    packet_write(packet, static_cast<s64>(members.size()));
    for (const NodeInfo& member : members) node_packet_write_info(packet, member);
}

bool node_packet_read_members(Packet* packet, std::vector<NodeInfo>* members) {
    members->clear();
    s64 count = 0;
    if (!packet_read(packet, &count)) return false;
    if (count < 0 || count > PACKET_MAX_READ_COUNT) return packet_set_read_error(packet);
    // Checks that the payload could hold the count before sizing the list. For example, a count of
    // 100 needs at least 100 × 18 = 1800 unread bytes, so a large count in a short payload never
    // allocates.
    if (!packet_can_read(packet, count * NODE_INFO_MIN_WIRE_BYTES)) return packet_set_read_error(packet);
    // If a read fails partway, the list keeps all `count` entries, and those after the failed one
    // stay default.
    members->resize(static_cast<size_t>(count));
    for (NodeInfo& member : *members) {
        if (!node_packet_read_info(packet, &member)) return false;
    }
    return true;
}

Packet node_packet_build_hello(const NodeInfo& self) {
    Packet packet{};
    packet_write(&packet, NODE_PACKET_TYPE::HELLO);
    packet_write(&packet, NODE_PROTOCOL_VERSION);
    node_packet_write_info(&packet, self);
    return packet;
}

}  // namespace tamrik
