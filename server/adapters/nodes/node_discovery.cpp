/*
 * Runs the server-to-server mesh on a second ENet host. server_nodes_start resets the single
 * file-local NodeDiscoveryState and dials the seeds. Each frame, server_nodes_update drains ENet
 * events into the handle_* functions, then runs the heartbeat, stale and reconnect cycles. A
 * connection counts only once server_node_handle_hello accepts it: that binds peer->data to a
 * ServerNode record and sets the peer slot's hello_accepted flag, and connect and disconnect clear
 * both. Membership lists from accepted peers grow the table through server_node_get_or_add and
 * dial unknown members through server_node_connect_endpoint, which also drives the asynchronous
 * host lookup through each record's NODE_LOOKUP state.
 */
#include "server/adapters/nodes/node_discovery.h"

#include "engine/assert.h"
#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/logging.h"
#include "engine/timing.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/nodes/node_resolver.h"
#include "generated/rpc_node.h"

namespace tamrik {

// Every cycle and every last_seen stamp reads time through now_seconds, so replacing this pointer
// moves all timing in this file together.
Node_Clock_Proc node_discovery_clock = seconds_since_init;

namespace {

// The one state every function here shares; server_node_table() and node_discovery_state() hand
// out views of it, and lookup answers address its records by index.
NodeDiscoveryState discovery;

f64 now_seconds() { return node_discovery_clock(); }

// The hello_accepted slot of a connection of the node host, or null for a
// peer of another host.
bool* accepted_slot(const ENetPeer* peer) {
    // Pointer subtraction only means something for peers inside discovery.host->peers, so peers of
    // any other host are turned away before it.
    if (peer == nullptr || discovery.host == nullptr || peer->host != discovery.host) return nullptr;
    const std::ptrdiff_t index = peer - discovery.host->peers;
    // The index is the peer's slot number in the host's peer array; the fourth peer gives index 3
    // and hello_accepted[3]. A slot outside the array yields null instead of a write past it.
    if (index < 0 || index >= static_cast<std::ptrdiff_t>(discovery.hello_accepted.size())) return nullptr;
    return &discovery.hello_accepted[static_cast<size_t>(index)];
}

void set_hello_accepted(const ENetPeer* peer, bool accepted) {
    // Does nothing for peers that accepted_slot refuses, so callers need not check the host first.
    if (bool* slot = accepted_slot(peer)) *slot = accepted;
}

// An empty id is shown as NODE_UNKNOWN_ID_TEXT, so a record known only by its endpoint still gets
// a readable log name.
std::string_view log_id(std::string_view id) { return id.empty() ? NODE_UNKNOWN_ID_TEXT : log_escape_text(id); }

void reject_hello(ENetPeer* peer) {
    // A graceful disconnect; the DISCONNECT event that follows runs handle_disconnect, which
    // clears the slot flag and peer->data.
    if (peer != nullptr) enet_peer_disconnect(peer, NODE_DISCONNECT_REASON);
}

// Dotted IPv4 text is parsed straight into *address. Any other text needs the resolver, and the
// caller then uses the resolver's answer instead.
bool host_needs_lookup(const std::string& host, u32* address) { return !node_parse_dotted_address(host, address); }

// Answers that arrived since the last frame go to their records. A record
// that got connected meanwhile has no use for its answer.
void take_lookup_answers() {
    // Static, so the buffer lives across frames; when node_resolver_take_answers returns false,
    // nothing is processed.
    static std::vector<Node_Lookup_Answer> answers;
    if (!node_resolver_take_answers(answers)) return;
    for (const Node_Lookup_Answer& answer : answers) {
        // answer.record is the table index passed to node_resolver_request; indices outside the
        // used table are ignored.
        if (answer.record < 0 || answer.record >= discovery.node_count) continue;
        ServerNode& node = discovery.nodes[static_cast<size_t>(answer.record)];
        // Only a record still waiting takes an answer; an answer for a record whose lookup was
        // already reset to NONE is dropped.
        if (node.lookup != NODE_LOOKUP::PENDING) continue;
        // A record that got connected meanwhile goes back to NONE, so a later redial starts a
        // fresh lookup. Any other record waits in ANSWERED until server_node_connect_endpoint
        // consumes the answer.
        node.lookup = node.connected ? NODE_LOOKUP::NONE : NODE_LOOKUP::ANSWERED;
        node.lookup_ok = answer.ok;
        node.lookup_address = answer.address;
    }
}

void run_heartbeat_cycle(f64 now) {
    // Rate limit: after a heartbeat at 4.6, a frame at 5.4 sends nothing and the first frame at or
    // after 5.6 sends. The stamp moves to now, not to the last stamp plus the interval, so the
    // gaps follow frame timing.
    if (now - discovery.last_heartbeat_at < NODE_HEARTBEAT_INTERVAL_SECONDS) return;
    for (ServerNode& node : server_node_table()) {
        if (node.connected) server_node_send_heartbeat(&node);
    }
    discovery.last_heartbeat_at = now;
}

void run_stale_test(f64 now) {
    for (ServerNode& node : server_node_table()) {
        // A last_seen of 0 means nothing was ever heard, so such a record is never marked stale
        // here. Records already stale are skipped, so the warning is logged once per silence.
        if (!node.connected || node.stale || node.last_seen <= 0.0) continue;
        // With the 10 s limit, a record with last_seen 20.0 becomes stale at now 30.0 but not at
        // 29.9.
        if (now - node.last_seen < NODE_STALE_AFTER_SECONDS) continue;
        node.stale = true;
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: node stale id=%.", log_id(node.id));
    }
}

void run_reconnect_cycle(f64 now) {
    if (now - discovery.last_reconnect_at < NODE_RECONNECT_INTERVAL_SECONDS) return;
    // Seeds are redialled every cycle; server_node_connect_endpoint returns early for a seed that
    // is connected or has a connection pending or open.
    for (const Cluster_Endpoint& seed : discovery.seeds) (void)server_node_connect_endpoint(seed, now);
    // The table may grow meanwhile (a seed's first record); new records are
    // dialled already.
    const s64 count = discovery.node_count;
    for (s64 i = 0; i < count; ++i) {
        ServerNode& node = discovery.nodes[static_cast<size_t>(i)];
        // Records without an advertised host cannot be dialled. Each node is still throttled by
        // its own last_connect_attempt inside server_node_connect_endpoint.
        if (node.connected || node.advertise.host.empty()) continue;
        (void)server_node_connect_endpoint(node.advertise, now);
    }
    discovery.last_reconnect_at = now;
}

void handle_connect(ENetPeer* peer) {
    // ENet reuses peer slots, so a flag left from an earlier connection of this slot must not
    // count for the new one.
    set_hello_accepted(peer, false);
    if (peer->data == nullptr) {
        // When peer->data is null, a record that already points at this peer is bound to it, so
        // later handlers can reach that record.
        if (ServerNode* node = server_node_find_by_peer(peer)) peer->data = node;
    }
    // Both ends get a CONNECT event and both send HELLO, so each side accepts the other on its own
    // and answers with MEMBERSHIP.
    server_node_send_hello(peer);
}

void handle_receive(ENetPeer* peer, ENetPacket* packet) {
    Packet reader{};
    // The reader borrows packet->data; server_node_process_event destroys the packet after this
    // returns, so no handler may keep the reader.
    packet_reader_init(&reader, packet->data, static_cast<s64>(packet->dataLength));
    NODE_PACKET_TYPE type = NODE_PACKET_TYPE::NONE;
    // A packet too short to hold even its type is dropped; no node is named, since the connection
    // may not be accepted.
    if (!packet_read_checked(&reader, &type)) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: dropping malformed packet.");
        return;
    }
    // HELLO is the only type taken from any connection; unknown types are dropped without a log
    // line.
    switch (type) {
        case NODE_PACKET_TYPE::HELLO: server_node_handle_hello(peer, &reader); return;
        case NODE_PACKET_TYPE::MEMBERSHIP:
        case NODE_PACKET_TYPE::HEARTBEAT:
        case NODE_PACKET_TYPE::NODE_RPC: break;
        default: return;
    }
    // Only a node that introduced itself on this connection is listened to.
    ServerNode* node = server_node_of_accepted_connection(peer);
    if (node == nullptr) {
        log_verbose(LOG_TOPIC_NETWORK, "Node discovery: dropping % from a connection without an accepted HELLO.",
                    type);
        return;
    }
    switch (type) {
        case NODE_PACKET_TYPE::MEMBERSHIP: server_node_handle_membership(node, &reader); break;
        case NODE_PACKET_TYPE::HEARTBEAT: server_node_handle_heartbeat(node, &reader); break;
        case NODE_PACKET_TYPE::NODE_RPC: server_node_handle_rpc(node, &reader); break;
        default: break;
    }
}

// Every record whose connection this was loses it (ENet reuses the slot).
// A node changes only when this was its current connection: an older,
// replaced connection closing leaves it connected.
void handle_disconnect(ENetPeer* peer) {
    // peer->data names the record this connection was dialled for or accepted as; that record's
    // own peer may have been replaced since.
    const ServerNode* named = static_cast<const ServerNode*>(peer->data);
    for (ServerNode& node : server_node_table()) {
        if (node.peer != peer) continue;
        // A record that was connected logs the loss, and so does the record this connection was
        // dialled for even if it never connected. A record that only matches the reused peer
        // pointer is reset quietly.
        const bool was_known_by_this_connection = node.connected || &node == named;
        node.peer = nullptr;
        node.connected = false;
        // Stale keeps the record out of the membership lists sent from now on, until it is heard
        // from again.
        node.stale = true;
        if (was_known_by_this_connection) {
            log_info(LOG_TOPIC_NETWORK, "Node discovery: node disconnected id=%.", log_id(node.id));
        }
    }
    // Clearing both means the next connection in this slot inherits neither this record nor this
    // acceptance.
    set_hello_accepted(peer, false);
    peer->data = nullptr;
}

}  // namespace

