/*
 * Executes the exchange commands and connects the exchange's request layer to the task system.
 * execute_authoritative_exchange_command resolves the actor, the player and the exchange. It then
 * dispatches on the command kind through run_exchange_request and folds the exchange's answer into
 * a command result. install_exchange_task_services writes the file-local task makers into
 * exchange_task_services(), so code that reads those services can make and remove deposit and
 * withdraw tasks and wake idle elves. The starting bundle spawns Gold, then an Axe, and records
 * both only once both exist.
 */
#include "game/simulation/exchange_commands.h"

#include "engine/assert.h"
#include "game/changes/committed_change_recorders.h"
#include "game/economy/exchange_lifecycle.h"
#include "game/economy/exchange_requests.h"
#include "game/economy/order_books.h"
#include "game/player.h"
#include "game/task/tasks.h"
#include "game/world/chunk.h"

namespace tamrik {

namespace {

// Maps each of the five exchange kinds onto its request. Deposit and withdraw take the player
// object, while bid, ask and cancel take only the actor id. Any other kind reaches default and
// answers INVALID_REQUEST, so a command routed here by mistake changes nothing.
EXCHANGE_ACTION_RESULT run_exchange_request(const AuthoritativeGameCommandEntry& entry, Exchange* exchange,
                                            Player* player) {
    const AuthoritativeGameCommand& command = entry.command;
    switch (command.kind) {
        case AuthoritativeGameCommandKind::EXCHANGE_DEPOSIT:
            return exchange_request_deposit(exchange, player, command.exchange_deposit.item,
                                            command.exchange_deposit.amount);
        case AuthoritativeGameCommandKind::EXCHANGE_WITHDRAW:
            return exchange_request_withdraw(exchange, player, command.exchange_withdraw.item,
                                             command.exchange_withdraw.amount);
        case AuthoritativeGameCommandKind::EXCHANGE_BID:
            return exchange_place_bid(exchange, entry.actor_id, command.exchange_bid.item, command.exchange_bid.price,
                                      command.exchange_bid.volume);
        case AuthoritativeGameCommandKind::EXCHANGE_ASK:
            return exchange_place_ask(exchange, entry.actor_id, command.exchange_ask.item, command.exchange_ask.price,
                                      command.exchange_ask.volume);
        case AuthoritativeGameCommandKind::EXCHANGE_CANCEL_ORDER:
            // The payload's order type is cast to ORDER_TYPE as it stands and passed on together
            // with the order id.
            return exchange_cancel_order(exchange, entry.actor_id,
                                         static_cast<ORDER_TYPE>(command.exchange_cancel_order.order_type),
                                         command.exchange_cancel_order.order);
        default: return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    }
}

// Builds a deposit task at the exchange's position in HAUL_STATE::START. It names the stack to
// carry, and the item type by its name string, then adds the task as a root of the manager. It
// returns null when the manager, the exchange or the item class is null, and it journals nothing
// itself.
Task* create_deposit_task(TaskManager* manager, Exchange* exchange, item_id stack, Type item_class, s64 amount,
                          player_id owner) {
    if (manager == nullptr || exchange == nullptr || item_class == nullptr) return nullptr;
    ExchangeDepositTask task;
    init_new_task(&task, owner, task_id{});
    task.location = exchange->pos;
    task.haul_state = HAUL_STATE::START;
    task.itemid = stack;
    task.exchangeid = exchange->id;
    task.item_type_name = std::string(item_class->name);
    task.amount = amount;
    return task_add_root(manager, task);
}

// Like create_deposit_task, but with no stack and no haul state set: a withdraw names only the
// type and amount to take from the exchange.
Task* create_withdraw_task(TaskManager* manager, Exchange* exchange, Type item_class, s64 amount, player_id owner) {
    if (manager == nullptr || exchange == nullptr || item_class == nullptr) return nullptr;
    ExchangeWithdrawTask task;
    init_new_task(&task, owner, task_id{});
    task.location = exchange->pos;
    task.exchangeid = exchange->id;
    task.item_type_name = std::string(item_class->name);
    task.amount = amount;
    return task_add_root(manager, task);
}

void remove_exchange_task(TaskManager*, Task* task) { (void)task_remove_from_storage(task); }

// The player is looked up by id when the notification happens, so an id that is no longer in the
// table notifies nobody.
void notify_idle_elves(player_id id) {
    if (Player* player = get_player(id)) notify_idle_elf_of_new_task(player);
}

}  // namespace

// TASK_CREATED counts as success alongside OK, and created_count is 1 for both. Example: a deposit
// answered TASK_CREATED gives ok true, created_count 1, error NONE; INSUFFICIENT-style refusals
// give ok false and count 0.
AuthoritativeGameCommandResult exchange_command_result(const AuthoritativeGameCommandEntry& entry,
                                                       block_id exchange, EXCHANGE_ACTION_RESULT action) {
    const bool ok = action == EXCHANGE_ACTION_RESULT::OK || action == EXCHANGE_ACTION_RESULT::TASK_CREATED;
    AuthoritativeGameCommandResult result{};
    result.ok = ok;
    result.kind = static_cast<u8>(entry.command.kind);
    result.actor_id = entry.actor_id;
    result.object_id = exchange.value;
    result.created_count = ok ? 1 : 0;
    result.exchange_result = static_cast<u8>(action);
    result.error = ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED;
    return result;
}

AuthoritativeGameCommandResult execute_authoritative_exchange_command(const AuthoritativeGameCommandEntry& entry) {
    // The payload supplies both the tile and the exchange id; that id is the object_id of every
    // result from here, including the early failures.
    const auto [tile, exchange_id] = exchange_command_target(entry.command);
    if (entry.actor_id.value == 0) {
        return exchange_command_result(entry, exchange_id, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    }
    Player* player = get_player(entry.actor_id);
    Exchange* exchange = get_exchange_in_ready_chunk(tile, exchange_id);
    if (player == nullptr || exchange == nullptr) {
        return exchange_command_result(entry, exchange_id, EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    }
    return exchange_command_result(entry, exchange_id, run_exchange_request(entry, exchange, player));
}

// Each of the four service entries is overwritten, so calling this again stores the same pointers.
// The services hold these makers only after this has run.
void install_exchange_task_services() {
    ExchangeTaskServices& services = exchange_task_services();
    services.create_deposit_task = &create_deposit_task;
    services.create_withdraw_task = &create_withdraw_task;
    services.remove_task = &remove_exchange_task;
    services.notify_idle_elves = &notify_idle_elves;
}

// A function-local static created on first use. A test can replace gold or axe through this
// reference, and the replacement stays for every later bundle.
StartingBundleSpawners& starting_bundle_spawners() {
    static StartingBundleSpawners spawners;
    return spawners;
}

// The issued flag is checked first, so a repeat call returns true and spawns nothing. Gold comes
// before the Axe so that an Axe failure can roll the Gold back, and neither spawn is recorded
// until both exist. The flag is set only after recording, so a failed call leaves it false and the
// next call tries again.
bool issue_authoritative_starting_bundle(player_id id, world_tile tile) {
    Player* player = get_player(id);
    if (player == nullptr) return false;
    if (player->starting_bundle_issued) return true;
    const StartingBundleSpawners& spawn = starting_bundle_spawners();
    const ItemSpawnResult gold = spawn.gold(id, tile, STARTING_BUNDLE_GOLD);
    if (!gold.ok) return false;
    const ItemSpawnResult axe = spawn.axe(id, tile);
    if (!axe.ok) {
        const bool undone = rollback_unpublished_item_spawn(gold, STARTING_BUNDLE_GOLD);
        tamrik_assert(undone, "starting bundle Gold rollback failed player=% stack=%", id, gold.id);
        return false;
    }
    // Both records are taken before the single assert, so a failed Gold record does not skip
    // recording the Axe.
    const bool gold_recorded = record_item_spawn_committed_change(gold);
    const bool axe_recorded = record_item_spawn_committed_change(axe);
    tamrik_assert(gold_recorded && axe_recorded, "starting bundle publication failed player=% gold=% axe=%", id,
                  gold.id, axe.id);
    player->starting_bundle_issued = true;
    notify_idle_elf_of_new_task(player);
    return true;
}

}  // namespace tamrik
