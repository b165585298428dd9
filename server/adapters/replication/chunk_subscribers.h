// The recipients of a chunk: every player with a subscription to exactly that
// chunk, in the subscription list's order. The world-object senders find a
// chunk's recipients only through here, so the way they are found changes in
// one place (the chunk-subscriber index of network intake).
//
// Threads: main thread only (the subscription list belongs to network
// intake). `f` must not add or remove subscriptions.
#pragma once

#include "engine/math.h"
#include "engine/types.h"
#include "server/adapters/network_intake.h"

namespace tamrik {

// for_each_chunk_subscriber(chunk, f) comes from network_intake.h: it walks
// only the chunk's own entries of the subscriber index.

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
