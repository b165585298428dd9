// The cross-group guard: how a chunk-group thread reaches data of another
// group, and the global structures, while all eight groups step at once.
//
// Locks, in the one order every thread takes them:
//   1. group mutexes (`ChunkGroup.mutex`), ascending group id;
//   2. the world mutex (global journal, task managers, stockpiles, exchange
//      assets and whatever else belongs to no group), always last;
//   3. the item locator index's shard locks, innermost (taken inside its
//      own calls, never held across one).
//
// The own-group path. While a group steps, its thread holds its own mutex
// around each unit of work (one entity's step, one chunk's blocks, the
// per-chunk hooks): `OwnGroupUnit`. Nobody else wants it in the normal
// case, so the lock is uncontended; an animal, a growing bush or an elf at
// home takes no other lock.
//
// A cross-group operation (a move with its capture, publication and restore,
// a search with its reservation, a bed claim's test and set, an event with its
// journal entry) names every group it touches, and the world when it touches
// a global structure, up front in a `GroupGuardSet` and opens one
// `CrossGroupScope` for the whole operation: the scope takes the missing
// mutexes in ascending order (dropping the own mutex first and taking it
// again in its place when a lower one is needed), so the operation takes
// effect whole, as if the groups ran one after another, and two threads can
// never wait on each other in a circle. A nested scope whose set is already
// held costs a mask test; a nested scope that would need a group (or the
// world) out of order is a broken invariant (assertion): name it in the outer
// set. A scope keeps nothing past its end: the operation keeps ids, not
// pool, slot or block pointers of another group.
//
// Who is guarded: only a chunk-group thread inside its run (between the group
// barriers). The main thread, generation workers and plain test threads open
// scopes that do nothing: the barrier schedule keeps the main thread apart
// from the groups, and the others never touch group data.
//
// Checks: debug and sanitizer builds assert on a write to a group's pool,
// world slots, entity storage records or journal, and on a write to a global
// structure, by a group thread that does not hold the matching mutex
// (`group_guard_check_write`, `world_guard_check_write`); release builds skip
// the test.
//
// Threads: everything here keeps its bookkeeping in thread-local state; the
// mutexes live in the groups and in this module.
#pragma once

#include "engine/math.h"
#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

struct ChunkGroup;

// The bit of the world mutex in a held mask, above the eight group bits.
inline constexpr u32 GROUP_GUARD_WORLD_BIT = 1u << 8;

// True when the writes of a group thread are checked (debug and sanitizer builds).
bool group_guard_checks_enabled();

// ---- the thread's role ----

// Called by a group thread around its work of one frame.
void group_guard_begin_run(ChunkGroup& group);
void group_guard_end_run();
// The group whose run the calling thread is in; null off group threads.
ChunkGroup* group_guard_running_group();
// The mask of mutexes the calling thread holds (group slot bits, world bit).
u32 group_guard_held_mask();

// Holds the own group's mutex for one unit of work of the group's thread.
// Does nothing off a group thread. Units do not nest.
class OwnGroupUnit {
public:
    explicit OwnGroupUnit(ChunkGroup& group);
    ~OwnGroupUnit();
    OwnGroupUnit(const OwnGroupUnit&) = delete;
    OwnGroupUnit& operator=(const OwnGroupUnit&) = delete;

private:
    ChunkGroup* group_ = nullptr;
};

// The groups (and the world) an operation touches.
class GroupGuardSet {
public:
    // Null, an inactive group and id 0 add nothing.
    void add(const ChunkGroup* group);
    void add(chunk_group_id id);
    // The group of the loaded chunk that holds the tile, if any.
    void add_tile(world_tile tile);
    // The group that steps the entity (entity index), if any.
    void add_entity(entity_id id);
    // Every active group.
    void add_all_groups();
    void add_world() { mask_ |= GROUP_GUARD_WORLD_BIT; }
    u32 mask() const { return mask_; }
    void add(const GroupGuardSet& other) { mask_ |= other.mask_; }
    bool covers(const GroupGuardSet& other) const { return (other.mask_ & ~mask_) == 0; }

private:
    u32 mask_ = 0;
};

// Takes what the set names and the calling thread does not hold yet (see the
// header comment); gives back at its end what it took, keeping the own mutex.
class CrossGroupScope {
public:
    explicit CrossGroupScope(const GroupGuardSet& set);
    ~CrossGroupScope();
    CrossGroupScope(const CrossGroupScope&) = delete;
    CrossGroupScope& operator=(const CrossGroupScope&) = delete;

private:
    u32 taken_ = 0;
};

// Runs fn under the set that build(set) names. build is run again once the
// locks are held (it may then read what the held locks guard, such as a
// stack's holder); when it names more than is held (a stack moved to another
// pool meanwhile, or its holder needs the world), the locks are given back
// and taken again for the union. The set only grows, so this ends. Off group
// threads fn runs at once.
template <typename Build, typename Fn>
decltype(auto) with_group_guard(Build&& build, Fn&& fn) {
    if (group_guard_running_group() == nullptr) return fn();
    GroupGuardSet wanted;
    build(wanted);
    for (;;) {
        CrossGroupScope scope(wanted);
        GroupGuardSet again;
        build(again);
        if (wanted.covers(again)) return fn();
        wanted.add(again);
    }
}

// True when the calling thread may read or write the group's data now: off a
// group thread, or holding the group's mutex.
bool group_guard_holds(const ChunkGroup* group);

// ---- checks ----

// Debug and sanitizer builds: stops the process when a group thread writes
// the group's data without holding its mutex. what names the data.
void group_guard_check_write(const ChunkGroup* group, const char* what);
void group_guard_check_write(chunk_group_id id, const char* what);
// The same for a global structure and the world mutex.
void world_guard_check_write(const char* what);

}  // namespace tamrik
