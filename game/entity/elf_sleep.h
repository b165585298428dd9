// Sleeping places: choosing a free bed of the elf's owner, claiming it and
// holding the claim while the elf sleeps, recognising and clearing stale
// claims, and starting a sleep task.
//
// A bed's claim (`Bed.sleeping_elf_id`) is live while that elf exists, is not
// destroyed and holds as its task a SleepTask naming this bed and this elf;
// any other non-zero claim is stale and is cleared when next examined. Claims
// live in memory only: nothing about them is published.
//
// Threads: `find_available_sleep_bed` and `elf_start_sleep` run on the main
// thread (timetable reconciliation). `sleep_task_ensure_bed_claim` runs on the
// sleeping elf's group thread (the sleep node): its test and set of the claim
// is one operation under the cross-group guard (the bed's group, the groups
// of the elves it reads, the world for the task lookup).
#pragma once

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

// One of the four straight neighbours of the bed (+x, -x, +y, -y) is walkable.
bool sleep_bed_has_access_tile(const Bed* bed);
// True for a live claim; a stale claim is cleared (not published) and false.
bool sleep_bed_claim_is_live(Bed* bed);
// Keeps or takes the claim of the task's bed for the elf; false when the
// bed is gone, destroyed, under construction, of another owner, or claimed
// live by another elf.
bool sleep_task_ensure_bed_claim(SleepTask* task, Elf* elf);
// The nearest owned, built, unclaimed bed with an access tile and an
// interaction path from the elf's tile within the bed's group; ties to the
// lower bed id.
Bed* find_available_sleep_bed(Elf* elf);
// Claims a bed and gives the elf a new SleepTask ("SleepTask publication
// failed task=% elf=%" when its publication or assignment fails); false, with
// nothing but stale claims changed, for no owner, a held task, no player, no
// bed or no task made.
bool elf_start_sleep(Elf* elf);

}  // namespace tamrik
