// Stockpile and craft-order messages. Stockpiles are known to everyone; a
// craft order travels with its workshop, to the subscribers of the
// workshop's chunk.
#include "game/stockpile/stockpiles.h"
#include "game/world/chunk.h"
#include "generated/wire_records.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/replication/replication_senders.h"

namespace tamrik {

namespace {

// Shared by the craft-order upsert and update, which differ only in the operation byte: workshop
// id, tile, then the whole order record, sent to the subscribers of the chunk that holds the tile.
// The send result is dropped, so a chunk without subscribers sends nothing and reports nothing.
void send_craftorder_record(REPLICATION_TYPE operation, block_id workshop, world_tile tile, const CraftOrder& order) {
    Packet packet{};
    packet_begin_replication(&packet, operation, OBJECT_TYPE::CRAFTORDER);
    packet_write(&packet, workshop.value);
    packet_write(&packet, tile);
    packet_write(&packet, order);
    (void)packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(tile, 0));
}

}  // namespace

// The writes fix the wire order of the body; moving one changes what every receiver reads, and the
// upsert and update share it.
void write_stockpile_replication_body(Packet* packet, const Stockpile& stockpile) {
    packet_write(packet, stockpile.id.value);
    packet_write(packet, stockpile.owner_id.value);
    packet_write(packet, stockpile.start.x);
    packet_write(packet, stockpile.start.y);
    packet_write(packet, stockpile.end.x);
    packet_write(packet, stockpile.end.y);
    packet_write(packet, stockpile.current);
    packet_write(packet, stockpile.capacity);
}

// The answer is true whatever server_send_packet returns, so it never signals a failed send.
bool send_replication_init_stockpile(const Stockpile& stockpile, ENetPeer* peer) {
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::STOCKPILE);
    write_stockpile_replication_body(&packet, stockpile);
    if (peer != nullptr) {
        (void)server_send_packet(peer, &packet, SERVER_SEND_CHANNEL);
    } else {
        // A null peer turns the initial snapshot into a broadcast to every logged-in player.
        packet_broadcast(&packet);
    }
    return true;
}

void send_replication_update_stockpile(const Stockpile& stockpile) {
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::STOCKPILE);
    write_stockpile_replication_body(&packet, stockpile);
    packet_broadcast(&packet);
}

// The pointer form adds only the null check; a null stockpile sends nothing.
void send_replication_update_stockpile(const Stockpile* stockpile) {
    if (stockpile != nullptr) send_replication_update_stockpile(*stockpile);
}

void send_init_stockpiles(ENetPeer* peer) {
    // The peer is captured by value, so a null peer makes each stockpile its own broadcast; a
    // local copy of each record is what gets sent.
    for_each_stockpile([peer](const Stockpile& stockpile) {
        const Stockpile copy = stockpile;
        (void)send_replication_init_stockpile(copy, peer);
    });
}

void send_replication_init_craftorder(block_id workshop, world_tile tile, const CraftOrder& order) {
    send_craftorder_record(REPLICATION_TYPE::UPSERT, workshop, tile, order);
}

void send_replication_update_craftorder(block_id workshop, world_tile tile, const CraftOrder& order) {
    send_craftorder_record(REPLICATION_TYPE::UPDATE, workshop, tile, order);
}

// The destroy keeps the workshop-and-tile prefix but carries only the order id, so the order
// record need not exist any more; it takes the same chunk route.
void send_replication_destroy_craftorder(block_id workshop, world_tile tile, craftorder_id id) {
    Packet packet{};
    packet_begin_replication(&packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::CRAFTORDER);
    packet_write(&packet, workshop.value);
    packet_write(&packet, tile);
    packet_write(&packet, id.value);
    (void)packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(tile, 0));
}

}  // namespace tamrik
