/*
 * Inserts and reads rows of chunk_claims. Both inserts go through insert_claim, which binds x, y,
 * owner id and spiral index and sends them through db_send_or_exec_params labelled "create"
 * "chunk_claims", with the owner id as the object id. The two inserts differ only in their SQL
 * text. The reader runs synchronously with binary results and decodes every row into a ChunkClaim.
 */
#include "server/database/chunk_claim_records.h"

#include "engine/definitions.h"
#include "server/database/pipeline.h"

namespace tamrik {

namespace {

constexpr const char* CHUNK_CLAIM_INSERT_SQL =
    "INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES ($1, $2, $3, $4)";
// ON CONFLICT names only owner_id, so only an existing row of that owner is absorbed; a clash on
// the chunk or the spiral index still fails.
constexpr const char* CHUNK_CLAIM_INSERT_AGAIN_SQL =
    "INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES ($1, $2, $3, $4) ON CONFLICT (owner_id) DO NOTHING";
constexpr const char* CHUNK_CLAIM_READ_SQL = "SELECT x, y, owner_id, spiral_index FROM chunk_claims ORDER BY spiral_index";

DbOutcome insert_claim(DbState& db, const char* sql, const ChunkClaim& claim) {
    DbParams<4> params;
    params.add_int8(claim.key.x);
    params.add_int8(claim.key.y);
    // The owner id is bound as an id, and the reader casts it back from int8 to u64.
    params.add_id(claim.owner_id.value);
    params.add_int8(claim.spiral_index);
    return db_send_or_exec_params(
        db,
        DbWrite{.op = "create", .table = "chunk_claims", .object_id = claim.owner_id.value, .sql = sql,
                .start_params = tprint("owner=% key=% spiral_index=%", claim.owner_id, claim.key, claim.spiral_index),
                .finish_rows = 1},
        params);
}

}  // namespace

DbOutcome db_insert_chunk_claim(DbState& db, const ChunkClaim& claim) {
    return insert_claim(db, CHUNK_CLAIM_INSERT_SQL, claim);
}

DbOutcome db_insert_chunk_claim_again(DbState& db, const ChunkClaim& claim) {
    return insert_claim(db, CHUNK_CLAIM_INSERT_AGAIN_SQL, claim);
}

DbRead<std::vector<ChunkClaim>> db_read_chunk_claims(DbState& db) {
    PgResult owned;
    // No parameters, binary result format, and PGRES_TUPLES_OK is the only accepted status. The
    // PGresult is owned by the PgResult named owned and lives until this function returns.
    DbOutcome outcome = db_exec_params(db, "read", "chunk_claims", CHUNK_CLAIM_READ_SQL, 0, nullptr, nullptr,
                                       nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    if (!outcome.ok) return DbRead<std::vector<ChunkClaim>>::failure(std::move(outcome.error));
    const PGresult* result = owned.get();
    const s32 rows = PQntuples(result);
    // Columns are looked up by name once, then each row reads its 8-byte binary integers through
    // db_binary_int8.
    const s32 x = PQfnumber(result, "x");
    const s32 y = PQfnumber(result, "y");
    const s32 owner = PQfnumber(result, "owner_id");
    const s32 spiral = PQfnumber(result, "spiral_index");
    std::vector<ChunkClaim> claims;
    claims.reserve(static_cast<size_t>(rows));
    for (s32 row = 0; row < rows; ++row) {
        ChunkClaim claim;
        claim.key = chunk_key{db_binary_int8(result, row, x), db_binary_int8(result, row, y)};
        claim.owner_id = player_id{static_cast<u64>(db_binary_int8(result, row, owner))};
        claim.spiral_index = db_binary_int8(result, row, spiral);
        claims.push_back(claim);
    }
    return DbRead<std::vector<ChunkClaim>>::success(std::move(claims));
}

}  // namespace tamrik
