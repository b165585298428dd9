#include "server/adapters/peer_limits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/assert.h"
#include "engine/context.h"
#include "engine/definitions.h"
#include "server/adapters/network_intake.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

constexpr s32 NONE = -1;

// The address index: open addressing with linear probing over at least
// twice as many buckets as records, so a probe stays short.
constexpr u32 ADDRESS_INDEX_BITS = 11;
constexpr s64 ADDRESS_INDEX_BUCKETS = s64{1} << ADDRESS_INDEX_BITS;
static_assert(ADDRESS_INDEX_BUCKETS >= 2 * PEER_ADDRESS_TABLE_CAPACITY);
constexpr u64 ADDRESS_HASH_MULTIPLIER = 0x9E3779B97F4A7C15ull;

// The lists below are threaded by index through the records of a vector:
// each record keeps its links in one member, the list's owner its ends, so
// a push at the back and an unlink anywhere cost the same at any length.
struct ListLinks {
    s32 prev = NONE;
    s32 next = NONE;
};

struct ListEnds {
    s32 first = NONE;
    s32 last = NONE;
};

template <typename Record>
void list_push_back(std::vector<Record>& records, ListLinks Record::*links, ListEnds& ends, s32 index) {
    ListLinks& linked = records[static_cast<size_t>(index)].*links;
    linked.prev = ends.last;
    linked.next = NONE;
    if (ends.last != NONE) {
        (records[static_cast<size_t>(ends.last)].*links).next = index;
    } else {
        ends.first = index;
    }
    ends.last = index;
}

template <typename Record>
void list_unlink(std::vector<Record>& records, ListLinks Record::*links, ListEnds& ends, s32 index) {
    ListLinks& linked = records[static_cast<size_t>(index)].*links;
    if (linked.prev != NONE) {
        (records[static_cast<size_t>(linked.prev)].*links).next = linked.next;
    } else {
        ends.first = linked.next;
    }
    if (linked.next != NONE) {
        (records[static_cast<size_t>(linked.next)].*links).prev = linked.prev;
    } else {
        ends.last = linked.prev;
    }
    linked = ListLinks{};
}

enum class PeerLogin : u8 { NOT_LOGGED_IN, QUEUED, LOGGED_IN };

struct PeerSlotLimits {
    bool tracked = false;
    u32 connect_id = 0;
    f64 connected_at = 0.0;
    PeerWarningBudget warnings;
    s32 address = NONE;  // the record of its source address
    bool quiet = false;  // came past its address's connection budget
    PeerLogin login = PeerLogin::NOT_LOGGED_IN;
    // Its login waits for the database: out of reach of the grace and of a
    // newcomer, wherever it stands in the queue.
    bool login_waits = false;
    s64 refused_logins = 0;
    // The queue of connections that have not logged in (NOT_LOGGED_IN and
    // QUEUED), by the time they connected; a queued login is passed over.
    ListLinks queue;
    // Its address's connections that have not logged in (NOT_LOGGED_IN and
    // QUEUED).
    ListLinks same_address;
    s32 queued_place = NONE;  // in queued_logins while QUEUED
};

struct AddressRecord {
    u32 host = 0;  // as the transport holds it
    s64 connections = 0;
    s64 not_logged_in = 0;
    ListEnds not_logged_in_list;
    f64 tokens = PEER_ADDRESS_CONNECT_BURST;
    f64 refilled_at = 0.0;
    // Connections of the summary window `window`, whether one of them was
    // quiet, and the warning lines held back for quiet ones.
    u64 window = 0;
    s64 window_connections = 0;
    bool window_quiet = false;
    s64 window_warnings = 0;
    s32 summary_place = NONE;  // in summaries while the window has something to sum up
    // Records without connections, longest idle first: the first reused.
    ListLinks idle;
};

// A slot seen holding a handshake the client has not finished.
struct HandshakeSeen {
    u32 connect_id = 0;
    f64 since = -1.0;  // negative: none seen
};

