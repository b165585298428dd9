// Exchange order and fill messages. The exchange projection picks the
// recipients: one subscriber at a time for upserts, updates and fills (0:
// everyone), everyone for an order's removal.
#include "generated/wire_records.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

// A player without a session peer gets nothing.
void send_to_player_or_everyone(const Packet* packet, player_id player) {
    // The default player_id selects a broadcast; the return keeps it from also being looked up as
    // a single player.
    if (player == player_id{}) {
        packet_broadcast(packet);
        return;
    }
    // The send result is discarded, so a failed send goes unreported.
    ENetPeer* peer = server_player_session_peer(player);
    if (peer != nullptr) (void)server_send_packet(peer, packet, SERVER_SEND_CHANNEL);
}

// Derives the wire byte from the order's record type, so the shared templates work for both order
// classes.
u8 order_type_byte(const Order& order) { return static_cast<u8>(order_type_of(order.order_type)); }

// Orders put the tile before the block id.
void begin_order_message(Packet* packet, REPLICATION_TYPE operation, u8 order_type, world_tile tile,
                         block_id exchange) {
    // Layout: replication header, order type byte, tile, exchange block id value. A reader must
    // follow this order.
    packet_begin_replication(packet, operation, OBJECT_TYPE::ORDER);
    packet_write(packet, order_type);
    packet_write(packet, tile);
    packet_write(packet, exchange.value);
}

// Shared by the AskOrder and BidOrder overloads; the full order record follows the header.
template <typename OrderClass>
void send_order_update(const OrderClass& order, world_tile tile, block_id exchange, player_id player) {
    Packet packet{};
    begin_order_message(&packet, REPLICATION_TYPE::UPDATE, order_type_byte(order), tile, exchange);
    packet_write(&packet, order);
    send_to_player_or_everyone(&packet, player);
}

// Only the id follows the header. There is no player parameter, so every peer receives the removal
// even when the upsert went to one subscriber.
template <typename OrderClass>
void send_order_destroy(const OrderClass& order, world_tile tile, block_id exchange) {
    Packet packet{};
    begin_order_message(&packet, REPLICATION_TYPE::DESTROY, order_type_byte(order), tile, exchange);
    packet_write(&packet, order.id.value);
    packet_broadcast(&packet);
}

}  // namespace

void send_replication_init_ask_order(world_tile tile, block_id exchange, const AskOrder& order, player_id player) {
    Packet packet{};
    // The type byte is a fixed constant here, not read from the order record.
    begin_order_message(&packet, REPLICATION_TYPE::UPSERT, static_cast<u8>(ORDER_TYPE::ASKORDER), tile, exchange);
    packet_write(&packet, order);
    send_to_player_or_everyone(&packet, player);
}

void send_replication_init_bid_order(world_tile tile, block_id exchange, const BidOrder& order, player_id player) {
    Packet packet{};
    begin_order_message(&packet, REPLICATION_TYPE::UPSERT, static_cast<u8>(ORDER_TYPE::BIDORDER), tile, exchange);
    packet_write(&packet, order);
    send_to_player_or_everyone(&packet, player);
}

void send_replication_update_order(const AskOrder& order, world_tile tile, block_id exchange, player_id player) {
    // Overload resolution on the static type picks ask or bid; both forward to the same template.
    send_order_update(order, tile, exchange, player);
}

void send_replication_update_order(const BidOrder& order, world_tile tile, block_id exchange, player_id player) {
    send_order_update(order, tile, exchange, player);
}

void send_replication_destroy_order(const AskOrder& order, world_tile tile, block_id exchange) {
    send_order_destroy(order, tile, exchange);
}

void send_replication_destroy_order(const BidOrder& order, world_tile tile, block_id exchange) {
    send_order_destroy(order, tile, exchange);
}

// The fill puts the block id before the tile.
void send_replication_init_transaction(world_tile tile, block_id exchange, const Transaction& transaction,
                                       player_id player) {
    Packet packet{};
    // Carries no order type byte, unlike the order messages.
    packet_begin_replication(&packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TRANSACTION);
    packet_write(&packet, exchange.value);
    packet_write(&packet, tile);
    packet_write(&packet, transaction);
    send_to_player_or_everyone(&packet, player);
}

}  // namespace tamrik
