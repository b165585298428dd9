// The recipients of a chunk: every player with a subscription to exactly that
// chunk, in the subscription list's order. The world-object senders find a
// chunk's recipients only through here, so the way they are found changes in
// one place.
//
// Threads: main thread only (the subscription list belongs to network
// intake). `f` must not add or remove subscriptions.
#pragma once

#include "engine/math.h"
#include "engine/types.h"
#include "server/adapters/network_intake.h"

namespace tamrik {

// Calls f(player_id) once for each subscriber of the chunk.
template <typename F>
void for_each_chunk_subscriber(chunk_key chunk, F&& f) {
    for (const ChunkSubscription& subscription : chunk_subscriptions()) {
        if (subscription.chunk.x != chunk.x || subscription.chunk.y != chunk.y) continue;
        f(subscription.player_id);
    }
}

// Sends the packet to each subscriber of the chunk that is logged in with a
// session peer; the number reached.
inline s64 send_to_chunk_subscribers(const Packet* packet, chunk_key chunk) {
    s64 sent = 0;
    for_each_chunk_subscriber(chunk, [&](player_id player) {
        if (packet_send_to_player_id(packet, player)) sent += 1;
    });
    return sent;
}

}  // namespace tamrik
