// The leaf nodes' ticks, called by `update_node` (behaviour.cpp) with the
// elf's task as looked up for this tick (null when it is gone). Same threads
// and ownership as game/behaviour/behaviour.h.
#pragma once

#include "game/behaviour/behaviour.h"

namespace tamrik {

BehaviourReturnType update_walk_node(Elf* elf, WalkNode* node, Task* task, f32 dt);
BehaviourReturnType update_woodcut_node(Elf* elf, Task* task);
BehaviourReturnType update_mineore_node(Elf* elf, Task* task);
// Hit points one felling or mining strike takes: ability × multiplier,
// truncated, kept within [1, 2^31 - 1] (NaN gives 1).
s32 strike_damage(s32 ability, f32 multiplier);
// The leaf kinds whose work is not built yet: they fail, so the task fails
// with its state's reason instead of hanging.
BehaviourReturnType update_unbuilt_node(Elf* elf, BehaviourNode* node, Task* task);

}  // namespace tamrik