struct PeerLimitsState {
    ENetHost* host = nullptr;
    std::vector<PeerSlotLimits> slots;  // index = the peer's slot in host
    std::vector<HandshakeSeen> handshakes;  // index = the peer's slot in host
    s64 connections = 0;
    ListEnds queue;                  // slots, oldest first
    std::vector<s32> queued_logins;  // slots
    std::vector<AddressRecord> addresses;
    std::vector<s32> free_addresses;
    std::vector<s32> address_index;  // bucket -> record, NONE when empty
    ListEnds idle;  // address records, longest idle first
    std::vector<s32> summaries;  // records whose window has something to sum up
    u64 window = 0;
    f64 window_start = 0.0;
    f64 last_check = 0.0;
};

PeerLimitsState& state() {
    static PeerLimitsState the_state;
    return the_state;
}

bool token_take(f64& tokens, f64& refilled_at, f64 now, f64 burst, f64 per_second) {
    if (now > refilled_at) {
        tokens = std::min(burst, tokens + (now - refilled_at) * per_second);
        refilled_at = now;
    }
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

// The slot of peer in host, or -1 when it is none of host's.
s64 slot_of(ENetHost* host, const ENetPeer* peer) {
    if (host == nullptr || peer == nullptr || peer < host->peers || peer >= host->peers + host->peerCount) return -1;
    return static_cast<s64>(peer - host->peers);
}

// The record of the slot's connection, or null.
PeerSlotLimits* slot_record(ENetHost* host, const ENetPeer* peer) {
    PeerLimitsState& limits = state();
    const s64 slot = slot_of(host, peer);
    if (slot < 0 || host != limits.host || slot >= static_cast<s64>(limits.slots.size())) return nullptr;
    PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
    return record.tracked ? &record : nullptr;
}

// The record of peer's current connection, or null.
PeerSlotLimits* record_of(ENetHost* host, const ENetPeer* peer) {
    PeerSlotLimits* record = slot_record(host, peer);
    return record != nullptr && record->connect_id == peer->connectID ? record : nullptr;
}

std::string_view address_text(u32 host) {
    ENetAddress address{};
    address.host = host;
    char text[PEER_ADDRESS_TEXT_BYTES] = {};
    if (enet_address_get_host_ip(&address, text, sizeof(text)) != 0) text[0] = '\0';
    return temp_copy(std::string_view(text, strnlen(text, sizeof(text))));
}

std::string_view peer_address_text(const ENetPeer* peer) { return address_text(peer->address.host); }

void report_suppressed(const ENetPeer* peer, PeerSlotLimits& record) {
    if (record.warnings.suppressed == 0) return;
    log_warning(LOG_TOPIC_NETWORK, "Suppressed % warning lines about requests from %:%.", record.warnings.suppressed,
                peer_address_text(peer), peer->address.port);
    record.warnings.suppressed = 0;
}

// ---- the records of one host ----

// Starts the records of host; those of any other host are forgotten.
void bind_host(ENetHost* host, f64 now) {
    PeerLimitsState& limits = state();
    if (limits.host == host) return;
    limits = PeerLimitsState{};
    limits.host = host;
    limits.slots.resize(host->peerCount);
    limits.handshakes.resize(host->peerCount);
    limits.queued_logins.reserve(host->peerCount);
    limits.addresses.resize(static_cast<size_t>(PEER_ADDRESS_TABLE_CAPACITY));
    limits.free_addresses.reserve(static_cast<size_t>(PEER_ADDRESS_TABLE_CAPACITY));
    for (s32 record = static_cast<s32>(PEER_ADDRESS_TABLE_CAPACITY); record-- > 0;) {
        limits.free_addresses.push_back(record);
    }
    limits.address_index.assign(static_cast<size_t>(ADDRESS_INDEX_BUCKETS), NONE);
    limits.summaries.reserve(static_cast<size_t>(PEER_ADDRESS_TABLE_CAPACITY));
    limits.window_start = now;
    // Every connection holds a record, so a record without one is left to reuse.
    tamrik_assert(static_cast<s64>(host->peerCount) < PEER_ADDRESS_TABLE_CAPACITY,
                  "a client host of % slots outgrows the address table of %", host->peerCount,
                  PEER_ADDRESS_TABLE_CAPACITY);
}

// ---- the queue of connections that have not logged in ----

void queue_push(s32 slot) {
    PeerLimitsState& limits = state();
    list_push_back(limits.slots, &PeerSlotLimits::queue, limits.queue, slot);
}

void queue_unlink(s32 slot) {
    PeerLimitsState& limits = state();
    list_unlink(limits.slots, &PeerSlotLimits::queue, limits.queue, slot);
}

void queued_login_remove(s32 slot) {
    PeerLimitsState& limits = state();
    PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
    const s32 place = record.queued_place;
    const s32 last = limits.queued_logins.back();
    limits.queued_logins[static_cast<size_t>(place)] = last;
    limits.slots[static_cast<size_t>(last)].queued_place = place;
    limits.queued_logins.pop_back();
    record.queued_place = NONE;
}

// ---- an address's connections that have not logged in ----

void address_list_push(s32 slot) {
    PeerLimitsState& limits = state();
    AddressRecord& address = limits.addresses[static_cast<size_t>(limits.slots[static_cast<size_t>(slot)].address)];
    list_push_back(limits.slots, &PeerSlotLimits::same_address, address.not_logged_in_list, slot);
    address.not_logged_in += 1;
}

void address_list_unlink(s32 slot) {
    PeerLimitsState& limits = state();
    AddressRecord& address = limits.addresses[static_cast<size_t>(limits.slots[static_cast<size_t>(slot)].address)];
    list_unlink(limits.slots, &PeerSlotLimits::same_address, address.not_logged_in_list, slot);
    address.not_logged_in -= 1;
}

// The connection in slot has logged in: it no longer counts as not logged
// in, and a connection its address's budget paid for gives its share back.
void mark_logged_in(s32 slot) {
    PeerLimitsState& limits = state();
    PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
    if (record.login == PeerLogin::LOGGED_IN) return;
    queue_unlink(slot);
    if (record.login == PeerLogin::QUEUED) queued_login_remove(slot);
    address_list_unlink(slot);
    record.login = PeerLogin::LOGGED_IN;
    if (!record.quiet) {
        AddressRecord& address = limits.addresses[static_cast<size_t>(record.address)];
        address.tokens = std::min(PEER_ADDRESS_CONNECT_BURST, address.tokens + 1.0);
    }
}

// Connections of the address logged in without the command phase seeing it
// (their user data holds a player) stop counting as not logged in.
void settle_address_logins(AddressRecord& address) {
    PeerLimitsState& limits = state();
    s32 slot = address.not_logged_in_list.first;
    while (slot != NONE) {
        const s32 next = limits.slots[static_cast<size_t>(slot)].same_address.next;
        if (limits.host->peers[slot].data != nullptr) mark_logged_in(slot);
        slot = next;
    }
}

// ---- the address table ----

size_t address_home(u32 host) {
    return static_cast<size_t>((static_cast<u64>(host) * ADDRESS_HASH_MULTIPLIER) >> (64 - ADDRESS_INDEX_BITS));
}

constexpr size_t ADDRESS_INDEX_MASK = static_cast<size_t>(ADDRESS_INDEX_BUCKETS - 1);

// The bucket holding the address's record, or of the first empty bucket of
// its probe.
size_t address_bucket(u32 host) {
    PeerLimitsState& limits = state();
    size_t bucket = address_home(host);
    while (limits.address_index[bucket] != NONE &&
           limits.addresses[static_cast<size_t>(limits.address_index[bucket])].host != host) {
        bucket = (bucket + 1) & ADDRESS_INDEX_MASK;
    }
    return bucket;
}

// Empties the bucket and moves later records of the probe back into the
// hole, so no probe ever stops early at it.
void address_index_erase(size_t hole) {
    PeerLimitsState& limits = state();
    limits.address_index[hole] = NONE;
    size_t at = hole;
    for (;;) {
        at = (at + 1) & ADDRESS_INDEX_MASK;
        const s32 record = limits.address_index[at];
        if (record == NONE) return;
        const size_t home = address_home(limits.addresses[static_cast<size_t>(record)].host);
        // The record may move when its home does not lie in (hole, at], cyclically.
        const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (stays) continue;
        limits.address_index[hole] = record;
        limits.address_index[at] = NONE;
        hole = at;
    }
}

void idle_push(s32 index) {
    PeerLimitsState& limits = state();
    list_push_back(limits.addresses, &AddressRecord::idle, limits.idle, index);
}

void idle_unlink(s32 index) {
    PeerLimitsState& limits = state();
    list_unlink(limits.addresses, &AddressRecord::idle, limits.idle, index);
}

// Whole seconds of the summary window so far, at least one.
s64 window_seconds(f64 now) {
    return std::max<s64>(1, static_cast<s64>(std::llround(now - state().window_start)));
}

void sum_up(const AddressRecord& address, f64 now) {
    if (address.window_quiet) {
        log_info(LOG_TOPIC_NETWORK, "% connections from % in the last % s", address.window_connections,
                 address_text(address.host), window_seconds(now));
    }
    if (address.window_warnings > 0) {
        log_warning(LOG_TOPIC_NETWORK, "Suppressed % warning lines about requests from % in the last % s.",
                    address.window_warnings, address_text(address.host), window_seconds(now));
    }
}

void summary_add(s32 index) {
    PeerLimitsState& limits = state();
    AddressRecord& address = limits.addresses[static_cast<size_t>(index)];
    if (address.summary_place != NONE) return;
    address.summary_place = static_cast<s32>(limits.summaries.size());
    limits.summaries.push_back(index);
}

void summary_remove(AddressRecord& address) {
    PeerLimitsState& limits = state();
    const s32 place = address.summary_place;
    const s32 last = limits.summaries.back();
    limits.summaries[static_cast<size_t>(place)] = last;
    limits.addresses[static_cast<size_t>(last)].summary_place = place;
    limits.summaries.pop_back();
    address.summary_place = NONE;
}

// The window's counts of the address, started afresh in a new window.
AddressRecord& window_of(s32 index) {
    PeerLimitsState& limits = state();
    AddressRecord& address = limits.addresses[static_cast<size_t>(index)];
    if (address.window != limits.window) {
        address.window = limits.window;
        address.window_connections = 0;
        address.window_quiet = false;
        address.window_warnings = 0;
    }
    return address;
}

// Frees the record of the address that has been without connections the
// longest, summing it up first when its window went quiet.
s32 reuse_idle_address(f64 now) {
    PeerLimitsState& limits = state();
    const s32 index = limits.idle.first;
    tamrik_assert(index != NONE, "no address record without connections among %", PEER_ADDRESS_TABLE_CAPACITY);
    idle_unlink(index);
    AddressRecord& address = limits.addresses[static_cast<size_t>(index)];
    if (address.summary_place != NONE) {
        sum_up(address, now);
        summary_remove(address);
    }
    address_index_erase(address_bucket(address.host));
    address = AddressRecord{};
    return index;
}

// The record of the address (taken out of the idle list), made when new.
s32 address_record(u32 host, f64 now) {
    PeerLimitsState& limits = state();
    const size_t bucket = address_bucket(host);
    if (const s32 found = limits.address_index[bucket]; found != NONE) {
        if (limits.addresses[static_cast<size_t>(found)].connections == 0) idle_unlink(found);
        return found;
    }
    s32 index;
    if (!limits.free_addresses.empty()) {
        index = limits.free_addresses.back();
        limits.free_addresses.pop_back();
    } else {
        index = reuse_idle_address(now);
    }
    AddressRecord& address = limits.addresses[static_cast<size_t>(index)];
    address = AddressRecord{};
    address.host = host;
    address.refilled_at = now;
    address.window = limits.window;
    // Reusing a record may have moved buckets: probe again.
    limits.address_index[address_bucket(host)] = index;
    return index;
}

// Ends the slot's record: out of every list it is in.
void drop_record(s32 slot) {
    PeerLimitsState& limits = state();
    PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
    if (record.login != PeerLogin::LOGGED_IN) queue_unlink(slot);
    if (record.login == PeerLogin::QUEUED) queued_login_remove(slot);
    if (record.login != PeerLogin::LOGGED_IN) address_list_unlink(slot);
    AddressRecord& address = limits.addresses[static_cast<size_t>(record.address)];
    address.connections -= 1;
    if (address.connections == 0) idle_push(record.address);
    limits.connections -= 1;
    record = PeerSlotLimits{};
}

// The oldest connection that has not logged in, whose login request does
// not wait for the command phase and whose login does not wait for the
// database, other than the slot `except`, or null. Logins not seen yet are
// settled on the way.
ENetPeer* oldest_not_logged_in(s32 except) {
    PeerLimitsState& limits = state();
    s32 slot = limits.queue.first;
    while (slot != NONE) {
        ENetPeer* peer = &limits.host->peers[slot];
        const PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
        const s32 newer = record.queue.next;
        if (peer->data != nullptr) {
            mark_logged_in(slot);
        } else if (slot != except && record.login == PeerLogin::NOT_LOGGED_IN && !record.login_waits) {
            return peer;
        }
        slot = newer;
    }
    return nullptr;
}

void refuse(ENetPeer* peer, u32 data, std::string_view reason) {
    if (peer_churn_lines_allowed(peer)) {
        log_warning(LOG_TOPIC_NETWORK, "Refusing a connection from %:%: %.", peer_address_text(peer),
                    peer->address.port, reason);
    }
    server_disconnect_peer_now(peer, data);
}

// A handshake the client does not finish holds its transport slot until the
// transport gives up on it, tens of seconds later, and no event tells of it:
// reconnects from a few addresses whose last answers get lost could fill
// every spare slot, and a player's connect would be dropped unseen. A slot
// still in the same handshake after PEER_HANDSHAKE_LIMIT_SECONDS is freed;
// a client that was slow only connects again.
void end_stale_handshakes(ENetHost* host, f64 now) {
    PeerLimitsState& limits = state();
    for (size_t slot = 0; slot < limits.handshakes.size(); ++slot) {
        ENetPeer* peer = &host->peers[slot];
        HandshakeSeen& seen = limits.handshakes[slot];
        if (peer->state != ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
            seen = HandshakeSeen{};
            continue;
        }
        if (seen.since < 0.0 || seen.connect_id != peer->connectID) {
            seen = HandshakeSeen{peer->connectID, now};
            continue;
        }
        if (now - seen.since < PEER_HANDSHAKE_LIMIT_SECONDS) continue;
        enet_peer_reset(peer);
        seen = HandshakeSeen{};
    }
}

}  // namespace

