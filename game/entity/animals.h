// Cows and pigs: the wild animals. On their own they wander: idle for 1 to 3
// seconds, pick a random walkable tile within ten tiles, walk there along a
// path, eat for a while, and start over. One code serves both classes (the
// twin instances differ only in the record, the health of `init` and the
// assertion text of their update).
//
// The step (`update_cow`, `update_pig`, the step entries of
// game/world/step_hooks.h) runs the state machine in place on the stored
// record after taking a snapshot of the replicated fields, and publishes an
// ENTITY UPDATE exactly when one of them changed. It allocates nothing,
// apart from the path search of a wander decision.
//
// Random numbers: each draw is the low 24 bits of the calling thread's
// generator (engine/context.h) divided by 2^24 - 1, so a group draws from
// its own thread's sequence.
//
// Threads: the group thread that steps the animal; it writes only the
// animal's record and its own group's journal. The path search and the
// walkability tests read the chunk map.
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// The seconds of the think timer: THINK_BASE + THINK_SPAN * r.
inline constexpr f32 ANIMAL_THINK_BASE_SECONDS = 1.0f;
inline constexpr f32 ANIMAL_THINK_SPAN_SECONDS = 2.0f;
// A wander offset per axis, in tiles: r * SPAN - HALF.
inline constexpr f32 ANIMAL_WANDER_SPAN_TILES = 20.0f;
inline constexpr f32 ANIMAL_WANDER_HALF_TILES = 10.0f;
inline constexpr f32 ANIMAL_WORLD_UNITS_PER_TILE = 32.0f;
// Walking.
inline constexpr f32 ANIMAL_WAYPOINT_RADIUS = 0.2f;
inline constexpr f32 ANIMAL_WAYPOINT_ACCELERATION_DIVISOR = 40.0f;
inline constexpr f32 ANIMAL_STEERING_GAIN = 1000.0f;
inline constexpr f32 ANIMAL_VELOCITY_DAMPING = 15.0f;
inline constexpr f32 ANIMAL_PATHLESS_FACTOR_PER_SECOND = 100.0f;
inline constexpr f32 ANIMAL_FINISH_RADIUS = 0.1f;
// Eating.
inline constexpr f32 ANIMAL_MEAL_SECONDS = 5.0f;
// The 24-bit draw and its scale to [0, 1].
inline constexpr u64 ANIMAL_RANDOM_MASK = 0xFFFFFF;
inline constexpr f32 ANIMAL_RANDOM_SCALE = 16777215.0f;

// A draw in [0, 1] from the calling thread's generator.
f32 animal_random_unit();

// The state machines: change only the record given.
void update_cow_state(Cow* cow, f32 dt);
void update_pig_state(Pig* pig, f32 dt);

// entity_domain_state_changed, or target_p, state, eatingspeed or
// eatingtimer differs.
bool cow_domain_state_changed(const Cow* before, const Cow* after);
bool pig_domain_state_changed(const Pig* before, const Pig* after);

// One step: the state machine, then an ENTITY UPDATE when a replicated field
// changed ("cow update publication failed entity=%" /
// "pig update publication failed entity=%" when refused).
void update(Cow* cow, f32 dt);
void update(Pig* pig, f32 dt);

}  // namespace tamrik