NodeDiscoveryState& node_discovery_state() { return discovery; }

std::span<ServerNode> server_node_table() {
    // Only the first node_count records are visited; server_node_get_or_add raises the count by
    // one and resets that record before handing it out.
    return std::span<ServerNode>(discovery.nodes.data(), static_cast<size_t>(discovery.node_count));
}

std::string_view server_node_log_name(const ServerNode* node) {
    return node == nullptr ? NODE_UNKNOWN_ID_TEXT : log_id(node->id);
}

// ---- lifecycle ----

bool server_nodes_start(const Server_Config& config) {
    // The whole state is reset on the next line, which would lose an open host, so a running host
    // is refused.
    tamrik_assert(discovery.host == nullptr, "node discovery started while its host is open");
    discovery = NodeDiscoveryState{};
    discovery.self = NodeInfo{config.node_id, config.node_advertise};
    // An empty advertise host means single-node mode: host stays null, no resolver starts, and
    // server_nodes_update returns at once.
    discovery.enabled = !config.node_advertise.host.empty();
    discovery.seeds = config.node_seeds;
    if (!discovery.enabled) {
        log_info(LOG_TOPIC_NETWORK, "Node discovery: single-node server (no node advertise endpoint configured).");
        return true;
    }

    ENetAddress address{};
    // The host binds on every local interface at the advertised port; the advertised host is only
    // what peers are told to dial.
    address.host = ENET_HOST_ANY;
    address.port = config.node_advertise.port;
    // Zero incoming and outgoing bandwidth tells ENet to apply no bandwidth limit.
    discovery.host = enet_host_create(&address, NODE_HOST_PEER_COUNT, NODE_HOST_CHANNEL_COUNT, 0, 0);
    if (discovery.host == nullptr) {
        log_error(LOG_TOPIC_NETWORK, "Node discovery: could not bind server-to-server host on port %.",
                  config.node_advertise.port);
        return false;
    }
    // The resolver starts only once the host exists, and server_nodes_shutdown stops it before
    // destroying the host.
    node_resolver_start();
    log_info(LOG_TOPIC_NETWORK, "Node discovery: node id=% advertise=%:% seeds=%.", config.node_id,
             config.node_advertise.host, config.node_advertise.port, discovery.seeds.size());

    const f64 now = now_seconds();
    // Failed dials are ignored here because the reconnect cycle retries each interval.
    for (const Cluster_Endpoint& seed : discovery.seeds) (void)server_node_connect_endpoint(seed, now);
    return true;
}

