/*
 * Two edits made under the lock of the block's group: taking delivered material out of a block's
 * needed rows, and freeing a bed's sleep claim.
 */
#include <algorithm>

#include "game/block/block_kinds.h"
#include "game/world/chunk.h"
#include "game/world/group_guard.h"

namespace tamrik {

s64 consume_block_material(Block* block, Type material, s64 amount) {
    // A negative amount counts as 0, so the loop takes nothing and 0 is returned.
    s64 left = std::max<s64>(amount, 0);
    if (!block) return left;
    // The block may stand in another group's chunk: its group's lock.
    GroupGuardSet set;
    set.add_tile(block->pos);
    CrossGroupScope scope(set);
    for (NeededMaterial& row : block->needed_materials) {
        if (left < 1) break;
        if (row.material != material || row.amount < 1) continue;
        const s64 take = std::min<s64>(row.amount, left);
        // take is at most row.amount, an s32, so the narrowing cast cannot overflow.
        row.amount -= static_cast<s32>(take);
        left -= take;
    }
    return left;
}

void release_bed_sleep_claim(block_id bed_id, entity_id elf_id) {
    Bed* bed = get_bed_globally_raw(bed_id);
    if (!bed) return;
    GroupGuardSet set;
    set.add_tile(bed->pos);
    CrossGroupScope scope(set);
    // Only the claimant, or a caller passing 0, can clear the claim.
    if (elf_id.value == 0 || bed->sleeping_elf_id == elf_id) bed->sleeping_elf_id = entity_id{};
}

}  // namespace tamrik
