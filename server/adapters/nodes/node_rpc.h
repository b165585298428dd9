// The dispatch of node RPCs: reads the call id of a NODE_RPC message and
// runs its handler. DEBUG_PING (one string argument) is the only call; any
// other id is ignored without a line.
//
// Hand-written until the RPC code generator covers the node calls: it will
// replace this module with its generated dispatch, keeping the name
// `dispatch_rpc_node` and this contract.
//
// Threads: main thread only, inside server_node_handle_rpc, which sets the
// context's network_node to `node` for the call.
#pragma once

#include "engine/protocol/packet.h"

namespace tamrik {

struct ServerNode;

// `reader` stands right after the NODE_PACKET_TYPE byte; `node` sent it (may
// be null). A message cut short is dropped with the malformed-node-packet
// warning.
void dispatch_rpc_node(Packet* reader, ServerNode* node);

}  // namespace tamrik
