// The request handlers that act at once: the timetable and economy queries,
// chunk and exchange subscriptions, the saved camera, and the debug clock.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/definitions.h"
#include "engine/lifetime.h"
#include "engine/logging.h"
#include "game/economy/economy.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/player.h"
#include "game/world/chunk.h"
#include "game/world_clock.h"
#include "generated/rpc_dispatch.h"
#include "generated/rpc_events.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/login.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/adapters/player_sessions.h"
#include "server/adapters/rpc/query_handlers.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/world_clock_sync.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

const Client_Context& sender() { return server_thread_context().network_client; }

// Chunk subscriptions: a key this far out (either axis) is refused.
constexpr s64 CHUNK_SUBSCRIPTION_KEY_LIMIT = s64{1} << 28;
// Chunks one player may watch at once.
constexpr s64 CHUNK_SUBSCRIPTIONS_PER_PLAYER = 256;
// Places of the chunk table kept for the home chunks of logins: a
// subscription creates a chunk only below the limit less these.
constexpr s64 CHUNK_TABLE_PLACES_KEPT_FOR_HOMES = 512;
// Chunks one account may create through subscriptions while the world is
// loaded (chunks are never unloaded in a run).
constexpr s64 CHUNKS_CREATED_PER_ACCOUNT = 256;
// Game seconds of one day, and the fastest clock rate a debug request sets.
constexpr f64 DEBUG_CLOCK_DAY_SECONDS = 86400.0;
constexpr f64 DEBUG_CLOCK_MAX_RATE = 10.0;

std::unordered_map<player_id, s64>& chunks_created_by_subscription() {
    static std::unordered_map<player_id, s64> counts;
    return counts;
}

void clear_chunks_created_by_subscription() { chunks_created_by_subscription().clear(); }
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 1, clear_chunks_created_by_subscription);

// Null when a subscription of the player may make a new chunk, else the
// reason it may not.
const char* new_chunk_refusal(player_id id) {
    if (server_tilemap_chunk_count() >= world_tilemap().chunk_limit - CHUNK_TABLE_PLACES_KEPT_FOR_HOMES) {
        return "chunk table reserved for home chunks";
    }
    if (chunks_created_by_subscription()[id] >= CHUNKS_CREATED_PER_ACCOUNT) return "too many chunks created";
    return nullptr;
}

// Null when the subscription may go ahead, else the reason it may not.
const char* chunk_subscription_refusal(player_id id, chunk_key chunk) {
    if (is_chunk_subscribed(id, chunk)) return nullptr;
    // Compared on each side: the magnitude of the s64 minimum is no s64.
    const auto out_of_range = [](s64 value) {
        return value <= -CHUNK_SUBSCRIPTION_KEY_LIMIT || value >= CHUNK_SUBSCRIPTION_KEY_LIMIT;
    };
    if (out_of_range(chunk.x) || out_of_range(chunk.y)) {
        return "key out of range";
    }
    if (player_chunk_subscription_count(id) >= CHUNK_SUBSCRIPTIONS_PER_PLAYER) return "too many subscriptions";
    if (get_chunk(chunk) != nullptr) return nullptr;
    return new_chunk_refusal(id);
}

void log_refused_subscription(ENetPeer* peer, player_id id, chunk_key chunk, const char* reason) {
    if (peer_warning_allowed(peer)) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected chunk subscription % from player %: %.", chunk, id, reason);
    }
}

// The new chunks the subscriptions of one frame make, and the subscriptions
// whose chunk waits for a later frame, in arrival order.
struct WaitingSubscription {
    player_id player{};
    chunk_key chunk{};
};

struct NewChunkBudget {
    u64 frame = 0;
    s64 made = 0;
    std::deque<WaitingSubscription> waiting;
};

NewChunkBudget& new_chunk_budget() {
    static NewChunkBudget budget;
    return budget;
}

void clear_waiting_chunk_subscriptions() { new_chunk_budget() = NewChunkBudget{}; }
LIFETIME_RESET(Lifetime::WORLD, LIFETIME_ORDER_TABLES + 1, clear_waiting_chunk_subscriptions);

bool new_chunk_left_this_frame() {
    NewChunkBudget& budget = new_chunk_budget();
    if (budget.frame != server_state.frame_counter) {
        budget.frame = server_state.frame_counter;
        budget.made = 0;
    }
    return budget.made < NEW_CHUNKS_PER_FRAME_BY_SUBSCRIPTION;
}

// The chunk of a registered subscription: made when it does not exist
// (counted against the account and the frame), its generation asked for,
// the player its waiter. A chunk that cannot be made (the table is full)
// ends the subscription, so a subscription always has its chunk or waits
// for it.
void serve_chunk_subscription(player_id id, chunk_key chunk) {
    const bool creates = get_chunk(chunk) == nullptr;
    const Chunk* made = ensure_server_chunk_generation(chunk, id, true);
    if (made == nullptr) {
        remove_chunk_subscription(id, chunk);
        return;
    }
    if (creates) {
        chunks_created_by_subscription()[id] += 1;
        new_chunk_budget().made += 1;
    }
}

}  // namespace

// ---- queries ----

