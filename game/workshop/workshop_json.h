// The workshop block's stored data (the `data` column of its row): type,
// state, the craft orders by their item class names, the active recipe by
// its primary output, the flag and the progress, laid out like the generated
// specializations (one tab per nesting level, the shared float rule).
//
// Reading: keys that name no member are skipped, a missing member reads as
// zero; a wrong JSON type or an unknown enum name makes the text unreadable.
// Unreadable text changes nothing on the workshop and is never lost: it is
// kept (with a warning naming the block) and written back as stored while
// the workshop still holds the defaults it came back with, until the block
// leaves memory. A restored active recipe whose item has no recipe any more
// comes back as no recipe at all (IDLE, flag cleared, progress 0). Restored
// orders start at revision 1 and raise the craft-order id counter.
//
// Threads: main thread (block writes of the frame flush and the sweeps,
// chunk hydration); the kept texts are guarded by a mutex of their own.
#pragma once

#include <string>
#include <string_view>

#include "engine/types.h"
#include "game/object/object.h"

namespace tamrik {

std::string workshop_specialization_to_json(const Workshop* workshop);
bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text);
// Drops the stored text kept for an unreadable block (the block left memory).
void forget_unreadable_workshop_data(block_id id);
// Installs the two procedures as the workshop's data-column writer and reader
// (workshop_specialization_json()). Call while no group steps.
void install_workshop_specialization_json();

}  // namespace tamrik
