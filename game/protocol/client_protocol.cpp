/*
 * Turns the protocol enumerations into text for log lines. Each overload looks up the value's name
 * and passes it to append_named, which writes the name or, when the name is empty, the value's
 * number. PACKET_TYPE gets its name from a helper function. The other five enumerations fill a
 * local view inside their switch, and that view stays empty for a value with no case. For example,
 * a PACKET_TYPE holding 42 has no case, so the text written is "42".
 */
#include "game/protocol/client_protocol.h"

#include "engine/format.h"

namespace tamrik {

namespace {

// A value with no case, such as any u8 cast to the enum, falls out of the switch and gets an empty
// view. The empty view is the signal that makes append_named print the number instead.
std::string_view packet_type_name(PACKET_TYPE value) {
    switch (value) {
        case PACKET_TYPE::NONE: return "NONE";
        case PACKET_TYPE::ERROR: return "ERROR";
        case PACKET_TYPE::LOGIN_REQUEST: return "LOGIN_REQUEST";
        case PACKET_TYPE::LOGIN_REPLY: return "LOGIN_REPLY";
        case PACKET_TYPE::REPLICATION: return "REPLICATION";
        case PACKET_TYPE::INPUT: return "INPUT";
        case PACKET_TYPE::DEBUG_GROUP_STATS: return "DEBUG_GROUP_STATS";
        case PACKET_TYPE::DEBUG_QUERY_GAME_STATE: return "DEBUG_QUERY_GAME_STATE";
        case PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT: return "DEBUG_GAME_STATE_SNAPSHOT";
        case PACKET_TYPE::RPC: return "RPC";
        case PACKET_TYPE::RPC_EVENT: return "RPC_EVENT";
    }
    return {};
}

// The choice rests only on whether the name is empty, so every case string must be non-empty.
// static_cast<u64> yields the enum's underlying number, so an unnamed LOGIN_RESULT 9 prints as
// "9".
template <typename E>
void append_named(Text_Builder& builder, std::string_view name, E value) {
    if (name.empty()) {
        append_text(builder, static_cast<u64>(value));
    } else {
        builder.append(name);
    }
}

}  // namespace

// ---- text forms ----

void append_text(Text_Builder& builder, PACKET_TYPE value) { append_named(builder, packet_type_name(value), value); }

// The name starts empty, and the switch has no default. An out-of-range value such as
// NODE_PACKET_TYPE 7 therefore keeps the empty name and prints as "7".
void append_text(Text_Builder& builder, NODE_PACKET_TYPE value) {
    std::string_view name;
    switch (value) {
        case NODE_PACKET_TYPE::NONE: name = "NONE"; break;
        case NODE_PACKET_TYPE::HELLO: name = "HELLO"; break;
        case NODE_PACKET_TYPE::MEMBERSHIP: name = "MEMBERSHIP"; break;
        case NODE_PACKET_TYPE::HEARTBEAT: name = "HEARTBEAT"; break;
        case NODE_PACKET_TYPE::NODE_RPC: name = "NODE_RPC"; break;
    }
    append_named(builder, name, value);
}

void append_text(Text_Builder& builder, RPC_NODE_ID value) {
    std::string_view name;
    switch (value) {
        case RPC_NODE_ID::NONE: name = "NONE"; break;
        case RPC_NODE_ID::DEBUG_PING: name = "DEBUG_PING"; break;
    }
    append_named(builder, name, value);
}

void append_text(Text_Builder& builder, ERROR_CODE value) {
    std::string_view name;
    switch (value) {
        case ERROR_CODE::NONE: name = "NONE"; break;
        case ERROR_CODE::MALFORMED_REQUEST: name = "MALFORMED_REQUEST"; break;
    }
    append_named(builder, name, value);
}

void append_text(Text_Builder& builder, LOGIN_RESULT value) {
    std::string_view name;
    switch (value) {
        case LOGIN_RESULT::NONE: name = "NONE"; break;
        case LOGIN_RESULT::OK: name = "OK"; break;
        case LOGIN_RESULT::UNKNOWN_ACCOUNT: name = "UNKNOWN_ACCOUNT"; break;
        case LOGIN_RESULT::ALREADY_LOGGED_IN: name = "ALREADY_LOGGED_IN"; break;
        case LOGIN_RESULT::ALREADY_AUTHENTICATED: name = "ALREADY_AUTHENTICATED"; break;
    }
    append_named(builder, name, value);
}

void append_text(Text_Builder& builder, REPLICATION_TYPE value) {
    std::string_view name;
    switch (value) {
        case REPLICATION_TYPE::NONE: name = "NONE"; break;
        case REPLICATION_TYPE::UPSERT: name = "UPSERT"; break;
        case REPLICATION_TYPE::UPDATE: name = "UPDATE"; break;
        case REPLICATION_TYPE::DESTROY: name = "DESTROY"; break;
    }
    append_named(builder, name, value);
}

}  // namespace tamrik