PeerWarningBudget peer_warning_budget_start(f64 now, f64 burst) {
    PeerWarningBudget budget;
    budget.tokens = burst;
    budget.refilled_at = now;
    return budget;
}

bool peer_warning_budget_take(PeerWarningBudget& budget, f64 now, f64 burst, f64 per_second) {
    if (token_take(budget.tokens, budget.refilled_at, now, burst, per_second)) {
        return true;
    }
    budget.suppressed += 1;
    return false;
}

bool peer_warning_budget_whole(const PeerWarningBudget& budget, f64 now, f64 burst, f64 per_second) {
    return budget.tokens + std::max(0.0, now - budget.refilled_at) * per_second >= burst;
}

void peer_limits_connected(ENetHost* host, ENetPeer* peer, f64 now) {
    const s64 slot_index = slot_of(host, peer);
    if (slot_index < 0) return;
    bind_host(host, now);
    PeerLimitsState& limits = state();
    const s32 slot = static_cast<s32>(slot_index);
    // A connection of the slot whose end was never reported.
    if (limits.slots[static_cast<size_t>(slot)].tracked) drop_record(slot);

    const s32 address_index = address_record(peer->address.host, now);
    AddressRecord& address = window_of(address_index);
    address.connections += 1;
    address.window_connections += 1;
    const bool quiet = !token_take(address.tokens, address.refilled_at, now, PEER_ADDRESS_CONNECT_BURST,
                                   PEER_ADDRESS_CONNECTS_PER_SECOND);
    if (quiet) {
        address.window_quiet = true;
        summary_add(address_index);
    }

    PeerSlotLimits& record = limits.slots[static_cast<size_t>(slot)];
    record = PeerSlotLimits{};
    record.tracked = true;
    record.connect_id = peer->connectID;
    record.connected_at = now;
    record.warnings = peer_warning_budget_start(now);
    record.address = address_index;
    record.quiet = quiet;
    queue_push(slot);
    address_list_push(slot);
    limits.connections += 1;
}

