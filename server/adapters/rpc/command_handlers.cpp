// The request handlers that queue a command: each builds its command from
// the request's values as received, queues it with the sender as actor and
// writes its line; the executor judges the command later in the same command
// phase, and the result's consumer answers (command_results.h).
#include <algorithm>
#include <string_view>

#include "engine/definitions.h"
#include "engine/utf8.h"
#include "game/simulation/authoritative_commands.h"
#include "generated/object_types.h"
#include "generated/rpc_dispatch.h"
#include "server/adapters/network_intake.h"
#include "server/adapters/rpc/command_results.h"

namespace tamrik {

namespace {

// Both read the server thread's client context at each call, so they name the client that context
// holds at that moment; every handler below uses them for the actor.
const Client_Context& sender() { return server_thread_context().network_client; }
player_id actor() { return sender().id; }

// True when the queue accepted the command; the world and work handlers drop the answer, so a
// refused command goes unanswered there.
bool enqueue(const AuthoritativeGameCommand& command) { return enqueue_authoritative_game_command(actor(), command); }

// The exchange requests answer a refused queue at once.
void enqueue_exchange_command(const AuthoritativeGameCommand& command, world_tile exchange_tile, block_id exchange) {
    // The answer goes to the context's player with INVALID_REQUEST and the tile and exchange id as
    // received.
    if (!enqueue(command)) {
        send_exchange_action_result(sender().player, exchange_tile, exchange, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    }
}

// A kept term's text is its first text_length bytes (clamped to the field);
// a contract row can hold it only as valid UTF-8 without a NUL byte.
bool contract_term_text_storable(const PlayerContractTerm& term) {
    // Negative lengths become 0 and lengths past the field become PLAYER_CONTRACT_TERM_TEXT_BYTES,
    // so the view never reads beyond that many bytes of term.text.
    const s64 length = std::clamp<s64>(term.text_length, 0, PLAYER_CONTRACT_TERM_TEXT_BYTES);
    const std::string_view text(term.text, static_cast<std::size_t>(length));
    // NUL is valid UTF-8, so utf8_valid alone would pass it; the separate search is what keeps NUL
    // bytes out.
    return text.find('\0') == std::string_view::npos && utf8_valid(text);
}

}  // namespace

// ---- world and work ----

void handle_rpc_spawn_bed(world_tile tile) {
    (void)enqueue(make_spawn_bed_command(tile));
    // The line is written whatever enqueue answered; the command is not yet judged at this point.
    log_info("[Server SpawnBed] authenticated and queued: owner=%, tile=%", actor(), tile);
}

void handle_rpc_spawn_exchange(world_tile tile) {
    (void)enqueue(make_spawn_exchange_command(tile));
    log_info("[Server SpawnExchange] authenticated and queued: owner=%, tile=%", actor(), tile);
}

void handle_rpc_spawn_wall(world_tile tile) {
    (void)enqueue(make_spawn_wall_command(tile));
    log_info("[Server SpawnWall] authenticated and queued: owner=%, tile=%", actor(), tile);
}

void handle_rpc_spawn_workshop(world_tile tile, u8 workshop_type) {
    (void)enqueue(make_spawn_workshop_command(tile, workshop_type));
    // The cast to WORKSHOP_TYPE is only for the log; the command gets the raw byte as received.
    log_info("[Server SpawnWorkshop] authenticated and queued: owner=%, tile=%, type=%", actor(), tile,
             static_cast<WORKSHOP_TYPE>(workshop_type));
}

// Start and end go in as received, in any order; judging the area is left to the executor.
void handle_rpc_spawn_wheats(world_tile start, world_tile end) {
    (void)enqueue(make_spawn_wheats_command(start, end));
    log_info("[Server SpawnWheats] authenticated and queued: owner=%, start=%, end=%", actor(), start, end);
}

void handle_rpc_reap_wheats(world_tile start, world_tile end) {
    (void)enqueue(make_reap_wheats_command(start, end));
    log_info(LOG_TOPIC_TASKS, "REAP_WHEAT_AREA queued: player=% start=% end=%", actor(), start, end);
}

void handle_rpc_gather(world_tile start, world_tile end) {
    (void)enqueue(make_gather_command(start, end));
    log_info(LOG_TOPIC_TASKS, "GATHER_BERRY_AREA queued: player=% start=% end=%", actor(), start, end);
}

void handle_rpc_select_ore(world_tile tile, block_id ore) {
    (void)enqueue(make_select_ore_command(tile, ore));
    log_info(LOG_TOPIC_TASKS, "MINE_ORE_TARGET queued: player=% ore=% pos=%", actor(), ore, tile);
}

void handle_rpc_select_tree(world_tile tile, block_id tree) {
    (void)enqueue(make_select_tree_command(tile, tree));
    log_info(LOG_TOPIC_TASKS, "CUT_TREE_TARGET queued: player=% tree=% pos=%", actor(), tree, tile);
}

void handle_rpc_select_hunt_target(entity_id target) {
    (void)enqueue(make_select_hunt_target_command(target));
    log_info(LOG_TOPIC_TASKS, "HUNT_TARGET queued: player=% target=%", actor(), target);
}

// Queues without a log line, as do the remaining world, craft-order and timetable handlers.
void handle_rpc_spawn_stockpile(world_tile start, world_tile end) { (void)enqueue(make_spawn_stockpile_command(start, end)); }

// The entity type is passed on as the raw byte received.
void handle_rpc_spawn_entity(u8 entity_type, world_tile tile) {
    (void)enqueue(make_spawn_entity_command(entity_type, tile));
}

// ---- craft orders ----

void handle_rpc_craft_order(block_id workshop, world_tile workshop_tile, u8 order_type, Type item, s32 amount) {
    (void)enqueue(make_craft_order_command(workshop_tile, workshop, order_type, item, amount));
}

// The request gives the workshop before its tile; the command maker takes the tile first.
void handle_rpc_remove_craft_order(block_id workshop, world_tile workshop_tile, craftorder_id craft_order) {
    (void)enqueue(make_remove_craft_order_command(workshop_tile, workshop, craft_order));
}

// ---- timetable ----

void handle_rpc_set_player_timetable(const PlayerTimetable& timetable) {
    (void)enqueue(make_set_player_timetable_command(timetable));
}

// ---- contracts ----

void handle_rpc_propose_player_contract(player_id liege, player_id vassal, const RpcContractTerms& terms,
                                        player_contract_id supersedes) {
    bool storable = true;
    // Every kept term must pass; once one fails, && skips the checks of the rest. With kept_count
    // 0 the proposal stays storable and the span is empty.
    for (s64 i = 0; i < terms.kept_count; ++i) storable = storable && contract_term_text_storable(terms.terms[i]);
    const std::span<const PlayerContractTerm> kept(terms.terms, static_cast<std::size_t>(terms.kept_count));
    // An unstorable proposal is never queued, since || stops before enqueue; both cases write the
    // same warning, which log_refused_contract_command also writes when the executor refuses.
    if (!storable || !enqueue(make_propose_player_contract_command(liege, vassal, kept, supersedes))) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%",
                    actor(), liege, vassal, supersedes);
    }
}

