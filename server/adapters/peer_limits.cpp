#include "server/adapters/peer_limits.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/context.h"
#include "engine/definitions.h"
#include "server/adapters/network_intake.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

struct PeerSlotLimits {
    bool tracked = false;
    u32 connect_id = 0;
    f64 connected_at = 0.0;
    PeerWarningBudget warnings;
};

struct PeerLimitsState {
    // Index = the peer's slot in the client host; sized on the first connect.
    std::vector<PeerSlotLimits> slots;
    f64 last_check = 0.0;
};

PeerLimitsState& state() {
    static PeerLimitsState the_state;
    return the_state;
}

// The slot of peer in host, or -1 when it is none of host's.
s64 slot_of(ENetHost* host, const ENetPeer* peer) {
    if (host == nullptr || peer == nullptr || peer < host->peers || peer >= host->peers + host->peerCount) return -1;
    return static_cast<s64>(peer - host->peers);
}

// The record of the slot's connection, or null.
PeerSlotLimits* slot_record(ENetHost* host, const ENetPeer* peer) {
    const s64 slot = slot_of(host, peer);
    auto& slots = state().slots;
    if (slot < 0 || slot >= static_cast<s64>(slots.size())) return nullptr;
    PeerSlotLimits& record = slots[static_cast<size_t>(slot)];
    return record.tracked ? &record : nullptr;
}

// The record of peer's current connection, or null.
PeerSlotLimits* record_of(ENetHost* host, const ENetPeer* peer) {
    PeerSlotLimits* record = slot_record(host, peer);
    return record != nullptr && record->connect_id == peer->connectID ? record : nullptr;
}

std::string_view peer_address_text(const ENetPeer* peer) {
    char address[PEER_ADDRESS_TEXT_BYTES] = {};
    if (enet_address_get_host_ip(&peer->address, address, sizeof(address)) != 0) address[0] = '\0';
    return temp_copy(std::string_view(address, strnlen(address, sizeof(address))));
}

void report_suppressed(const ENetPeer* peer, PeerSlotLimits& record) {
    if (record.warnings.suppressed == 0) return;
    log_warning(LOG_TOPIC_NETWORK, "Suppressed % warning lines about requests from %:%.", record.warnings.suppressed,
                peer_address_text(peer), peer->address.port);
    record.warnings.suppressed = 0;
}

}  // namespace

PeerWarningBudget peer_warning_budget_start(f64 now, f64 burst) {
    PeerWarningBudget budget;
    budget.tokens = burst;
    budget.refilled_at = now;
    return budget;
}

bool peer_warning_budget_take(PeerWarningBudget& budget, f64 now, f64 burst, f64 per_second) {
    if (now > budget.refilled_at) {
        budget.tokens = std::min(burst, budget.tokens + (now - budget.refilled_at) * per_second);
        budget.refilled_at = now;
    }
    if (budget.tokens >= 1.0) {
        budget.tokens -= 1.0;
        return true;
    }
    budget.suppressed += 1;
    return false;
}

bool peer_warning_budget_whole(const PeerWarningBudget& budget, f64 now, f64 burst, f64 per_second) {
    return budget.tokens + std::max(0.0, now - budget.refilled_at) * per_second >= burst;
}

void peer_limits_connected(ENetHost* host, ENetPeer* peer, f64 now) {
    const s64 slot = slot_of(host, peer);
    if (slot < 0) return;
    auto& slots = state().slots;
    if (slots.size() < host->peerCount) slots.resize(host->peerCount);
    PeerSlotLimits& record = slots[static_cast<size_t>(slot)];
    record.tracked = true;
    record.connect_id = peer->connectID;
    record.connected_at = now;
    record.warnings = peer_warning_budget_start(now);
}

void peer_limits_disconnected(ENetHost* host, ENetPeer* peer) {
    // The transport has reset the peer (its connectID is 0) by the time its
    // disconnect event is handled: the slot's record is that connection's.
    PeerSlotLimits* record = slot_record(host, peer);
    if (record == nullptr) return;
    report_suppressed(peer, *record);
    *record = PeerSlotLimits{};
}

bool peer_warning_allowed(ENetPeer* peer) {
    PeerSlotLimits* record = record_of(server_host, peer);
    if (record == nullptr) return true;
    return peer_warning_budget_take(record->warnings, server_state.server_time);
}

void peer_limits_update(ENetHost* host, f64 now) {
    PeerLimitsState& limits = state();
    if (host == nullptr || now - limits.last_check < PEER_LIMITS_CHECK_INTERVAL_SECONDS) return;
    limits.last_check = now;
    // One pass over the host's slots (32) per interval.
    for (size_t slot = 0; slot < limits.slots.size() && slot < host->peerCount; ++slot) {
        ENetPeer* peer = &host->peers[slot];
        PeerSlotLimits* record = record_of(host, peer);
        if (record == nullptr) continue;
        report_suppressed(peer, *record);
        const bool logged_in = peer->data != nullptr;
        if (logged_in || peer->state != ENET_PEER_STATE_CONNECTED) continue;
        if (now - record->connected_at < PEER_LOGIN_GRACE_SECONDS) continue;
        log_warning(LOG_TOPIC_NETWORK, "Disconnecting %:%: no login within % s of connecting.",
                    peer_address_text(peer), peer->address.port, PEER_LOGIN_GRACE_SECONDS);
        server_disconnect_peer_now(peer, PEER_LOGIN_TIMEOUT_DISCONNECT_DATA);
    }
}

s64 peer_limits_tracked_count(ENetHost* host) {
    s64 count = 0;
    for (size_t slot = 0; host != nullptr && slot < host->peerCount; ++slot) {
        if (record_of(host, &host->peers[slot]) != nullptr) count += 1;
    }
    return count;
}

}  // namespace tamrik
