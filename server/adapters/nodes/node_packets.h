// The pieces of the server-to-server messages: endpoints, node infos, member
// lists, and the HELLO that opens every node connection.
//
// Wire forms (little-endian, no padding, after the NODE_PACKET_TYPE byte):
// a string is an s64 byte count and the bytes; an endpoint is its host
// string and a u16 port; a NodeInfo is its id string and its endpoint; a
// member list is an s64 count (0 to 4096) and that many NodeInfos. A HELLO
// is the protocol version (u16), the sender's id and the endpoint where it
// can be reached.
//
// The writers append to a Packet being built (temporary storage of the
// calling thread, valid until its reset). The readers read from a Packet
// over a received payload, copy every string into the destination (which
// owns it) and return false when any part fails, leaving the reader failed.
//
// Threads: any; a Packet and the records here are never shared.
#pragma once

#include <string>
#include <vector>

#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/server_config.h"

namespace tamrik {

// The only version of the server-to-server protocol.
constexpr u16 NODE_PROTOCOL_VERSION = 1;

// What a node tells about itself or about another node.
struct NodeInfo {
    std::string id;
    Cluster_Endpoint endpoint;
};

// The fewest bytes one NodeInfo takes on the wire: two empty strings and a port.
constexpr s64 NODE_INFO_MIN_WIRE_BYTES = 8 + 8 + 2;

void node_packet_write_endpoint(Packet* packet, const Cluster_Endpoint& endpoint);
bool node_packet_read_endpoint(Packet* packet, Cluster_Endpoint* endpoint);
void node_packet_write_info(Packet* packet, const NodeInfo& info);
bool node_packet_read_info(Packet* packet, NodeInfo* info);
void node_packet_write_members(Packet* packet, const std::vector<NodeInfo>& members);
// Refuses (failing the reader) a count below 0, above 4096, or larger than
// the remaining bytes can hold, before it sizes the list.
bool node_packet_read_members(Packet* packet, std::vector<NodeInfo>* members);

// The whole HELLO message of `self`, type byte included.
Packet node_packet_build_hello(const NodeInfo& self);

}  // namespace tamrik
