/*
 * Keeps, per thread, the group run the thread is in and a bitmask of the mutexes it holds (group
 * slot bits 0 to 7, world bit 8), and every guard call reads or updates that mask. OwnGroupUnit
 * takes the own group's mutex for one unit of work. CrossGroupScope wants the set's mask minus
 * what is held, takes the missing group mutexes in ascending slot order and the world mutex last,
 * and its destructor gives back exactly what it took. On a thread with no begun run, scopes, units
 * and checks return at once; release builds compile the write checks away.
 */
#include "game/world/group_guard.h"

#include <bit>
#include <mutex>

#include "engine/assert.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"

namespace tamrik {

namespace {

#if !defined(NDEBUG) || defined(TAMRIK_SANITIZER_BUILD)
constexpr bool CHECK_WRITES = true;
#else
constexpr bool CHECK_WRITES = false;
#endif

// One bit per group slot; with eight groups this is the low byte, which leaves bit 8 free for
// GROUP_GUARD_WORLD_BIT.
constexpr u32 GROUP_BITS = (1u << CHUNK_GROUP_COUNT) - 1;

std::mutex the_world_mutex;

// The calling thread's run and what it holds.
thread_local ChunkGroup* running_group = nullptr;
// Bit i set means this thread holds slot i's mutex; only OwnGroupUnit and CrossGroupScope change
// it, so it always matches the locks actually held.
thread_local u32 held = 0;

// Id 1 maps to bit 0 and id 8 to bit 7, e.g. id 3 gives 1u << 2 = 4.
u32 slot_bit(const ChunkGroup* group) { return 1u << ((group->id.value - 1) % CHUNK_GROUP_COUNT); }

std::mutex& group_mutex(u32 slot) { return world_tilemap().groups[slot].mutex; }

// Ascending slot order is the single order every group thread uses, so two threads locking
// overlapping masks cannot wait on each other in a circle.
void lock_slots_ascending(u32 mask) {
    for (u32 slot = 0; slot < CHUNK_GROUP_COUNT; ++slot) {
        if (mask & (1u << slot)) group_mutex(slot).lock();
    }
}

void unlock_slots_descending(u32 mask) {
    for (u32 slot = CHUNK_GROUP_COUNT; slot-- > 0;) {
        if (mask & (1u << slot)) group_mutex(slot).unlock();
    }
}

}  // namespace

bool group_guard_checks_enabled() { return CHECK_WRITES; }

void group_guard_begin_run(ChunkGroup& group) {
    tamrik_assert(held == 0, "group % begins its run holding guard mask %", group.id, held);
    running_group = &group;
}

void group_guard_end_run() {
    tamrik_assert(held == 0, "group % ends its run holding guard mask %", running_group, held);
    running_group = nullptr;
}

ChunkGroup* group_guard_running_group() { return running_group; }

u32 group_guard_held_mask() { return held; }

bool group_guard_holds(const ChunkGroup* group) {
    if (running_group == nullptr) return true;
    return group != nullptr && (held & slot_bit(group)) != 0;
}

OwnGroupUnit::OwnGroupUnit(ChunkGroup& group) {
    // Off a group run group_ stays null, so the destructor unlocks nothing.
    if (running_group == nullptr) return;
    tamrik_assert(held == 0, "group % opens a unit of work holding guard mask %", group.id, held);
    group_ = &group;
    group.mutex.lock();
    // Exactly the own bit; the destructor asserts this, catching a scope still open when the unit
    // ends.
    held = slot_bit(&group);
}

OwnGroupUnit::~OwnGroupUnit() {
    if (group_ == nullptr) return;
    tamrik_assert(held == slot_bit(group_), "group % closes a unit of work holding guard mask %", group_->id, held);
    held = 0;
    group_->mutex.unlock();
}

void GroupGuardSet::add(const ChunkGroup* group) {
    // Id 0 and inactive groups are skipped, so the mask names only groups stepping this frame.
    if (group == nullptr || group->id.value == 0 || !group->active) return;
    mask_ |= slot_bit(group);
}

void GroupGuardSet::add(chunk_group_id id) {
    if (id.value == 0) return;
    add(find_chunk_group_by_id(id));
}

void GroupGuardSet::add_tile(world_tile tile) { add(get_chunk_group(tile)); }

void GroupGuardSet::add_entity(entity_id id) {
    if (id.value == 0) return;
    const Tilemap& map = world_tilemap();
    const auto found = map.entity_index.find(id);
    if (found != map.entity_index.end()) add(found->second);
}

void GroupGuardSet::add_all_groups() {
    for (const ChunkGroup* group : world_tilemap().active_groups) add(group);
}

CrossGroupScope::CrossGroupScope(const GroupGuardSet& set) {
    if (running_group == nullptr) return;
    const u32 want = set.mask();
    // Only group bits not yet held; a nested scope whose set is already held takes nothing here.
    u32 missing_groups = want & GROUP_BITS & ~held;
    const bool missing_world = (want & GROUP_GUARD_WORLD_BIT) != 0 && (held & GROUP_GUARD_WORLD_BIT) == 0;
    if (missing_groups != 0) {
        tamrik_assert((held & GROUP_GUARD_WORLD_BIT) == 0,
                      "cross-group guard: group mask % wanted while the world lock is held (group %)", missing_groups,
                      running_group->id);
        const u32 held_groups = held & GROUP_BITS;
        // Isolates the lowest set bit: missing 0b0110 gives 0b0010.
        const u32 lowest_missing = missing_groups & (~missing_groups + 1);
        // A held mutex lies above a wanted one when its bit width is larger, e.g. own slot 5 held
        // (0b100000, width 6) and slot 2 wanted (0b100, width 3): slot 5 is released, then slots 2
        // and 5 are locked ascending.
        if (held_groups != 0 && std::bit_width(held_groups) > std::bit_width(lowest_missing)) {
            // A lower mutex is needed: give the held ones back and take all in
            // order. Only the own unit's mutex may be held then; anything more
            // means a nested scope reaching out of order.
            const u32 own = slot_bit(running_group);
            tamrik_assert(held_groups == own,
                          "cross-group guard: group mask % wanted out of order while holding % (group %)",
                          missing_groups, held, running_group->id);
            unlock_slots_descending(held_groups);
            held &= ~held_groups;
            lock_slots_ascending(missing_groups | held_groups);
            held |= missing_groups | held_groups;
        } else {
            lock_slots_ascending(missing_groups);
            held |= missing_groups;
        }
        // Only newly wanted bits are recorded; in the reorder branch the own bit is retaken but
        // not recorded, so the destructor leaves the own mutex held for the enclosing unit.
        taken_ |= missing_groups;
    }
    // Taken after all group mutexes, matching the world-last order.
    if (missing_world) {
        the_world_mutex.lock();
        held |= GROUP_GUARD_WORLD_BIT;
        taken_ |= GROUP_GUARD_WORLD_BIT;
    }
}

CrossGroupScope::~CrossGroupScope() {
    if (taken_ == 0) return;
    // The world mutex goes first, the reverse of taking, then groups descending.
    if (taken_ & GROUP_GUARD_WORLD_BIT) the_world_mutex.unlock();
    unlock_slots_descending(taken_ & GROUP_BITS);
    held &= ~taken_;
}

void group_guard_check_write(const ChunkGroup* group, const char* what) {
    // With checks off the rest is discarded at compile time.
    if constexpr (!CHECK_WRITES) return;
    if (running_group == nullptr || group == nullptr || group->id.value == 0) return;
    tamrik_assert((held & slot_bit(group)) != 0, "cross-group guard: group % wrote % of group % without its lock",
                  running_group->id, what, group->id);
}

void group_guard_check_write(chunk_group_id id, const char* what) {
    if constexpr (!CHECK_WRITES) return;
    if (running_group == nullptr || id.value == 0) return;
    // An id with no active group yields null, which the overload above ignores.
    group_guard_check_write(find_chunk_group_by_id(id), what);
}

void world_guard_check_write(const char* what) {
    if constexpr (!CHECK_WRITES) return;
    if (running_group == nullptr) return;
    tamrik_assert((held & GROUP_GUARD_WORLD_BIT) != 0, "cross-group guard: group % wrote % without the world lock",
                  running_group->id, what);
}

}  // namespace tamrik