void server_nodes_update() {
    if (discovery.host == nullptr) return;
    // enet_host_service is called with timeout 0 in the loop below, so queued events drain without
    // blocking the frame, before any cycle looks at the table.
    ENetEvent event;
    while (enet_host_service(discovery.host, &event, 0) > 0) server_node_process_event(event);

    const f64 now = now_seconds();
    // Answers are taken before the cycles, so a reconnect cycle running in this same update
    // already sees an answer that arrived this frame.
    take_lookup_answers();
    run_heartbeat_cycle(now);
    run_stale_test(now);
    run_reconnect_cycle(now);
}

void server_nodes_shutdown() {
    if (discovery.host == nullptr) return;
    // Every connection, also an older one no record uses any more.
    for (size_t i = 0; i < discovery.host->peerCount; ++i) {
        ENetPeer* peer = &discovery.host->peers[i];
        // disconnect_now resets the peer without waiting and produces no DISCONNECT event, so
        // handle_disconnect never runs; the records are reset below instead.
        if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, NODE_DISCONNECT_REASON);
        peer->data = nullptr;
    }
    // Only the connections are dropped; ids, endpoints and stale flags stay until
    // server_nodes_start resets the state.
    for (ServerNode& node : server_node_table()) {
        node.peer = nullptr;
        node.connected = false;
    }
    discovery.hello_accepted.fill(false);
    node_resolver_stop();
    enet_host_destroy(discovery.host);
    discovery.host = nullptr;
}

