/*
 * Drives a real game server from the outside as a single ENet client, collecting every message it
 * receives while being serviced. A constructed client owns its host, bound to a loopback source
 * address; connect() must succeed before send_raw() and the typed senders, which serialise
 * requests and flush them at once. Every receive passes through the filters set by drop_type(),
 * drop_rpc_event() and drop_chunk_contents() before it is stored in messages_. The free functions
 * build request bytes and decode replies, and await_login() combines sending, waiting and
 * decoding.
 */
#include "tests/support/test_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/context.h"
#include "game/protocol/packet_game.h"
#include "generated/wire_records.h"

namespace tamrik::test {

namespace {

// A client host's connection uses channels 0 and 1; send_raw() picks one.
constexpr size_t CLIENT_CHANNEL_COUNT = 2;
// Type bytes and field values the senders write and keep() and the decoders compare against the
// leading bytes of a payload.
constexpr u8 TYPE_LOGIN_REQUEST = 2;
constexpr u8 TYPE_LOGIN_REPLY = 3;
constexpr u8 TYPE_REPLICATION = 4;
constexpr u8 TYPE_RPC = 9;
constexpr u8 TYPE_RPC_EVENT = 10;
constexpr u8 REPLICATION_UPSERT = 1;
constexpr u8 OBJECT_PLAYER = 7;
constexpr u8 LOGIN_RESULT_OK = 1;
constexpr u8 EVENT_CHUNK_READY = 4;

struct Enet_Library {
    Enet_Library() {
        if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    }
    ~Enet_Library() { enet_deinitialize(); }
};

// A function-local static, so ENet is initialised on the first construction and deinitialised at
// program exit; if initialisation throws, the next call tries again.
void ensure_enet() { static Enet_Library library; }

using Clock = std::chrono::steady_clock;

}  // namespace

std::string next_loopback_source() {
    // Third and fourth bytes of the address: 1..255 and 1..254.
    constexpr u32 HOSTS_PER_BLOCK = 254;
    constexpr u32 BLOCKS = 255;
    // Atomic, so clients constructed on different threads still draw distinct numbers.
    static std::atomic<u32> next{0};
    const u32 n = next.fetch_add(1) % (HOSTS_PER_BLOCK * BLOCKS);
    return "127.1." + std::to_string(1 + n / HOSTS_PER_BLOCK) + "." + std::to_string(1 + n % HOSTS_PER_BLOCK);
}

Test_Client::Test_Client(std::string_view source_host) {
    ensure_enet();
    const std::string source = source_host.empty() ? next_loopback_source() : std::string(source_host);
    ENetAddress address{};
    // Parses a dotted address without a name lookup and fails on anything else, so a malformed
    // source throws here.
    if (enet_address_set_host_ip(&address, source.c_str()) != 0) throw std::runtime_error("bad source " + source);
    address.port = ENET_PORT_ANY;
    // One peer slot, since a client makes one connection.
    host_ = enet_host_create(&address, 1, CLIENT_CHANNEL_COUNT, 0, 0);
    if (host_ == nullptr) throw std::runtime_error("could not create the client host on " + source);
}

Test_Client::~Test_Client() {
    // A reset ends the connection on this side without telling the server, and is skipped when
    // there is nothing to end.
    if (peer_ != nullptr && connected_) enet_peer_reset(peer_);
    enet_host_destroy(host_);
}

bool Test_Client::connect(u16 port, std::chrono::milliseconds timeout) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, CLIENT_CHANNEL_COUNT, 0);
    // Fails when the host has no free peer slot.
    if (peer_ == nullptr) return false;
    const auto deadline = Clock::now() + timeout;
    while (!connected_ && Clock::now() < deadline) service(10);
    if (!connected_) {
        // Clearing peer_ keeps connected() false and stops the destructor from resetting a peer
        // that was already reset.
        enet_peer_reset(peer_);
        peer_ = nullptr;
        return false;
    }
    // Send the acknowledgement of the server's verify now: a disconnect that
    // reached the server before it would end the connection without an
    // event on either side.
    enet_host_flush(host_);
    // The extra 20 ms of servicing also collects whatever the server sends right after accepting
    // the connection.
    pump(std::chrono::milliseconds(20));
    return true;
}