void peer_limits_admit(ENetHost* host, ENetPeer* peer) {
    PeerSlotLimits* record = record_of(host, peer);
    if (record == nullptr) return;
    PeerLimitsState& limits = state();
    AddressRecord& address = limits.addresses[static_cast<size_t>(record->address)];
    if (address.not_logged_in > PEER_ADDRESS_UNLOGGED_LIMIT) settle_address_logins(address);
    if (address.not_logged_in > PEER_ADDRESS_UNLOGGED_LIMIT) {
        refuse(peer, PEER_ADDRESS_LIMIT_DISCONNECT_DATA,
               tprint("% connections from that address have not logged in", PEER_ADDRESS_UNLOGGED_LIMIT));
        return;
    }
    if (limits.connections <= PEER_CONNECTION_LIMIT) return;
    // Only a connection within its address's budget may take a slot, so a
    // storm of reconnects cannot keep taking the slot of a player who has
    // just connected.
    ENetPeer* oldest = record->quiet ? nullptr : oldest_not_logged_in(static_cast<s32>(slot_of(host, peer)));
    if (oldest == nullptr) {
        refuse(peer, PEER_HOST_FULL_DISCONNECT_DATA, "the server is full");
        return;
    }
    if (peer_churn_lines_allowed(oldest)) {
        log_warning(LOG_TOPIC_NETWORK, "Disconnecting %:% to make room for a new connection: it has not logged in.",
                    peer_address_text(oldest), oldest->address.port);
    }
    server_disconnect_peer_now(oldest, PEER_EVICTED_DISCONNECT_DATA);
}