// ---- the node table ----

bool cluster_endpoint_equals(const Cluster_Endpoint& a, const Cluster_Endpoint& b) {
    // Host text must match exactly, so a host name and its address count as different endpoints.
    return a.port == b.port && a.host == b.host;
}

bool server_node_is_self_endpoint(const Cluster_Endpoint& endpoint) {
    // With no self host configured, nothing counts as self, not even an empty endpoint.
    return !discovery.self.endpoint.host.empty() && cluster_endpoint_equals(discovery.self.endpoint, endpoint);
}

ServerNode* server_node_find_by_id(std::string_view id) {
    // An empty id never matches, so records known only by their endpoint are never returned for an
    // empty id.
    if (id.empty()) return nullptr;
    for (ServerNode& node : server_node_table()) {
        if (node.id == id) return &node;
    }
    return nullptr;
}

ServerNode* server_node_find_by_endpoint(const Cluster_Endpoint& endpoint) {
    if (endpoint.host.empty()) return nullptr;
    for (ServerNode& node : server_node_table()) {
        if (cluster_endpoint_equals(node.advertise, endpoint)) return &node;
    }
    return nullptr;
}

ServerNode* server_node_find_by_peer(const ENetPeer* peer) {
    if (peer == nullptr) return nullptr;
    for (ServerNode& node : server_node_table()) {
        if (node.peer == peer) return &node;
    }
    return nullptr;
}

ServerNode* server_node_get_or_add(std::string_view id, const Cluster_Endpoint& endpoint) {
    // The id lookup wins: a known id arriving with a new endpoint keeps its record and that
    // record's original advertise endpoint.
    if (ServerNode* node = server_node_find_by_id(id)) return node;
    if (ServerNode* node = server_node_find_by_endpoint(endpoint)) {
        // The id lookup missed, so the endpoint's record takes the id. A record named a at
        // endpoint X, seen again as b at X, is renamed b.
        if (!id.empty()) node->id = id;
        return node;
    }
    // Records are never removed, so once the table holds NODE_TABLE_CAPACITY records, every new id
    // or endpoint yields null until the next server_nodes_start.
    if (discovery.node_count >= NODE_TABLE_CAPACITY) return nullptr;
    ServerNode& node = discovery.nodes[static_cast<size_t>(discovery.node_count)];
    discovery.node_count += 1;
    node = ServerNode{};
    node.id = id;
    node.advertise = endpoint;
    return &node;
}