bool Test_Client::disconnect(std::chrono::milliseconds timeout) {
    if (!connected()) return false;
    // Completion comes as a DISCONNECT event that service() turns into connected_ = false.
    enet_peer_disconnect(peer_, 0);
    const auto deadline = Clock::now() + timeout;
    while (connected_ && Clock::now() < deadline) service(10);
    if (connected_) {
        // On timeout the peer is dropped locally; peer_ stays set, but connected() is false from
        // now on.
        enet_peer_reset(peer_);
        connected_ = false;
        return false;
    }
    return true;
}

void Test_Client::send_raw(const Bytes& bytes, u8 channel) {
    if (!connected()) throw std::runtime_error("send on a client that is not connected");
    // An empty vector passes a null data pointer with length 0 instead of data() of an empty
    // vector.
    ENetPacket* packet = enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(),
                                            ENET_PACKET_FLAG_RELIABLE);
    if (enet_peer_send(peer_, channel, packet) != 0) {
        // enet_peer_send did not take the packet, so it is destroyed here.
        enet_packet_destroy(packet);
        throw std::runtime_error("enet_peer_send refused the message");
    }
    // Flushed so the message leaves now instead of on the next service call.
    enet_host_flush(host_);
}

void Test_Client::send_login(std::string_view username) { send_raw(login_request_bytes(username)); }

void Test_Client::send_rpc(u16 id, const Bytes& arguments) {
    // The id goes out little-endian: id 0x0102 becomes TYPE_RPC, 0x02, 0x01, then the arguments.
    Bytes bytes{TYPE_RPC, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)};
    bytes.insert(bytes.end(), arguments.begin(), arguments.end());
    send_raw(bytes);
}

void Test_Client::service(u32 wait_ms) {
    ENetEvent event;
    // Only this first call waits; enet_host_check_events then drains events already queued without
    // waiting.
    int result = enet_host_service(host_, &event, wait_ms);
    while (result > 0) {
        switch (event.type) {
            case ENET_EVENT_TYPE_CONNECT: connected_ = true; break;
            case ENET_EVENT_TYPE_DISCONNECT: connected_ = false; break;
            case ENET_EVENT_TYPE_RECEIVE:
                // Filtered before copying; the packet is destroyed whether it was kept or not.
                if (keep(event.packet->data, event.packet->dataLength)) {
                    messages_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                }
                enet_packet_destroy(event.packet);
                break;
            default: break;
        }
        result = enet_host_check_events(host_, &event);
    }
}

bool Test_Client::keep(const u8* data, size_t count) const {
    // An empty payload has no type byte to filter on and is always kept.
    if (count == 0) return true;
    if (std::find(dropped_types_.begin(), dropped_types_.end(), data[0]) != dropped_types_.end()) return false;
    if (data[0] == TYPE_RPC_EVENT && count >= 3) {
        // Event id read little-endian from bytes 1 and 2, the same layout send_rpc() writes.
        const u16 event = static_cast<u16>(data[1] | (data[2] << 8));
        if (std::find(dropped_events_.begin(), dropped_events_.end(), event) != dropped_events_.end()) return false;
    }
    if (!drop_chunk_contents_) return true;
    // With chunk contents dropped, a replication message is kept only when byte 2 names a player,
    // whatever its operation byte.
    if (data[0] == TYPE_REPLICATION) return count >= 3 && data[2] == OBJECT_PLAYER;
    // Byte 1 is EVENT_CHUNK_READY and byte 2 is zero exactly when the little-endian event id
    // equals EVENT_CHUNK_READY.
    if (data[0] == TYPE_RPC_EVENT) return !(count >= 3 && data[1] == EVENT_CHUNK_READY && data[2] == 0);
    return true;
}

void Test_Client::pump(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    // do-while, so even a zero duration services the host once.
    do {
        service(5);
    } while (Clock::now() < deadline);
}

bool Test_Client::wait_for(const std::function<bool(const std::vector<Bytes>&)>& done,
                           std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The predicate sees the messages before any servicing, so a condition already met returns
    // true without waiting.
    while (!done(messages_)) {
        if (Clock::now() >= deadline) return false;
        service(5);
    }
    return true;
}

