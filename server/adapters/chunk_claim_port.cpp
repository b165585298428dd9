/*
 * Connects the game's home-claim port to the database: the installed acceptor writes each claim on
 * the main connection and returns false on a failed write, and the start-up load hands every
 * stored claim to remember_chunk_claim.
 */
#include "server/adapters/chunk_claim_port.h"

#include "engine/definitions.h"
#include "server/adapters/persistence/account_persistence.h"
#include "server/database/chunk_claim_records.h"
#include "server/runtime_state.h"

namespace tamrik {

void install_chunk_claim_port() { set_home_chunk_claim_acceptor(accept_home_chunk_claim); }

bool accept_home_chunk_claim(const ChunkClaim& claim) {
    const DbOutcome written = home_claim_persistence_write(server_db, claim);
    if (!written.ok) {
        log_error(LOG_TOPIC_DATABASE, "Failed to persist home chunk claim owner=% key=% spiral_index=%: %",
                  claim.owner_id, claim.key, claim.spiral_index, written.error);
        // The claim is logged with its owner, key and spiral index before false is returned.
        return false;
    }
    return true;
}

bool load_chunk_claims(DbState& db) {
    const DbRead<std::vector<ChunkClaim>> read = db_read_chunk_claims(db);
    if (!read.ok()) {
        log_error(LOG_TOPIC_DATABASE, "Failed to load chunk claims from the database: %", read.error());
        // Nothing is remembered on a failed read; the tables stay as the caller left them.
        return false;
    }
    log_info("Loaded % chunk claims from the database.", read->size());
    for (const ChunkClaim& claim : read.value()) remember_chunk_claim(claim);
    return true;
}

}  // namespace tamrik