void peer_limits_disconnected(ENetHost* host, ENetPeer* peer) {
    // The transport has reset the peer (its connectID is 0) by the time its
    // disconnect event is handled: the slot's record is that connection's.
    PeerSlotLimits* record = slot_record(host, peer);
    if (record == nullptr) return;
    report_suppressed(peer, *record);
    drop_record(static_cast<s32>(slot_of(host, peer)));
}

void peer_limits_login_queued(ENetPeer* peer) {
    PeerSlotLimits* record = record_of(server_host, peer);
    if (record == nullptr || record->login != PeerLogin::NOT_LOGGED_IN) return;
    const s32 slot = static_cast<s32>(slot_of(server_host, peer));
    if (peer->data != nullptr) {
        mark_logged_in(slot);
        return;
    }
    // A connection refused before gets no shelter from its next request: a
    // flood of refused logins would otherwise hold every slot it has.
    if (record->refused_logins > 0) return;
    PeerLimitsState& limits = state();
    record->login = PeerLogin::QUEUED;
    record->queued_place = static_cast<s32>(limits.queued_logins.size());
    limits.queued_logins.push_back(slot);
}

void peer_limits_logins_handled() {
    PeerLimitsState& limits = state();
    while (!limits.queued_logins.empty()) {
        const s32 slot = limits.queued_logins.back();
        if (limits.host->peers[slot].data != nullptr) {
            mark_logged_in(slot);
            continue;
        }
        // Refused, malformed or waiting: it keeps its place by its connect.
        queued_login_remove(slot);
        limits.slots[static_cast<size_t>(slot)].login = PeerLogin::NOT_LOGGED_IN;
    }
}