bool Test_Client::wait_for_count(size_t count, std::chrono::milliseconds timeout) {
    return wait_for([count](const std::vector<Bytes>& messages) { return messages.size() >= count; }, timeout);
}

Bytes login_request_bytes(std::string_view username) {
    // Layout: type byte, then the length as an s64 in host byte order, then the name bytes with no
    // terminator; "ab" makes 1 + 8 + 2 = 11 bytes.
    const s64 length = static_cast<s64>(username.size());
    Bytes bytes(1 + sizeof(length) + username.size());
    bytes[0] = TYPE_LOGIN_REQUEST;
    std::memcpy(bytes.data() + 1, &length, sizeof(length));
    // Skipped for an empty name, whose data() may be null.
    if (!username.empty()) std::memcpy(bytes.data() + 1 + sizeof(length), username.data(), username.size());
    return bytes;
}

std::optional<Login_Reply> decode_login_reply(const Bytes& message) {
    Packet reader{};
    packet_reader_init(&reader, message.data(), static_cast<s64>(message.size()));
    u8 type = 0;
    Login_Reply reply;
    if (!packet_read(&reader, &type) || type != TYPE_LOGIN_REPLY || !packet_read(&reader, &reply.result)) {
        return std::nullopt;
    }
    if (reply.result == LOGIN_RESULT_OK) {
        // Player id and camera follow only an OK result; any other result ends the message.
        if (!packet_read(&reader, &reply.player_id) || !packet_read(&reader, &reply.camera)) return std::nullopt;
    }
    // Bytes left after the last field reject the message, so a longer message of the same type
    // does not decode.
    if (reader.read_pos != reader.capacity) return std::nullopt;
    return reply;
}

Login_Reply await_login(Test_Client& client, std::string_view name, std::chrono::milliseconds settle) {
    // Clearing first means a reply to an earlier login cannot be taken for this one.
    client.clear_messages();
    client.send_login(name);
    const auto is_reply = [](const Bytes& m) { return decode_login_reply(m).has_value(); };
    // EXPECT rather than ASSERT: the test continues, and the function returns an empty reply
    // below.
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return find_message(got, is_reply) >= 0; }))
        << "no login reply for " << name;
    if (settle.count() > 0) client.pump(settle);
    const long at = find_message(client.messages(), is_reply);
    // A default Login_Reply has result 0, which is how callers can tell that no reply came.
    return at < 0 ? Login_Reply{} : *decode_login_reply(client.messages()[static_cast<size_t>(at)]);
}

std::optional<Rpc_Event> decode_rpc_event(const Bytes& message) {
    Packet reader{};
    packet_reader_init(&reader, message.data(), static_cast<s64>(message.size()));
    u8 type = 0;
    Rpc_Event event;
    if (!packet_read(&reader, &type) || type != TYPE_RPC_EVENT || !packet_read(&reader, &event.id)) {
        return std::nullopt;
    }
    // Reading the type byte and u16 id has already checked that the three header bytes are
    // present.
    event.body.assign(message.begin() + 3, message.end());
    return event;
}

std::optional<Player> decode_player_upsert(const Bytes& message) {
    // The three header bytes are checked directly; the Player record is then read from byte 3 and
    // must use up the rest exactly.
    if (message.size() < 3 || message[0] != TYPE_REPLICATION || message[1] != REPLICATION_UPSERT ||
        message[2] != OBJECT_PLAYER) {
        return std::nullopt;
    }
    Packet reader{};
    packet_reader_init(&reader, message.data() + 3, static_cast<s64>(message.size() - 3));
    Player player;
    if (!packet_read(&reader, &player) || reader.read_pos != reader.capacity) return std::nullopt;
    return player;
}

// Linear scan; returns the first match, or -1 for an empty list or when nothing matches.
long find_message(const std::vector<Bytes>& messages, const std::function<bool(const Bytes&)>& test) {
    for (size_t i = 0; i < messages.size(); ++i) {
        if (test(messages[i])) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace tamrik::test
