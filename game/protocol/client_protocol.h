// The client protocol's enumerations: message types, error codes, login
// results, replication kinds and the ids of RPC requests and events, with
// their text forms for log lines; and the two enumerations of the
// server-to-server protocol (node message types, node RPC ids).
//
// Plain values: any thread.
#pragma once

#include "engine/types.h"
#include "generated/object_types.h"  // EXCHANGE_ACTION_RESULT, the exchange's verdict

namespace tamrik {

class Text_Builder;

enum class PACKET_TYPE : u8 {
    NONE = 0,
    ERROR = 1,
    LOGIN_REQUEST = 2,
    LOGIN_REPLY = 3,
    REPLICATION = 4,
    INPUT = 5,
    DEBUG_GROUP_STATS = 6,
    DEBUG_QUERY_GAME_STATE = 7,
    DEBUG_GAME_STATE_SNAPSHOT = 8,
    RPC = 9,
    RPC_EVENT = 10,
};

enum class ERROR_CODE : u8 {
    NONE = 0,
    MALFORMED_REQUEST = 1,
};

enum class LOGIN_RESULT : u8 {
    NONE = 0,
    OK = 1,
    UNKNOWN_ACCOUNT = 2,
    ALREADY_LOGGED_IN = 3,
    ALREADY_AUTHENTICATED = 4,
};

enum class REPLICATION_TYPE : u8 {
    NONE = 0,
    UPSERT = 1,
    UPDATE = 2,
    DESTROY = 3,
};

enum class RPC_CLIENT_ID : u16 {
    NONE = 0,
    ACCEPT_PLAYER_CONTRACT = 1,
    ASK_ORDER = 2,
    BID_ORDER = 3,
    BREAK_PLAYER_CONTRACT = 4,
    CANCEL_ORDER = 5,
    CRAFT_ORDER = 6,
    DEBUG_CLEAR_WORLD = 7,
    DEBUG_SET_WORLD_CLOCK = 8,
    DESUBSCRIBE_FROM_EXCHANGE = 9,
    EXCHANGE_DEPOSIT = 10,
    EXCHANGE_WITHDRAW = 11,
    GATHER = 12,
    GET_ASK_ORDERS = 13,
    GET_BID_ORDERS = 14,
    GET_ECONOMY_SNAPSHOT = 15,
    GET_EXCHANGE_ITEMS = 16,
    GET_PLAYER_TIMETABLE = 17,
    GET_TRANSACTIONS = 18,
    PROPOSE_PLAYER_CONTRACT = 19,
    REAP_WHEATS = 20,
    REJECT_PLAYER_CONTRACT = 21,
    REMOVE_CRAFT_ORDER = 22,
    SAVE_CAMERA_POSITION = 23,
    SELECT_HUNT_TARGET = 24,
    SELECT_ORE = 25,
    SELECT_TREE = 26,
    SET_PLAYER_TIMETABLE = 27,
    SPAWN_BED = 28,
    SPAWN_ELF = 29,
    SPAWN_ENTITY = 30,
    SPAWN_EXCHANGE = 31,
    SPAWN_STOCKPILE = 32,
    SPAWN_WALL = 33,
    SPAWN_WHEATS = 34,
    SPAWN_WORKSHOP = 35,
    SUBSCRIBE_CHUNK = 36,
    SUBSCRIBE_TO_EXCHANGE = 37,
    UNSUBSCRIBE_CHUNK = 38,
};
constexpr u16 RPC_CLIENT_ID_LAST = 38;

enum class RPC_SERVER_ID : u16 {
    NONE = 0,
    ASK_ORDERS_SNAPSHOT = 1,
    BID_ORDERS_SNAPSHOT = 2,
    CAMERA_POSITION_SNAPSHOT = 3,
    CHUNK_READY = 4,
    ECONOMY_SNAPSHOT = 5,
    EXCHANGE_ACTION_RESULT = 6,
    EXCHANGE_ITEMS_SNAPSHOT = 7,
    PLAYER_CONTRACT_SNAPSHOT = 8,
    PLAYER_CONTRACT_UPSERT = 9,
    PLAYER_LOGIN = 10,
    PLAYER_LOGOUT = 11,
    PLAYER_TIMETABLE_SNAPSHOT = 12,
    PLAYER_TIMETABLE_UPDATE_RESULT = 13,
    TRANSACTIONS_SNAPSHOT = 14,
    WORLD_CLOCK_SNAPSHOT = 15,
};

// The answer to a timetable command (PLAYER_TIMETABLE_UPDATE_RESULT event).
enum class PLAYER_TIMETABLE_UPDATE_RESULT : u8 {
    NONE = 0,
    OK = 1,
    INVALID_TIMETABLE = 2,
    MISSING_PLAYER = 3,
    PERSISTENCE_FAILED = 4,
};

// Byte 0 of every server-to-server message.
enum class NODE_PACKET_TYPE : u8 {
    NONE = 0,
    HELLO = 1,
    MEMBERSHIP = 2,
    HEARTBEAT = 3,
    NODE_RPC = 4,
};

// The call of a NODE_RPC message, right after its type byte.
enum class RPC_NODE_ID : u16 {
    NONE = 0,
    DEBUG_PING = 1,
};

// Text forms: the value's name; a value without a name prints as its number.
void append_text(Text_Builder& builder, PACKET_TYPE value);
void append_text(Text_Builder& builder, NODE_PACKET_TYPE value);
void append_text(Text_Builder& builder, RPC_NODE_ID value);
void append_text(Text_Builder& builder, ERROR_CODE value);
void append_text(Text_Builder& builder, LOGIN_RESULT value);
void append_text(Text_Builder& builder, REPLICATION_TYPE value);

}  // namespace tamrik
