// Deposits and withdrawals: the requests that bring goods and gold into an
// exchange and take them out through work tasks, and what those tasks do at
// the exchange when their elf gets there.
//
// A deposit request reserves the player's stacks lying in the world or in
// stockpiles and makes one deposit task per stack; the elf carries the stack
// (or the task's share of it) into the exchange, where it becomes a free
// asset (exchange_deposit_delivery). A withdrawal request reserves the units
// at the exchange and makes one withdrawal task; its elf puts them on the
// ground beside the exchange (exchange_withdrawal_delivery), and cancelling
// the task releases them (exchange_withdrawal_cancelled).
//
// The tasks themselves belong to the task managers: the requests make them
// through ExchangeTaskServices, which the task subsystem installs. Until it
// does, a request cannot make its task and answers as for a player without a
// task manager.
//
// Decided behaviour: a withdrawal delivery whose stack cannot be put on the
// ground gives the consumed units back reserved (not free), so the task's
// cancellation releases them exactly once.
//
// Threads: the requests run on the main thread in the command phase. The
// deliveries and the cancellation run in the drop steps on the chunk-group
// thread stepping the elf; each call takes the cross-group guard itself for
// the whole step (the exchange's assets as exchange_assets.h names them, the
// carried stack's pool, the pool and journal of the group where a stack
// lands), so a caller needs no scope of its own and may already hold one
// that names all of it.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct TaskManager;

// What the task subsystem provides (null: not installed).
struct ExchangeTaskServices {
    // An ExchangeDepositTask (common header: a new id, the owner, no parent,
    // QUEUED, revision 1; location the exchange's tile, haul START, the
    // stack, the exchange's block id, the class name, the amount) added as a
    // root task of the manager; nothing journalled. Null when it cannot be
    // made. The task stays where it is until it is removed.
    Task* (*create_deposit_task)(TaskManager* manager, Exchange* exchange, item_id stack, Type item_class, s64 amount,
                                 player_id owner) = nullptr;
    // The same for an ExchangeWithdrawTask (location, exchange, class name,
    // amount).
    Task* (*create_withdraw_task)(TaskManager* manager, Exchange* exchange, Type item_class, s64 amount,
                                  player_id owner) = nullptr;
    // Takes a task made by the calls above out of its manager's storage.
    void (*remove_task)(TaskManager* manager, Task* task) = nullptr;
    // Sends the player's idle elf workers to look for work.
    void (*notify_idle_elves)(player_id player) = nullptr;
};
ExchangeTaskServices& exchange_task_services();

// ---- requests ----

// INVALID_REQUEST unless the exchange and the player are given, amount >= 1
// and the class is Gold or tradeable; TASK_CREATED when the tasks were made;
// otherwise INSUFFICIENT_ITEMS (for gold too).
EXCHANGE_ACTION_RESULT exchange_request_deposit(Exchange* exchange, Player* player, Type item_class, s64 amount);
// As the deposit; a failure answers INSUFFICIENT_GOLD for gold and
// INSUFFICIENT_ITEMS for anything else.
EXCHANGE_ACTION_RESULT exchange_request_withdraw(Exchange* exchange, Player* player, Type item_class, s64 amount);

// All or nothing: picks the player's free stacks of the class lying in the
// world or in stockpiles (chunk groups in slot order, each pool in order)
// until the amount is met, reserves them, makes one deposit task per stack
// (its share: the whole stack, the last one only what is still needed),
// records each task tree's creation and each stack's UPDATE, and wakes the
// player's idle elves. False, nothing changed, when the exchange, the
// player, its task manager or the services are missing, amount < 1, too few
// units qualify or a task cannot be made.
bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, Type item_class, s64 amount);
// Reserves the amount at the exchange and makes one withdrawal task; false,
// nothing changed, when something is missing, amount < 1, the reservation is
// refused or the task cannot be made.
bool create_exchange_withdraw_task(Exchange* exchange, Player* player, Type item_class, s64 amount);
// TASK_TREE CREATE of the task (revision 1, global journal); false when
// exchange or task is missing.
bool record_exchange_task_tree_created(Exchange* exchange, Task* task);

// ---- at the exchange (the drop steps call these) ----

// The deposit's stack arrives: false without any change when the exchange
// or the live stack is missing, the stack is not the owner's or not of the
// class, amount < 1 or the stack holds fewer. A stack of exactly the amount
// moves into the exchange (its reservation cleared); a larger one gives a new
// stack of the amount to the exchange and the rest, no longer reserved, is
// put on the ground at remainder_tile (a tile of a chunk with a group: the
// elf's). A move that fails puts everything back. On success the new stack's
// ITEM CREATE (when the stack was split) and the owner's assets change are
// recorded. The caller then marks the task delivered.
bool exchange_deposit_delivery(Exchange* exchange, player_id owner, item_id stack, Type item_class, s64 amount,
                               world_tile remainder_tile);
// The withdrawal's units leave: false when the exchange is missing or fewer
// than amount units are reserved; else they are consumed and a new stack of
// the amount is put on the ground at tile (merging into the owner's stack of
// the class lying there), published, and the owner's assets change recorded.
// When the ground refuses the stack, the units stay reserved and nothing is
// recorded: false.
bool exchange_withdrawal_delivery(Exchange* exchange, player_id owner, Type item_class, s64 amount, world_tile tile);
// A withdrawal task was cancelled: its amount is released.
bool exchange_withdrawal_cancelled(Exchange* exchange, player_id owner, Type item_class, s64 amount);

}  // namespace tamrik