bool server_node_connect_endpoint(const Cluster_Endpoint& endpoint, f64 now) {
    if (discovery.host == nullptr || endpoint.host.empty()) return false;
    if (server_node_is_self_endpoint(endpoint)) return false;
    ServerNode* node = server_node_find_by_endpoint(endpoint);
    if (node != nullptr && node->connected) return true;
    // One connection of its own at a time: an attempt still pending, or a
    // connection open without an accepted HELLO.
    if (node != nullptr && node->peer != nullptr) return true;
    // Throttle: a record last tried at 10.0 is not retried before 12.0. A new record skips this
    // check because node is still null here.
    if (node != nullptr && now - node->last_connect_attempt < NODE_RECONNECT_INTERVAL_SECONDS) return false;
    // A new record has no id; a HELLO, a heartbeat or a membership entry names it later.
    if (node == nullptr) node = server_node_get_or_add({}, endpoint);
    if (node == nullptr) {
        log_verbose(LOG_TOPIC_NETWORK, "Node discovery: node table full; not dialling %:%.",
                    log_escape_text(endpoint.host), endpoint.port);
        return false;
    }
    // Stamped before any lookup, so asking the resolver also counts as an attempt and the next
    // call waits a full interval.
    node->last_connect_attempt = now;

    ENetAddress address{};
    address.port = endpoint.port;
    if (host_needs_lookup(endpoint.host, &address.host)) {
        // A host name moves through three states across calls: the first call asks the resolver
        // and returns, calls while PENDING return true, and an ANSWERED answer is consumed and
        // reset to NONE, so the next drop triggers a fresh lookup.
        switch (node->lookup) {
            case NODE_LOOKUP::NONE:
                node->lookup = NODE_LOOKUP::PENDING;
                // The record's index is its handle; take_lookup_answers maps it back, which relies
                // on records never moving.
                node_resolver_request(node - discovery.nodes.data(), endpoint.host);
                return true;
            case NODE_LOOKUP::PENDING: return true;
            case NODE_LOOKUP::ANSWERED: break;
        }
        node->lookup = NODE_LOOKUP::NONE;
        // After a failed lookup the record waits for a later reconnect cycle, which starts a new
        // lookup.
        if (!node->lookup_ok) {
            log_warning(LOG_TOPIC_NETWORK, "Node discovery: could not resolve seed %:%.",
                        log_escape_text(endpoint.host), endpoint.port);
            return false;
        }
        address.host = node->lookup_address;
    }

    // enet_host_connect returns null when every peer slot of the host is in use.
    ENetPeer* peer = enet_host_connect(discovery.host, &address, NODE_HOST_CHANNEL_COUNT, NODE_CONNECT_DATA);
    if (peer == nullptr) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: failed to connect to %:%.", log_escape_text(endpoint.host),
                    endpoint.port);
        return false;
    }
    // Binding both ways lets handle_connect and handle_disconnect find the record before any
    // HELLO; connected stays false until a HELLO is accepted.
    node->peer = peer;
    peer->data = node;
    return true;
}

std::vector<NodeInfo> server_node_collect_membership() {
    std::vector<NodeInfo> members;
    // This node has no table record, so it is added from self.
    if (!discovery.self.id.empty()) members.push_back(discovery.self);
    for (const ServerNode& node : server_node_table()) {
        // Stale records are left out so a lost node is not spread further; without an id or host
        // an entry could not be merged by the receiver.
        if (node.id.empty() || node.advertise.host.empty() || node.stale) continue;
        members.push_back(NodeInfo{node.id, node.advertise});
    }
    return members;
}

void server_node_merge_membership(std::span<const NodeInfo> members) {
    const f64 now = now_seconds();
    s64 skipped = 0;
    for (const NodeInfo& member : members) {
        // Entries carrying our own id are skipped, and so are entries without an id or a host.
        if (member.id.empty() || member.endpoint.host.empty() || member.id == discovery.self.id) continue;
        if (!is_valid_node_id(member.id)) continue;
        // For a known id the record is kept as it is; member.endpoint then serves only the dial
        // below.
        ServerNode* node = server_node_get_or_add(member.id, member.endpoint);
        if (node == nullptr) {
            skipped += 1;
            continue;
        }
        if (!node->connected) (void)server_node_connect_endpoint(member.endpoint, now);
    }
    // One warning per list: three refused entries give a single line counting 3.
    if (skipped > 0) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: node table full (% nodes); skipped % membership entries.",
                    NODE_TABLE_CAPACITY, skipped);
    }
}

