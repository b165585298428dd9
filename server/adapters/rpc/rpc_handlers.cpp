// Request handlers still to be built (transactions and exchange items, the
// world reset, the elf spawn): each takes its arguments and does nothing.
#include "generated/rpc_dispatch.h"

#include <algorithm>

#include "server/adapters/network_intake.h"

namespace tamrik {

namespace {

constexpr s64 largest_fixed_rpc_argument_bytes() {
    s64 largest = 0;
    for (const s64 bytes : RPC_CLIENT_ARGUMENT_BYTES) largest = std::max(largest, bytes);
    return largest;
}
// Every other request fits in the largest one, so the transport's limit
// never refuses a request the protocol allows.
static_assert(SERVER_MAX_REQUEST_BYTES >= PACKET_TYPE_BYTES + RPC_ID_BYTES + largest_fixed_rpc_argument_bytes());
static_assert(SERVER_MAX_REQUEST_BYTES == PACKET_TYPE_BYTES + RPC_ID_BYTES +
                                              RPC_CLIENT_ARGUMENT_BYTES[static_cast<u16>(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT)] +
                                              PACKET_MAX_READ_COUNT * RPC_CONTRACT_TERM_WIRE_BYTES);

}  // namespace

void handle_rpc_debug_clear_world() {}
void handle_rpc_get_exchange_items(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_get_transactions(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_spawn_elf(world_tile /*cursor*/) {}

}  // namespace tamrik
