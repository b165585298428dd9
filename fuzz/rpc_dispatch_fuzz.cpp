// libFuzzer target: random requests through the generated client request
// dispatch, with recording handlers in place of the server's.
//
// Input byte 0 says whether the sender is logged in (bit 0); the rest is the
// request after its RPC type byte. The harness stands in for the few server
// calls the dispatch makes (client context, the malformed-request answer, the
// warning budget) and checks, for every input:
//   - at most one handler runs, only for a logged-in sender, only for an id
//     1..38 (the handler of that id) and only on a reader that has not failed;
//   - a handler that runs has seen exactly its request's arguments read (the
//     proposal's terms included, whatever their count), and runs with the
//     sender as network_client;
//   - a logged-in sender's request with a valid id whose arguments are all
//     there reaches its handler; one whose arguments are cut is answered as
//     malformed exactly once;
//   - network_client is what it was before on every way out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/context.h"
#include "engine/protocol/packet.h"
#include "game/protocol/client_protocol.h"
#include "generated/rpc_dispatch.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"

namespace tamrik {
namespace {

[[noreturn]] void broken(const char*) { __builtin_trap(); }

struct Recording {
    const Packet* reader = nullptr;
    bool logged_in = false;
    s64 handler_calls = 0;
    u16 handler_id = 0;
    s64 read_pos_at_call = 0;
    bool reader_failed_at_call = false;
    bool client_installed = false;
    s64 malformed_answers = 0;
};
Recording recording;

// Stands for any peer: the dispatch only passes it on.
ENetPeer* const fake_peer = reinterpret_cast<ENetPeer*>(std::uintptr_t{0x1000});
constexpr player_id fake_player{42};

void record_call(u16 id) {
    recording.handler_calls += 1;
    recording.handler_id = id;
    recording.read_pos_at_call = recording.reader->read_pos;
    recording.reader_failed_at_call = recording.reader->failed != 0;
    const Client_Context& client = server_thread_context().network_client;
    recording.client_installed = client.peer == fake_peer && client.id == fake_player;
}

}  // namespace

#define TAMRIK_FUZZ_RECORDER(id, NAME, handler, parameters) \
    void handler parameters { record_call(id); }
TAMRIK_RPC_CLIENT_REQUESTS(TAMRIK_FUZZ_RECORDER)
#undef TAMRIK_FUZZ_RECORDER

ServerThreadContext& server_thread_context() {
    thread_local ServerThreadContext context;
    return context;
}

Client_Context make_client_context(ENetPeer* peer) {
    Client_Context client;
    client.peer = peer;
    if (recording.logged_in) client.id = fake_player;
    return client;
}

bool client_context_valid(const Client_Context& client) { return client.peer != nullptr && recording.logged_in; }

bool server_packet_failed(const Packet* reader, ENetPeer*, PACKET_TYPE) {
    if (!reader->failed) return false;
    recording.malformed_answers += 1;
    return true;
}

bool peer_warning_allowed(ENetPeer*) { return false; }

}  // namespace tamrik

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tamrik;
    if (size < 1) return 0;
    recording = Recording{};
    recording.logged_in = (data[0] & 1) != 0;
    std::vector<u8> payload;
    payload.reserve(size);
    payload.push_back(static_cast<u8>(PACKET_TYPE::RPC));
    payload.insert(payload.end(), data + 1, data + size);
    const s64 length = static_cast<s64>(payload.size());

    Packet reader{};
    packet_reader_init(&reader, payload.data(), length);
    reader.read_pos = 1;
    recording.reader = &reader;

    // A client of some earlier call, which the dispatch must put back.
    ServerThreadContext& context = server_thread_context();
    const Client_Context before{nullptr, player_id{7}, nullptr};
    context.network_client = before;

    dispatch_rpc_client(&reader, fake_peer);

    if (context.network_client.peer != before.peer || context.network_client.id != before.id) {
        broken("network_client not restored");
    }
    if (recording.handler_calls > 1) broken("more than one handler call");
    if (recording.malformed_answers > 1) broken("more than one malformed answer");
    if (recording.handler_calls == 1 && recording.malformed_answers != 0) broken("handled and malformed");

    constexpr s64 id_end = 3;  // type byte and id
    if (length < id_end) {
        if (recording.handler_calls != 0 || recording.malformed_answers != 1) broken("cut id not refused");
        return 0;
    }
    u16 id = 0;
    std::memcpy(&id, payload.data() + 1, sizeof(id));
    if (!recording.logged_in || id == 0 || id > RPC_CLIENT_ID_LAST) {
        if (recording.handler_calls != 0 || recording.malformed_answers != 0) broken("dispatched a dropped request");
        return 0;
    }

    // Where the arguments end, when they are all there; -1 when cut.
    s64 expected_end = id_end + RPC_CLIENT_ARGUMENT_BYTES[id];
    if (id == static_cast<u16>(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT)) {
        constexpr s64 count_at = id_end + 16;
        s64 count = -1;
        if (length >= count_at + 8) std::memcpy(&count, payload.data() + count_at, sizeof(count));
        if (count < 0 || count > PACKET_MAX_READ_COUNT) {
            expected_end = -1;
        } else {
            expected_end += count * RPC_CONTRACT_TERM_WIRE_BYTES;
        }
    }
    const bool whole = expected_end >= 0 && expected_end <= length;
    if (whole) {
        if (recording.handler_calls != 1) broken("a whole request was not handled");
        if (recording.handler_id != id) broken("the wrong handler ran");
        if (recording.reader_failed_at_call) broken("handler ran on a failed reader");
        if (recording.read_pos_at_call != expected_end) broken("arguments not read exactly");
        if (!recording.client_installed) broken("handler ran without its client");
    } else {
        if (recording.handler_calls != 0 || recording.malformed_answers != 1) broken("a cut request was not refused");
    }
    reset_temporary_storage();
    return 0;
}
