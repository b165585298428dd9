// The world's player table, the default timetable and the JSON form of a
// timetable.
//
// Ownership: one process-wide table keyed by player id holds every `Player`
// by value (the accounts loaded at start-up, the world-owner account 0
// included, and every account a login creates). A `Player*` handed out by a
// lookup points into the table and stays valid until that player is removed
// or the table is emptied (`deinit_authoritative_players`); adding other
// players never moves it. Each player owns its `TaskManager` (heap).
//
// Threads: the table is written on the main thread only (registration,
// loading, reset). `get_player(id)` may also be called from chunk-group
// threads while the groups step, when the main thread does not write the
// table. The timetable helpers are pure and run on any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// A player's task manager: the ids of its root tasks in queue order and its
// task storage. The task subsystem works on it; the timetable reads the
// EatTask and SleepTask arrays of `tasks`.
struct TaskManager {
    player_id owner{};
    std::vector<task_id> taskqueue;
    TaskStorage tasks;
};

// Fills a new task manager for the owner.
void init_task_manager(TaskManager* manager, player_id owner);
// Releases what the manager holds (its records' children lists, its storage,
// its queue) and drops its tasks from the task index; the record itself
// stays the caller's. Nothing is logged or recorded.
void deinit_task_manager(TaskManager* manager);

// ---- the task index: task id -> the manager whose storage holds it ----
//
// Kept by every add to and removal from a manager's storage made by the task
// system (game/task/) and by the teardown above, so that a task is found by
// id without walking the players. An id held by two managers (never made by
// the server itself) is marked shared, and its lookups walk the players as
// the plain scan does. Main thread writes it, while no group steps; any
// thread reads it during the step.
struct TaskIndexEntry {
    TaskManager* manager = nullptr;
    // The stored record (records keep their address until removed).
    Task* task = nullptr;
    // Records holding the id, in any manager.
    u32 holders = 0;
    bool shared = false;
};
void task_index_add(Task* task, TaskManager* manager);
void task_index_remove(task_id id, TaskManager* manager);
// Null when no manager holds the id.
const TaskIndexEntry* task_index_find(task_id id);
s64 task_index_size();

// Hours of one game day: one timetable slot each.
constexpr s32 PLAYER_TIMETABLE_SLOT_COUNT = 24;
// The only timetable format version.
constexpr u8 PLAYER_TIMETABLE_SCHEMA_VERSION = 1;

PlayerTimetable default_player_timetable();
bool timetable_activity_valid(ELF_TIMETABLE_ACTIVITY activity);
// Version 1 and every slot SLEEP..WORK.
bool player_timetable_valid(const PlayerTimetable* timetable);
// Default timetable; a revision of 0 becomes 1. Null is ignored.
void initialize_player_timetable(Player* player);

// Game seconds of one timetable hour.
inline constexpr f64 PLAYER_TIMETABLE_SECONDS_PER_HOUR = 3600.0;

// Same version and slots, byte for byte.
bool player_timetables_equal(const PlayerTimetable& a, const PlayerTimetable& b);
// The hour of the day of game time t (the time of day wraps): 0 to 23.
s32 player_timetable_hour(f64 t);
// WORK for an invalid timetable, else the slot of t's hour.
ELF_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable* timetable, f64 t);
// Day and hour of t; for a player also its timetable (the default one when
// its own is invalid), the activity of the hour and its revision; for null
// an all-zero timetable, NONE and revision 0.
PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 t);
// "Sleep", "Free time", "Eat", "Work"; "Unknown" for any other value.
std::string_view timetable_activity_name(ELF_TIMETABLE_ACTIVITY activity);

// Spawn searches place players on a square spiral of cells repeating every
// this many cells.
inline constexpr s64 SPIRAL_SPAWN_CELL_PERIOD = 64;
// Cell index mod 64 of a square spiral from (0, 0) (legs 1, 1, 2, 2, ... in
// +x, +y, -x, -y). A negative index stops the process.
std::pair<s64, s64> spiral_spawn_offset(s64 index);

// The stored JSON object: {"schema_version": 1, "slots": ["SLEEP", ...]},
// tab-indented. Only call it for a valid timetable.
std::string player_timetable_to_json(const PlayerTimetable& timetable);
// Parses the stored text by member name and activity name; nullopt when the
// text is not JSON, lacks a member, or a slot is not an activity name. The
// result is not validated (a parsed NONE or version 2 comes back as such).
std::optional<PlayerTimetable> player_timetable_from_json(std::string_view text);

// ---- the player table ----

using PlayerTable = std::unordered_map<player_id, Player>;

// The table itself, for walking it in its own order.
PlayerTable& player_table();
s64 player_table_count();
// Null when absent.
Player* get_player(player_id id);
// The first player, in table order, whose user name has the same bytes
// (case-sensitive); null when none.
Player* get_player(std::string_view username);
// Copies the player into the table under its id (replacing an entry with
// that id) and returns the stored record.
Player* store_player(const Player& player);
// Frees every player's task manager and empties the table; every Player*
// becomes invalid.
void deinit_authoritative_players();
// Removes one player (freeing its task manager); false when absent.
bool remove_player(player_id id);

// ---- account ids ----

// The next account id and the next subscription id to hand out (both start
// at 1; start-up raises them above the stored ones).
std::atomic<u64>& player_id_counter();
std::atomic<u64>& subscription_id_counter();
// Atomic fetch-and-add; a non-positive id stops the process.
u64 allocate_player_id();
u64 allocate_subscription_id();

}  // namespace tamrik