// ---- messages ----

void server_node_process_event(ENetEvent& event) {
    switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT: handle_connect(event.peer); break;
        case ENET_EVENT_TYPE_RECEIVE:
            handle_receive(event.peer, event.packet);
            // The packet is released right after handling, and event.packet is nulled so the
            // caller's event holds no freed pointer.
            enet_packet_destroy(event.packet);
            event.packet = nullptr;
            break;
        case ENET_EVENT_TYPE_DISCONNECT: handle_disconnect(event.peer); break;
        default: break;
    }
}

ServerNode* server_node_of_accepted_connection(const ENetPeer* peer) {
    const bool* slot = accepted_slot(peer);
    // Both must hold: the slot flag ties acceptance to this connection, and connected drops when
    // the record's own connection ends.
    if (slot == nullptr || !*slot) return nullptr;
    ServerNode* node = static_cast<ServerNode*>(peer->data);
    return node != nullptr && node->connected ? node : nullptr;
}

void server_node_send_hello(ENetPeer* peer) {
    // In single-node mode there is no host; the enabled check keeps every sender here quiet then.
    if (peer == nullptr || !discovery.enabled) return;
    const Packet packet = node_packet_build_hello(discovery.self);
    (void)server_node_packet_send(peer, &packet);
}

void server_node_send_membership(ENetPeer* peer) {
    if (peer == nullptr || !discovery.enabled) return;
    Packet packet{};
    packet_write(&packet, NODE_PACKET_TYPE::MEMBERSHIP);
    node_packet_write_members(&packet, server_node_collect_membership());
    (void)server_node_packet_send(peer, &packet);
}

void server_node_send_heartbeat(ServerNode* node) {
    if (node == nullptr || !node->connected || node->peer == nullptr) return;
    Packet packet{};
    packet_write(&packet, NODE_PACKET_TYPE::HEARTBEAT);
    // Carries our id, so a peer whose record has no id yet can take it from the heartbeat.
    packet_write(&packet, discovery.self.id);
    (void)server_node_send_packet(node, &packet);
}

void server_node_handle_hello(ENetPeer* peer, Packet* reader) {
    u16 version = 0;
    std::string id;
    Cluster_Endpoint endpoint;
    (void)packet_read(reader, &version);
    (void)packet_read(reader, &id);
    (void)node_packet_read_endpoint(reader, &endpoint);
    // The three reads above are unchecked; a short field sets the reader's failed flag, tested
    // once here, and the HELLO is then dropped with neither a reply nor a disconnect.
    if (server_node_packet_failed(reader, nullptr, NODE_PACKET_TYPE::HELLO)) return;

    // Each rejection disconnects the peer and leaves its slot unaccepted, so nothing else from
    // this connection is listened to.
    if (version != NODE_PROTOCOL_VERSION) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: rejecting node % with protocol version %.", log_id(id),
                    version);
        return reject_hello(peer);
    }
    // Our own id is refused too, so a connection that reaches this node itself is never accepted.
    if (id == discovery.self.id) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: rejecting duplicate/self node id %.", log_id(id));
        return reject_hello(peer);
    }
    if (!is_valid_node_id(id)) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: rejecting node with invalid id %.", log_id(id));
        return reject_hello(peer);
    }
    if (endpoint.host.empty()) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: rejecting node % without an advertise host.", id);
        return reject_hello(peer);
    }
    // Matched by id first, then by endpoint, else created; a record dialled from a seed endpoint
    // is matched here and gets its id.
    ServerNode* node = server_node_get_or_add(id, endpoint);
    if (node == nullptr) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: rejecting node %: the node table is full (% nodes).", id,
                    NODE_TABLE_CAPACITY);
        return reject_hello(peer);
    }

    // Taken before the update, so only a node that was absent or stale logs a join; a HELLO on a
    // second connection of a live node stays quiet.
    const bool was_live = node->connected && !node->stale;
    // The newest accepted connection replaces any earlier one in peer.
    node->peer = peer;
    node->connected = true;
    node->stale = false;
    node->last_seen = now_seconds();
    // An answer the record no longer needs is dropped, so a later redial starts a fresh lookup; a
    // PENDING lookup is left for take_lookup_answers.
    if (node->lookup == NODE_LOOKUP::ANSWERED) node->lookup = NODE_LOOKUP::NONE;
    if (peer != nullptr) {
        peer->data = node;
        set_hello_accepted(peer, true);
    }
    if (!was_live) {
        log_info(LOG_TOPIC_NETWORK, "Node discovery: node joined id=% endpoint=%:%.", id,
                 log_escape_text(endpoint.host), endpoint.port);
    }
    // Every accepted HELLO is answered with our membership list, which is how a new node learns
    // the rest of the cluster.
    server_node_send_membership(peer);
}

