#include "game/protocol/rpc_arguments.h"

#include <algorithm>

namespace tamrik {

bool rpc_read_contract_terms(Packet* reader, RpcContractTerms* terms) {
    s64 count = 0;
    if (!packet_read(reader, &count)) return false;
    if (count < 0 || count > PACKET_MAX_READ_COUNT) return packet_set_read_error(reader);
    // Every term must be there, kept or not: a cut proposal is malformed.
    if (!packet_can_read(reader, count * RPC_CONTRACT_TERM_WIRE_BYTES)) return packet_set_read_error(reader);
    const s64 kept = std::min<s64>(count, PLAYER_CONTRACT_MAX_TERMS);
    if (!pr_bytes(reader, terms->terms, kept * RPC_CONTRACT_TERM_WIRE_BYTES)) return false;
    reader->read_pos += (count - kept) * RPC_CONTRACT_TERM_WIRE_BYTES;
    terms->received_count = count;
    terms->kept_count = kept;
    return true;
}

}  // namespace tamrik
