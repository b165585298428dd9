// The players' daily timetables applied to their elf workers: every frame the
// main thread moves each elf of each player into the activity of the current
// game hour (work, free time, eat, sleep), cancelling a personal task (eat,
// sleep) or pausing a work task when the activity changes, and starting meals
// and sleep as the hour asks. Also the work permission that task seeking
// asks for. (The timetable values: game/player.h; saving them:
// server/adapters/persistence/timetable_persistence.h.)
//
// Cost per frame: one pass over every active group's elves for all players
// (sorted by owner and id), and per player with elves one pass over its
// EatTask and SleepTask arrays; nothing is scanned per elf. The scratch lists
// are kept between frames, so a steady frame allocates nothing.
//
// Threads: main thread, outside the group run, except
// `elf_timetable_allows_work`, which group threads call too (it reads only
// the player table, the timetable and the world clock).
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// Game seconds before a failed start of eating or sleeping is tried again.
inline constexpr f64 TIMETABLE_RETRY_WAIT_GAME_SECONDS = 300.0;
// An elf whose hunger is at least this does not eat.
inline constexpr f32 TIMETABLE_FULL_HUNGER = 100.0f;
// The least bread count a meal looks for.
inline constexpr s64 TIMETABLE_MEAL_MINIMUM_COUNT = 1;

// Every player but the world owner (id 0), in table order; the sum of the
// elves visited.
s64 reconcile_all_player_timetables(f64 t);
// One player's elves (live, its own), ascending id; the number visited. Null
// or an invalid timetable: 0, nothing done.
s64 reconcile_player_timetable(Player* player, f64 t);
void elf_timetable_apply_activity(Player* player, Elf* elf, ELF_TIMETABLE_ACTIVITY activity, f64 t);
// Cancels ("stale timetable personal task") the player's EatTasks and
// SleepTasks that target the elf, are not its current task and are neither
// COMPLETED nor CANCELLED.
void elf_timetable_remove_stale_personal_tasks(Player* player, Elf* elf);
// For an elf without a task whose state differs: the state, v and a zeroed,
// and an ENTITY UPDATE.
void elf_timetable_set_idle_state(Elf* elf, ELF_STATE state);
void elf_timetable_start_eating(Player* player, Elf* elf, f64 t);
void elf_timetable_request_sleep(Elf* elf, f64 t);
// True for null, no owner, no player or an invalid timetable; else whether
// the hour of the world clock's time is WORK.
bool elf_timetable_allows_work(const Elf* elf);

}  // namespace tamrik
