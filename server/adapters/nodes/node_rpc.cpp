/*
 * Reads the call id and then that call's arguments, checking the reader after each read, so a
 * message cut short stops before any handler runs.
 */
#include "server/adapters/nodes/node_rpc.h"

#include <string>

#include "game/protocol/client_protocol.h"
#include "server/adapters/nodes/node_discovery.h"

namespace tamrik {

void dispatch_rpc_node(Packet* reader, ServerNode* node) {
    RPC_NODE_ID id = RPC_NODE_ID::NONE;
    (void)packet_read(reader, &id);
    if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::NODE_RPC)) return;
    switch (id) {
        case RPC_NODE_ID::DEBUG_PING: {
            std::string message;
            (void)packet_read(reader, &message);
            if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::NODE_RPC)) return;
            handle_node_rpc_debug_ping(message);
            break;
        }
        default: break;
    }
}

}  // namespace tamrik