void handle_rpc_get_player_timetable() {
    const Client_Context& client = sender();
    if (client.player == nullptr) return;
    send_rpc_player_timetable_snapshot(client.peer, player_timetable_snapshot(client.player, current_game_seconds()));
}

void handle_rpc_get_economy_snapshot() {
    const Client_Context& client = sender();
    send_rpc_economy_snapshot(client.peer, economy_build_snapshot(client.id, current_game_seconds()));
}

// ---- exchange subscriptions ----

void handle_rpc_subscribe_to_exchange(world_tile exchange_tile, block_id exchange) {
    const Player* player = sender().player;
    const Exchange* found = get_exchange_in_ready_chunk(exchange_tile, exchange);
    if (player == nullptr || found == nullptr) return;
    log_info(LOG_TOPIC_NETWORK, "Player % subscribed to the exchange at %", log_escape_text(player->username),
             found->pos);
    (void)server_subscribe_to_exchange(exchange, player->id);
}

void handle_rpc_desubscribe_from_exchange(world_tile exchange_tile, block_id exchange) {
    const Player* player = sender().player;
    const Exchange* found = get_exchange_in_ready_chunk(exchange_tile, exchange);
    if (player == nullptr || found == nullptr) return;
    log_info(LOG_TOPIC_NETWORK, "Player % desubscribed from the exchange at %", log_escape_text(player->username),
             found->pos);
    (void)server_unsubscribe_from_exchange(exchange, player->id);
}

// ---- chunk subscriptions ----

void handle_rpc_subscribe_chunk(chunk_key chunk) {
    const player_id id = sender().id;
    if (const char* reason = chunk_subscription_refusal(id, chunk)) {
        log_refused_subscription(sender().peer, id, chunk, reason);
        return;
    }
    const bool creates = get_chunk(chunk) == nullptr;
    // Subscribed already to a chunk not made yet: it waits its turn.
    if (creates && is_chunk_subscribed(id, chunk)) return;
    add_chunk_subscription(id, chunk);
    NewChunkBudget& budget = new_chunk_budget();
    if (creates && (!budget.waiting.empty() || !new_chunk_left_this_frame())) {
        budget.waiting.push_back(WaitingSubscription{id, chunk});
        return;
    }
    serve_chunk_subscription(id, chunk);
}

void start_waiting_chunk_subscriptions() {
    NewChunkBudget& budget = new_chunk_budget();
    while (!budget.waiting.empty()) {
        const WaitingSubscription next = budget.waiting.front();
        // Ended meanwhile (an unsubscribe, a logout): nothing to make.
        if (!is_chunk_subscribed(next.player, next.chunk)) {
            budget.waiting.pop_front();
            continue;
        }
        if (get_chunk(next.chunk) == nullptr) {
            if (!new_chunk_left_this_frame()) return;
            // The limits are met as the chunk is made: an account's earlier
            // subscriptions of the queue may have used them up.
            if (const char* reason = new_chunk_refusal(next.player)) {
                budget.waiting.pop_front();
                remove_chunk_subscription(next.player, next.chunk);
                log_refused_subscription(server_player_session_peer(next.player), next.player, next.chunk, reason);
                continue;
            }
        }
        budget.waiting.pop_front();
        serve_chunk_subscription(next.player, next.chunk);
    }
}

s64 waiting_chunk_subscription_count() { return static_cast<s64>(new_chunk_budget().waiting.size()); }

void handle_rpc_unsubscribe_chunk(chunk_key chunk) { remove_chunk_subscription(sender().id, chunk); }

// ---- camera ----

// A position that is not finite would come back in every later login reply
// and could not be stored as a number.
void handle_rpc_save_camera_position(vec2 position) {
    const Client_Context& client = sender();
    if (!std::isfinite(position.x) || !std::isfinite(position.y)) {
        if (peer_warning_allowed(client.peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Refused camera position % from player %: not finite.", position, client.id);
        }
        return;
    }
    (void)save_player_camera_position(client.id, position);
}

// ---- debug clock ----

void handle_rpc_debug_set_world_clock(f64 time_of_day, f64 rate) {
    const Client_Context& client = sender();
    if (!debug_requests_enabled()) {
        if (peer_warning_allowed(client.peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Refused debug request % from player % (debug requests %).",
                        "DEBUG_SET_WORLD_CLOCK", client.id, "disabled");
        }
        return;
    }
    // Written so that NaN fails both tests.
    if (!(time_of_day >= 0.0 && time_of_day <= DEBUG_CLOCK_DAY_SECONDS)) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected debug world-clock phase % from player %.", time_of_day, client.id);
        return;
    }
    if (!(rate >= 0.0 && rate <= DEBUG_CLOCK_MAX_RATE)) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected debug world-clock rate % from player %.", rate, client.id);
        return;
    }
    world_clock_set_day_phase(&server_state.world_clock.elapsed_game_seconds,
                              std::fmod(time_of_day, DEBUG_CLOCK_DAY_SECONDS));
    server_state.world_clock.rate = rate;
    (void)persist_world_clock();
    broadcast_world_clock_snapshot();
}

}  // namespace tamrik
