#include "game/economy/economy_mirror_seams.h"

// Replaced as a whole by the economy runtime (see the header).

namespace tamrik {

void economy_project_holding(const ItemStack*) {}
void economy_project_quote(const EconomyQuote&) {}
void economy_remove_quote(block_id, u64, bool) {}
void economy_project_transaction(block_id, const Transaction&) {}

}  // namespace tamrik