void server_node_handle_membership(ServerNode* node, Packet* reader) {
    std::vector<NodeInfo> members;
    (void)node_packet_read_members(reader, &members);
    if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::MEMBERSHIP)) return;
    if (node != nullptr) {
        // Membership counts as a sign of life, just like a heartbeat.
        node->last_seen = now_seconds();
        node->stale = false;
    }
    server_node_merge_membership(members);
}

void server_node_handle_heartbeat(ServerNode* node, Packet* reader) {
    std::string id;
    (void)packet_read(reader, &id);
    if (server_node_packet_failed(reader, node, NODE_PACKET_TYPE::HEARTBEAT)) return;
    if (node == nullptr) return;
    node->last_seen = now_seconds();
    node->stale = false;
    // A record known only by its endpoint takes the id from a heartbeat; a record that already has
    // an id keeps it, whatever the packet says.
    if (node->id.empty() && is_valid_node_id(id)) node->id = id;
}

void server_node_handle_rpc(ServerNode* node, Packet* reader) {
    // Stale nodes are refused even while connected, so RPCs stop after 10 s of silence until a
    // HELLO, HEARTBEAT or MEMBERSHIP clears the flag.
    if (node == nullptr || node->stale) {
        log_warning(LOG_TOPIC_NETWORK, "Node discovery: dropping node RPC from unknown/stale peer.");
        return;
    }
    ServerThreadContext& server_context = server_thread_context();
    // Handlers read the sender from the context; the earlier value is put back after the dispatch.
    ServerNode* const previous = server_context.network_node;
    server_context.network_node = node;
    dispatch_rpc_node(reader, node);
    server_context.network_node = previous;
}

bool server_node_packet_failed(const Packet* reader, const ServerNode* node, NODE_PACKET_TYPE type) {
    if (!reader->failed) return false;
    log_warning(LOG_TOPIC_NETWORK, "Dropping malformed node packet type=% from node=%.", type,
                server_node_log_name(node));
    return true;
}

bool server_node_packet_send(ENetPeer* peer, const Packet* packet) {
    // A packet whose count is 0 sends nothing and returns false.
    if (peer == nullptr || packet == nullptr || packet->data == nullptr || packet->count <= 0) return false;
    ENetPacket* transport =
        enet_packet_create(packet->data, static_cast<size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (transport == nullptr) return false;
    // On success ENet owns the packet; on failure it does not, so it is destroyed here.
    if (enet_peer_send(peer, NODE_SEND_CHANNEL, transport) != 0) {
        enet_packet_destroy(transport);
        return false;
    }
    return true;
}

bool server_node_send_packet(ServerNode* node, const Packet* packet) {
    if (node == nullptr || node->peer == nullptr || !node->connected) return false;
    return server_node_packet_send(node->peer, packet);
}

void node_packet_broadcast(const Packet* packet) {
    for (ServerNode& node : server_node_table()) {
        // A connected node that is stale is skipped; failed single sends are ignored.
        if (node.connected && !node.stale) (void)server_node_send_packet(&node, packet);
    }
}

void handle_node_rpc_debug_ping(std::string_view message) {
    // The count is readable through node_discovery_state().
    discovery.debug_ping_count += 1;
    log_info(LOG_TOPIC_NETWORK, "Node RPC debug ping from %: %", server_node_log_name(server_thread_context().network_node),
             log_escape_text(message));
}

}  // namespace tamrik
