// Request handlers whose subsystems are not wired yet: each takes its
// arguments and does nothing, as the intake did before the dispatch existed.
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

void handle_rpc_accept_player_contract(player_contract_id /*contract*/) {}
void handle_rpc_ask_order(world_tile /*exchange_tile*/, block_id /*exchange*/, u8 /*item*/, s64 /*price*/, s64 /*volume*/) {}
void handle_rpc_bid_order(world_tile /*exchange_tile*/, block_id /*exchange*/, u8 /*item*/, s64 /*price*/, s64 /*volume*/) {}
void handle_rpc_break_player_contract(player_contract_id /*contract*/) {}
void handle_rpc_cancel_order(world_tile /*exchange_tile*/, block_id /*exchange*/, u8 /*order_type*/, u64 /*order*/) {}
void handle_rpc_craft_order(block_id /*workshop*/, world_tile /*workshop_tile*/, u8 /*order_type*/, Type /*item*/, s32 /*amount*/) {}
void handle_rpc_debug_clear_world() {}
void handle_rpc_debug_set_world_clock(f64 /*time_of_day*/, f64 /*rate*/) {}
void handle_rpc_desubscribe_from_exchange(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_exchange_deposit(world_tile /*exchange_tile*/, block_id /*exchange*/, u8 /*item*/, s64 /*amount*/) {}
void handle_rpc_exchange_withdraw(world_tile /*exchange_tile*/, block_id /*exchange*/, u8 /*item*/, s64 /*amount*/) {}
void handle_rpc_gather(world_tile /*start*/, world_tile /*end*/) {}
void handle_rpc_get_ask_orders(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_get_bid_orders(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_get_economy_snapshot() {}
void handle_rpc_get_exchange_items(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_get_player_timetable() {}
void handle_rpc_get_transactions(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_propose_player_contract(player_id /*liege*/, player_id /*vassal*/, const RpcContractTerms& /*terms*/, player_contract_id /*supersedes*/) {}
void handle_rpc_reap_wheats(world_tile /*start*/, world_tile /*end*/) {}
void handle_rpc_reject_player_contract(player_contract_id /*contract*/) {}
void handle_rpc_remove_craft_order(block_id /*workshop*/, world_tile /*workshop_tile*/, craftorder_id /*craft_order*/) {}
void handle_rpc_save_camera_position(vec2 /*position*/) {}
void handle_rpc_select_hunt_target(entity_id /*target*/) {}
void handle_rpc_select_ore(world_tile /*tile*/, block_id /*ore*/) {}
void handle_rpc_select_tree(world_tile /*tile*/, block_id /*tree*/) {}
void handle_rpc_set_player_timetable(const PlayerTimetable& /*timetable*/) {}
void handle_rpc_spawn_bed(world_tile /*tile*/) {}
void handle_rpc_spawn_elf(world_tile /*cursor*/) {}
void handle_rpc_spawn_entity(u8 /*entity_type*/, world_tile /*tile*/) {}
void handle_rpc_spawn_exchange(world_tile /*tile*/) {}
void handle_rpc_spawn_stockpile(world_tile /*start*/, world_tile /*end*/) {}
void handle_rpc_spawn_wall(world_tile /*tile*/) {}
void handle_rpc_spawn_wheats(world_tile /*start*/, world_tile /*end*/) {}
void handle_rpc_spawn_workshop(world_tile /*tile*/, u8 /*workshop_type*/) {}
void handle_rpc_subscribe_chunk(chunk_key /*chunk*/) {}
void handle_rpc_subscribe_to_exchange(world_tile /*exchange_tile*/, block_id /*exchange*/) {}
void handle_rpc_unsubscribe_chunk(chunk_key /*chunk*/) {}

}  // namespace tamrik
