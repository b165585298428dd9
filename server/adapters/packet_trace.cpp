/*
 * Builds connection and packet-trace lines in temporary text and writes them to the log file only,
 * skipping peers for which peer_churn_lines_allowed says no. A trace line joins the time, the
 * frame counter, the peer text from log_peer_string and a label from log_packet_label. The label
 * decodes the leading type and, for a few types, the fields after it. At the highest level,
 * log_append_hex adds the raw bytes.
 */
#include "server/adapters/packet_trace.h"

#include <cstring>

#include "engine/definitions.h"
#include "engine/format.h"
#include "engine/logging.h"
#include "engine/timing.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/peer_limits.h"
#include "server/runtime_state.h"

namespace tamrik {

namespace {

// Indexed by a 4-bit value to give one hex digit.
constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

void log_connection(std::string_view label, ENetPeer* peer) {
    if (!log_file_is_open() || !peer_churn_lines_allowed(peer)) return;
    const std::string_view line = tprint("[% frame=%] % peer=(%)\n", seconds_since_init(),
                                         server_state.frame_counter, label, log_peer_string(peer));
    log(Log_Flags::TO_FILE_ONLY, 0, "%", line);
}

void log_packet(std::string_view label, ENetPeer* peer, u8 channel, const u8* data, s64 count) {
    // The branch not taken is discarded at compile time, so a build without the switch does no
    // work per message; the casts mark the parameters as used.
    if constexpr (!PACKET_TRACE_ENABLED) {
        (void)label;
        (void)peer;
        (void)channel;
        (void)data;
        (void)count;
        return;
    } else {
        log_packet_traced(label, peer, channel, data, count);
    }
}

void log_packet_traced(std::string_view label, ENetPeer* peer, u8 channel, const u8* data, s64 count) {
    if (!log_file_is_open()) return;
    const Log_Level level = context().log_level;
    // Level is tested before any formatting: VERBOSE writes the line alone, and VERY_VERBOSE also
    // adds the hex dump.
    if (level < Log_Level::VERBOSE || !peer_churn_lines_allowed(peer)) return;
    Text_Builder builder;
    format_into(builder, "[% frame=%] % peer=(%) channel=% bytes=% packet=%\n", seconds_since_init(),
                server_state.frame_counter, label, log_peer_string(peer), channel, count,
                log_packet_label(data, count));
    if (level >= Log_Level::VERY_VERBOSE) log_append_hex(builder, data, count);
    log(Log_Flags::TO_FILE_ONLY, 0, "%", builder.view());
}

std::string_view log_peer_string(ENetPeer* peer) {
    if (peer == nullptr) return "peer=null";
    char* address = static_cast<char*>(talloc(PEER_ADDRESS_TEXT_BYTES, 1));
    // Zeroed first, so the text is terminated within the buffer whatever the conversion writes.
    std::memset(address, 0, PEER_ADDRESS_TEXT_BYTES);
    if (enet_address_get_host_ip(&peer->address, address, PEER_ADDRESS_TEXT_BYTES) != 0) {
        // On a failed conversion the address prints as empty, while the port and ids still appear.
        std::memset(address, 0, PEER_ADDRESS_TEXT_BYTES);
    }
    const std::string_view text(address, strnlen(address, PEER_ADDRESS_TEXT_BYTES));
    return tprint("%:% outgoing=% incoming=% connect=% data=%", text, peer->address.port, peer->outgoingPeerID,
                  peer->incomingPeerID, peer->connectID, peer->data);
}

std::string_view log_packet_label(const u8* data, s64 count) {
    Packet reader{};
    // Null data is read as zero bytes, so the first read fails and the label is "Malformed".
    packet_reader_init(&reader, data, data == nullptr ? 0 : count);
    PACKET_TYPE type{};
    if (!packet_read_checked(&reader, &type)) return "Malformed";
    switch (type) {
        case PACKET_TYPE::ERROR: {
            ERROR_CODE code{};
            PACKET_TYPE offending{};
            if (!packet_read_checked(&reader, &code) || !packet_read_checked(&reader, &offending)) {
                return "ERROR/Malformed";
            }
            return tprint("ERROR/%/%", code, offending);
        }
        case PACKET_TYPE::LOGIN_REQUEST: return "LOGIN_REQUEST";
        case PACKET_TYPE::LOGIN_REPLY: {
            LOGIN_RESULT result{};
            if (!packet_read_checked(&reader, &result)) return "LOGIN_REPLY/Malformed";
            return tprint("LOGIN_REPLY/%", result);
        }
        case PACKET_TYPE::REPLICATION: {
            REPLICATION_TYPE operation{};
            if (!packet_read_checked(&reader, &operation)) return "REPLICATION/Malformed";
            OBJECT_TYPE object{};
            // A REPLICATION message cut short after its operation is still labelled by that
            // operation.
            if (!packet_read_checked(&reader, &object)) return tprint("REPLICATION/%", operation);
            return tprint("REPLICATION/%/%", operation, object);
        }
        case PACKET_TYPE::INPUT: return "INPUT";
        // Any other type prints as its own value.
        default: return tprint("%", type);
    }
}

void log_append_hex(Text_Builder& builder, const u8* data, s64 count) {
    builder.append("hex=");
    // Null or empty data gives just "hex=" and a newline.
    if (data == nullptr || count < 1) {
        builder.append('\n');
        return;
    }
    for (s64 i = 0; i < count; ++i) {
        if (i > 0) {
            // Starts a new "hex=" row every PACKET_TRACE_HEX_ROW_BYTES bytes and separates bytes
            // within a row by spaces. For example, 70 bytes at 32 per row give rows of 32, 32 and
            // 6.
            if (i % PACKET_TRACE_HEX_ROW_BYTES == 0) {
                builder.append("\nhex=");
            } else {
                builder.append(' ');
            }
        }
        // High digit first, then the low one: the byte 0xA7 becomes "A7".
        builder.append(HEX_DIGITS[data[i] >> 4]);
        builder.append(HEX_DIGITS[data[i] & 0x0F]);
    }
    builder.append('\n');
}

}  // namespace tamrik
