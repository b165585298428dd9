// The one request argument that is not a fixed-size value: the terms of a
// contract proposal, read by the generated request dispatch.
//
// On the wire the terms are an s64 count and that many 288-byte
// PlayerContractTerm images. The reader refuses a count below 0 or above
// 4096 and a count whose terms are not all present (failing the packet),
// reads past every term, and keeps only the first 16: the command holds no
// more. It allocates nothing.
//
// Plain values: any thread; the reader works on the caller's packet.
#pragma once

#include "engine/protocol/packet.h"
#include "engine/types.h"
#include "game/protocol/player_contract.h"

namespace tamrik {

struct RpcContractTerms {
    s64 received_count = 0;  // the count on the wire, 0 to 4096
    s64 kept_count = 0;      // min(received_count, 16)
    PlayerContractTerm terms[PLAYER_CONTRACT_MAX_TERMS] = {};
};

// Bytes of one term on the wire.
inline constexpr s64 RPC_CONTRACT_TERM_WIRE_BYTES = static_cast<s64>(sizeof(PlayerContractTerm));

// False (the packet failed, `terms` as zero as before) for a missing or
// refused count or missing term bytes.
bool rpc_read_contract_terms(Packet* reader, RpcContractTerms* terms);

}  // namespace tamrik
