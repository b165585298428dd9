/*
 * One fixed step of bush and wheat growth: progress rises by 0.1 per second until it is clamped at
 * full growth, then the plant turns GROWN and stops acting, and the change is recorded as an
 * UPDATE.
 */
#include "game/block/block_kinds.h"
#include "game/changes/committed_change_recorders.h"

namespace tamrik {

void update_block(Bush& bush, f32 dt) {
    bool changed = false;
    // An IDLE bush restarts at 0 and, falling through, already gains one step of growth on this
    // same step.
    if (bush.bushstate == BUSH_STATE::IDLE) {
        bush.bushstate = BUSH_STATE::GROWING;
        bush.growthprogress = 0.0f;
        changed = true;
    }
    if (bush.bushstate == BUSH_STATE::GROWING) {
        bush.growthprogress += BUSH_GROWTH_PER_SECOND * dt;
        changed = true;
        if (bush.growthprogress >= BLOCK_FULL_GROWTH) {
            bush.bushstate = BUSH_STATE::GROWN;
            // Clamping stops the overshoot of the last step; GROWN no longer acts, so the step
            // lists drop the bush.
            bush.growthprogress = BLOCK_FULL_GROWTH;
        }
    }
    if (changed) (void)record_block_committed_change(&bush, CommittedWorldOperation::UPDATE);
}

void update_block(Wheat& wheat, f32 dt) {
    if (wheat.wheatstate != WHEAT_STATE::GROWING) return;
    wheat.growthprogress += WHEAT_GROWTH_PER_SECOND * dt;
    if (wheat.growthprogress >= BLOCK_FULL_GROWTH) {
        wheat.wheatstate = WHEAT_STATE::GROWN;
        wheat.growthprogress = BLOCK_FULL_GROWTH;
    }
    (void)record_block_committed_change(&wheat, CommittedWorldOperation::UPDATE);
}

}  // namespace tamrik
