// The step entries whose subsystems are not built yet: empty until those
// subsystems define them (and delete them here).
#include "game/block/block_kinds.h"
#include "game/world/step_hooks.h"

namespace tamrik {

void pre_update_chunk(Chunk&) {}

// The task system's answer to logs put on the ground (game/block/block_kinds.h).
void notify_idle_tamrik_of_available_item(Type) {}

}  // namespace tamrik
