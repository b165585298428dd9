// What the runtime asks of the request handlers that act at once
// (query_handlers.cpp) besides the requests themselves.
//
// New chunks by subscription: the subscriptions of one frame make at most
// NEW_CHUNKS_PER_FRAME_BY_SUBSCRIPTION new chunk records. A record and its
// generation work cost about a tenth of a millisecond each (mostly fresh
// memory), so a client that asks for a hundred new chunks at once would hold
// the frame for everyone; a subscription past the budget is registered at
// once and its chunk waits, in arrival order, for the command phase of a
// later frame. A waiting subscription that ends meanwhile (an unsubscribe, a
// logout) makes nothing; the account's limits on new chunks are met when the
// chunk is made, and a subscription refused then is ended with the refusal's
// line.
//
// Threads: main thread only (the command phase). The waiting subscriptions
// belong to the world (cleared with it).
#pragma once

#include "engine/types.h"

namespace tamrik {

inline constexpr s64 NEW_CHUNKS_PER_FRAME_BY_SUBSCRIPTION = 16;

// Command phase, before the frame's requests: makes the chunks of waiting
// subscriptions while the frame's budget lasts.
void start_waiting_chunk_subscriptions();
// Subscriptions whose chunk waits for a later frame.
s64 waiting_chunk_subscription_count();

}  // namespace tamrik