void handle_rpc_accept_player_contract(player_contract_id contract) {
    // Only a refused queue is logged here; a refusal by the executor is logged when the result is
    // consumed.
    if (!enqueue(make_accept_player_contract_command(contract))) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected player contract accept actor=% contract=%", actor(), contract);
    }
}

void handle_rpc_reject_player_contract(player_contract_id contract) {
    if (!enqueue(make_reject_player_contract_command(contract))) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected player contract rejection actor=% contract=%", actor(), contract);
    }
}

void handle_rpc_break_player_contract(player_contract_id contract) {
    if (!enqueue(make_break_player_contract_command(contract))) {
        log_warning(LOG_TOPIC_NETWORK, "Rejected player contract break actor=% contract=%", actor(), contract);
    }
}

// ---- exchange commands ----

void handle_rpc_ask_order(world_tile exchange_tile, block_id exchange, u8 item, s64 price, s64 volume) {
    // The item byte becomes an item type through item_type_from_id; price and volume pass
    // unchanged, and a refused queue is answered at once.
    enqueue_exchange_command(make_ask_order_command(exchange_tile, exchange, item_type_from_id(item), price, volume),
                             exchange_tile, exchange);
}

void handle_rpc_bid_order(world_tile exchange_tile, block_id exchange, u8 item, s64 price, s64 volume) {
    enqueue_exchange_command(make_bid_order_command(exchange_tile, exchange, item_type_from_id(item), price, volume),
                             exchange_tile, exchange);
}

// Deposits and withdrawals take an amount in place of price and volume, with the same immediate
// answer on refusal.
void handle_rpc_exchange_deposit(world_tile exchange_tile, block_id exchange, u8 item, s64 amount) {
    enqueue_exchange_command(make_exchange_deposit_command(exchange_tile, exchange, item_type_from_id(item), amount),
                             exchange_tile, exchange);
}

void handle_rpc_exchange_withdraw(world_tile exchange_tile, block_id exchange, u8 item, s64 amount) {
    enqueue_exchange_command(make_exchange_withdraw_command(exchange_tile, exchange, item_type_from_id(item), amount),
                             exchange_tile, exchange);
}

// The order kind and the 64-bit order id pass as received.
void handle_rpc_cancel_order(world_tile exchange_tile, block_id exchange, u8 order_type, u64 order) {
    enqueue_exchange_command(make_cancel_order_command(exchange_tile, exchange, order_type, order), exchange_tile,
                             exchange);
}

}  // namespace tamrik
