/*
 * Steps cows and pigs through a three-state loop each tick and journals a step that changed their
 * visible fields. In IDLE, a think timer counts down; then a random nearby tile is chosen, a path
 * is found with a_star, and the state becomes WALKING. WALKING follows the path's tiles from the
 * back, steering toward each one; it turns to EATING near the final target, or back to IDLE when
 * the next tile is blocked. EATING counts a meal timer down and then returns to IDLE. update
 * snapshots chosen fields, runs the step, and records an UPDATE only when a snapshotted field
 * differs.
 */
#include "game/entity/animals.h"

#include "engine/assert.h"
#include "engine/context.h"
#include "game/changes/committed_change_recorders.h"
#include "game/entity/entity.h"
#include "game/navigation/pathfinding.h"
#include "game/world/chunk.h"
#include "game/world/step_hooks.h"

namespace tamrik {

namespace {

// The fields the comparison reads, taken before the step (the record itself,
// with its path and slots, is not copied).
template <typename T>
struct AnimalSnapshot {
    Type entity_type;
    entity_id id;
    player_id owner_id;
    world_pos p;
    vec2 v;
    vec2 a;
    s32 health;
    ENTITY_STATE lifecycle_state;
    world_pos target_p;
    // Each animal type's own state enum, so one snapshot template serves both cows and pigs.
    decltype(T::state) state;
    f32 eatingspeed;
    f32 eatingtimer;
};

template <typename T>
AnimalSnapshot<T> snapshot_of(const T& animal) {
    return {animal.entity_type, animal.id,     animal.owner_id, animal.p,           animal.v,     animal.a,
            animal.health,      animal.lifecycle_state, animal.target_p, animal.state, animal.eatingspeed,
            animal.eatingtimer};
}

template <typename T>
bool snapshot_changed(const AnimalSnapshot<T>& before, const T& after) {
    // wander_think_timer and path are not compared, so a step that only counts the think timer
    // down journals nothing.
    return before.entity_type != after.entity_type || before.id != after.id || before.owner_id != after.owner_id ||
           !(before.p == after.p) || !(before.v == after.v) || !(before.a == after.a) ||
           before.health != after.health || before.lifecycle_state != after.lifecycle_state ||
           !(before.target_p == after.target_p) || before.state != after.state ||
           before.eatingspeed != after.eatingspeed || before.eatingtimer != after.eatingtimer;
}

template <typename T>
bool animal_domain_state_changed(const T* before, const T* after) {
    if (entity_domain_state_changed(before, after)) return true;
    // When either side is null, the entity comparison alone decides; the animal fields are
    // compared only when both records exist.
    if (before == nullptr || after == nullptr) return false;
    return !(before->target_p == after->target_p) || before->state != after->state ||
           before->eatingspeed != after->eatingspeed || before->eatingtimer != after->eatingtimer;
}

f32 think_seconds() { return ANIMAL_THINK_BASE_SECONDS + ANIMAL_THINK_SPAN_SECONDS * animal_random_unit(); }

// Turns a random value into a tile offset and then into world units: r = 0.5 gives 0.5 ×
// ANIMAL_WANDER_SPAN_TILES − ANIMAL_WANDER_HALF_TILES tiles.
f32 wander_offset(f32 r) { return (r * ANIMAL_WANDER_SPAN_TILES - ANIMAL_WANDER_HALF_TILES) * ANIMAL_WORLD_UNITS_PER_TILE; }

template <typename T>
void step_idle(T& animal, f32 dt) {
    using State = decltype(T::state);
    // A negative timer marks an animal that has not thought yet. It gets a fresh interval and
    // waits a full one before wandering.
    if (animal.wander_think_timer < 0.0f) {
        animal.wander_think_timer = think_seconds();
        return;
    }
    animal.wander_think_timer -= dt;
    if (animal.wander_think_timer > 0.0f) return;
    animal.wander_think_timer = think_seconds();
    const f32 r2 = animal_random_unit();
    const f32 r3 = animal_random_unit();
    const vec2 offset{wander_offset(r2), wander_offset(r3)};
    const world_tile start = world_to_tile(animal.p);
    const world_tile goal = world_to_tile(animal.p + offset);
    // If the chosen tile is the current one, or cannot be walked, this turn is skipped. The timer
    // was already reset, so the next attempt comes one interval later.
    if (goal == start) return;
    if (!is_traversable(goal)) return;
    PathResult found = a_star(start, goal);
    if (found.ok) {
        // The path's back is the next tile to visit, so popping it drops the start tile, and
        // step_walking then consumes tiles from the back.
        animal.path.swap(found.path);
        if (!animal.path.empty()) animal.path.pop_back();  // the start tile
    }
    animal.state = State::WALKING;
}

template <typename T>
void step_walking(T& animal, f32 dt) {
    using State = decltype(T::state);
    world_tile next = world_to_tile(animal.target_p);
    if (!animal.path.empty()) next = animal.path.back();
    // The next tile is checked on every step, so a tile that becomes blocked mid-walk stops the
    // animal and returns it to IDLE with no motion.
    if (!is_traversable_for_pathfinding(next)) {
        animal.path.clear();
        animal.a = vec2{};
        animal.v = vec2{};
        animal.target_p = animal.p;
        animal.state = State::IDLE;
        return;
    }
    if (!animal.path.empty()) {
        animal.target_p = tile_to_world(next);
        if (distance(animal.p, animal.target_p) < ANIMAL_WAYPOINT_RADIUS) {
            // The waypoint is reached: the animal does not move this step.
            animal.path.pop_back();
            animal.a = animal.a / ANIMAL_WAYPOINT_ACCELERATION_DIVISOR;
            return;
        }
        const vec2 dir = tamrik_normalize(animal.target_p - animal.p, 0.0f, vec2{});
        // Steers toward the waypoint, minus damping proportional to velocity. Velocity and then
        // position are advanced by plain Euler steps of dt.
        animal.a = dir * ANIMAL_STEERING_GAIN - animal.v * ANIMAL_VELOCITY_DAMPING;
        animal.v = animal.v + animal.a * dt;
        animal.p = animal.p + animal.v * dt;
        return;
    }
    // Once the path is used up, arriving within ANIMAL_FINISH_RADIUS of the target stops the
    // animal and starts it eating.
    if (distance(animal.p, animal.target_p) < ANIMAL_FINISH_RADIUS) {
        animal.a = vec2{};
        animal.v = vec2{};
        animal.target_p = animal.p;
        animal.state = State::EATING;
        return;
    }
    animal.v = animal.v * (ANIMAL_PATHLESS_FACTOR_PER_SECOND * dt);
    animal.p = animal.p + animal.v * dt;
}

template <typename T>
void step_eating(T& animal, f32 dt) {
    using State = decltype(T::state);
    animal.eatingtimer -= animal.eatingspeed * dt;
    // The countdown is scaled by eatingspeed. When it finishes, the timer is refilled for the next
    // meal.
    if (animal.eatingtimer <= 0.0f) {
        animal.eatingtimer = ANIMAL_MEAL_SECONDS;
        animal.state = State::IDLE;
    }
}

template <typename T>
void update_animal_state(T* animal, f32 dt) {
    using State = decltype(T::state);
    switch (animal->state) {
        case State::IDLE: return step_idle(*animal, dt);
        case State::WALKING: return step_walking(*animal, dt);
        case State::EATING: return step_eating(*animal, dt);
        default: return;
    }
}

template <typename T>
void update_animal(T* animal, f32 dt, const char* failure) {
    const AnimalSnapshot<T> before = snapshot_of(*animal);
    update_animal_state(animal, dt);
    // Unchanged steps are skipped, so the journal receives no no-op updates.
    if (!snapshot_changed(before, *animal)) return;
    const bool published = record_entity_committed_change(animal, CommittedWorldOperation::UPDATE);
    // A refused publication is treated as an assertion failure, with the animal's id in the
    // message.
    tamrik_assert(published, failure, animal->id);
}

}  // namespace

f32 animal_random_unit() {
    return static_cast<f32>(random_next_u64() & ANIMAL_RANDOM_MASK) / ANIMAL_RANDOM_SCALE;
}

void update_cow_state(Cow* cow, f32 dt) { update_animal_state(cow, dt); }
void update_pig_state(Pig* pig, f32 dt) { update_animal_state(pig, dt); }

bool cow_domain_state_changed(const Cow* before, const Cow* after) { return animal_domain_state_changed(before, after); }
bool pig_domain_state_changed(const Pig* before, const Pig* after) { return animal_domain_state_changed(before, after); }

void update(Cow* cow, f32 dt) { update_animal(cow, dt, "cow update publication failed entity=%"); }
void update(Pig* pig, f32 dt) { update_animal(pig, dt, "pig update publication failed entity=%"); }

// Adapters that forward a chunk group's animal to update.
void update_cow(ChunkGroup&, Cow& cow, f32 dt) { update(&cow, dt); }
void update_pig(ChunkGroup&, Pig& pig, f32 dt) { update(&pig, dt); }

}  // namespace tamrik
