#include "server/database/chunk_claim_records.h"

#include "engine/definitions.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

constexpr const char* CHUNK_CLAIM_INSERT_SQL =
    "INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES ($1, $2, $3, $4)";
constexpr const char* CHUNK_CLAIM_READ_SQL = "SELECT x, y, owner_id, spiral_index FROM chunk_claims ORDER BY spiral_index";

}  // namespace

DbOutcome db_insert_chunk_claim(DbState& db, const ChunkClaim& claim) {
    DbParams<4> params;
    params.add_int8(claim.key.x);
    params.add_int8(claim.key.y);
    params.add_id(claim.owner_id.value);
    params.add_int8(claim.spiral_index);
    const f64 start = db_log_begin("create", "chunk_claims", CHUNK_CLAIM_INSERT_SQL,
                                   tprint("owner=% key=% spiral_index=%", claim.owner_id, claim.key,
                                          claim.spiral_index));
    if (db.pipeline_active) {
        const bool queued =
            db_async_send_params(db, "create", "chunk_claims", claim.owner_id.value, CHUNK_CLAIM_INSERT_SQL, params);
        return DbOutcome{queued, ""};
    }
    PGresult* result = PQexecParams(db.conn, CHUNK_CLAIM_INSERT_SQL, params.count,
                                    reinterpret_cast<const Oid*>(params.types), params.values, params.lengths,
                                    params.formats, DB_FORMAT_TEXT);
    DbOutcome outcome = db_result_ok(result, PGRES_COMMAND_OK, "create", "chunk_claims");
    PQclear(result);
    if (outcome.ok) db_log_finish("create", "chunk_claims", start, 1, "");
    return outcome;
}

DbChunkClaimsRead db_read_chunk_claims(DbState& db) {
    DbChunkClaimsRead out;
    PGresult* result = nullptr;
    DbOutcome outcome = db_exec_params(db, "read", "chunk_claims", CHUNK_CLAIM_READ_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &result);
    if (!outcome.ok) {
        out.error = std::move(outcome.error);
        return out;
    }
    const s32 rows = PQntuples(result);
    const s32 x = PQfnumber(result, "x");
    const s32 y = PQfnumber(result, "y");
    const s32 owner = PQfnumber(result, "owner_id");
    const s32 spiral = PQfnumber(result, "spiral_index");
    out.claims.reserve(static_cast<size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        ChunkClaim claim;
        claim.key = chunk_key{db_binary_int8(result, row, x), db_binary_int8(result, row, y)};
        claim.owner_id = player_id{static_cast<u64>(db_binary_int8(result, row, owner))};
        claim.spiral_index = db_binary_int8(result, row, spiral);
        out.claims.push_back(claim);
    }
    PQclear(result);
    out.ok = true;
    return out;
}

}  // namespace tamrik