void peer_limits_login_waits(ENetPeer* peer, bool waits) {
    PeerSlotLimits* record = record_of(server_host, peer);
    if (record != nullptr) record->login_waits = waits;
}

void peer_limits_login_refused(ENetPeer* peer) {
    PeerSlotLimits* record = record_of(server_host, peer);
    if (record == nullptr || peer->data != nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return;
    record->refused_logins += 1;
    if (record->refused_logins <= PEER_REFUSED_LOGINS_LIMIT) return;
    if (peer_churn_lines_allowed(peer)) {
        log_warning(LOG_TOPIC_NETWORK, "Disconnecting %:%: % logins refused.", peer_address_text(peer),
                    peer->address.port, record->refused_logins);
    }
    // Its reply is sent first; its disconnect event ends the record.
    enet_peer_disconnect_later(peer, PEER_REFUSED_LOGINS_DISCONNECT_DATA);
}

bool peer_churn_lines_allowed(ENetPeer* peer) {
    const PeerSlotLimits* record = slot_record(server_host, peer);
    if (record == nullptr) return true;
    // By its disconnect event the transport has cleared the connectID;
    // otherwise the record must be this connection's.
    if (peer->connectID != 0 && peer->connectID != record->connect_id) return true;
    return !record->quiet || record->login == PeerLogin::LOGGED_IN || peer->data != nullptr;
}

bool peer_warning_allowed(ENetPeer* peer) {
    PeerSlotLimits* record = record_of(server_host, peer);
    if (record == nullptr) return true;
    if (!peer_churn_lines_allowed(peer)) {
        // A connection past its address's budget: summed up with the address.
        window_of(record->address).window_warnings += 1;
        summary_add(record->address);
        return false;
    }
    return peer_warning_budget_take(record->warnings, server_state.server_time);
}

void peer_limits_update(ENetHost* host, f64 now) {
    PeerLimitsState& limits = state();
    if (host == nullptr) return;
    // Handshakes are watched before the host's first connection.
    if (limits.host == nullptr) bind_host(host, now);
    if (host != limits.host || now - limits.last_check < PEER_LIMITS_CHECK_INTERVAL_SECONDS) return;
    limits.last_check = now;
    end_stale_handshakes(host, now);
    // One pass over the host's slots per interval.
    for (size_t slot = 0; slot < limits.slots.size(); ++slot) {
        ENetPeer* peer = &host->peers[slot];
        PeerSlotLimits* record = record_of(host, peer);
        if (record == nullptr) continue;
        report_suppressed(peer, *record);
        if (peer->data != nullptr) {
            mark_logged_in(static_cast<s32>(slot));
            continue;
        }
        // One told to go after its reply may keep its slot no longer either.
        if (peer->state != ENET_PEER_STATE_CONNECTED && peer->state != ENET_PEER_STATE_DISCONNECT_LATER &&
            peer->state != ENET_PEER_STATE_DISCONNECTING) {
            continue;
        }
        if (record->login_waits) continue;
        if (now - record->connected_at < PEER_LOGIN_GRACE_SECONDS) continue;
        if (peer_churn_lines_allowed(peer)) {
            log_warning(LOG_TOPIC_NETWORK, "Disconnecting %:%: no login within % s of connecting.",
                        peer_address_text(peer), peer->address.port, PEER_LOGIN_GRACE_SECONDS);
        }
        server_disconnect_peer_now(peer, PEER_LOGIN_TIMEOUT_DISCONNECT_DATA);
    }
    if (now - limits.window_start < PEER_CHURN_SUMMARY_INTERVAL_SECONDS) return;
    for (const s32 index : limits.summaries) {
        AddressRecord& address = limits.addresses[static_cast<size_t>(index)];
        sum_up(address, now);
        address.summary_place = NONE;
    }
    limits.summaries.clear();
    limits.window += 1;
    limits.window_start = now;
}

void peer_limits_forget_host(ENetHost* host) {
    PeerLimitsState& limits = state();
    if (host == nullptr || limits.host != host) return;
    // What the last window held back is not lost with the host.
    for (const s32 index : limits.summaries) {
        sum_up(limits.addresses[static_cast<size_t>(index)], server_state.server_time);
    }
    limits = PeerLimitsState{};
}

s64 peer_limits_tracked_count(ENetHost* host) {
    s64 count = 0;
    for (size_t slot = 0; host != nullptr && slot < host->peerCount; ++slot) {
        if (record_of(host, &host->peers[slot]) != nullptr) count += 1;
    }
    return count;
}

}  // namespace tamrik
