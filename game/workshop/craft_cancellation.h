// What a cancelled task gives back beyond its payload, filled into the task
// system's `task_cancel_hook()`:
// - a StockpileHaulTask its reserved stockpile tile (game/stockpile/stockpile_haul_tasks.h);
// - a CraftTask whose order is INPROGRESS leaves no order running and no
//   workshop CRAFTING without a crafter: when the workshop is CRAFTING and no
//   active CraftTask of another order there has its elf CRAFTING (a starved
//   crafter, a workshop restored CRAFTING), the cycle fails (workshop IDLE,
//   recipe cleared, order NONE); otherwise another order's cycle goes on and
//   only this order returns to NONE (CRAFT_ORDER UPDATE).
// Pauses and requeues never reach the hook.
//
// Threads: runs inside a cancellation, on the main thread or on the group
// thread stepping the worker; each release opens a cross-group scope naming
// what it writes (the world for stockpiles and task records, the workshop's
// group for its block and orders). Pointers are borrowed for the call.
#pragma once

#include "game/object/object.h"

namespace tamrik {

// The craft half; anything but a CraftTask is ignored.
void workshop_release_cancelled_craft(Task* task);
// Both halves, in the order of the kinds (the hook's body).
void release_cancelled_task_holdings(Task* task);

// Fills `task_cancel_hook()`. While no group steps.
void install_task_cancel_releases();

}  // namespace tamrik
