// Writes N block rows (the 13-parameter blocks upsert) three ways in one run
// and prints the rate of each and their ratios:
//   pipeline - the server's write path: per-frame batches through the
//              nonblocking pipeline, statements prepared once and executed
//              by name, one sync per frame, pumped once per frame, drained
//              at the end;
//   one-by-one - one synchronous unnamed statement at a time inside one
//              transaction (the reference), and the same through the
//              server's write path with the pipeline off (prepared);
//   COPY       - COPY FROM STDIN, the physical limit of this machine;
//   flush driver - the whole server path: dirty marks on live blocks, the
//              frame flush building each row (JSON columns included) and
//              queueing it, one sync per frame, until every row committed.
// An untimed pass of the reference writes the rows once before the timed
// runs. It asserts nothing. Needs a PostgreSQL cluster whose URL is in
// TAMRIK_TEST_DATABASE_URL (scripts/with-test-db) or TAMRIK_DATABASE_URL; it
// creates a database of its own there and drops it at the end.
//
//   scripts/with-test-db build/release/bench/persistence_pipeline_bench [rows] [rows_per_frame]
#include "engine/context.h"
#include "engine/definitions.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/block_records.h"
#include "server/database/migrations.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/database/pipeline.h"
#include "server/database/postgres_backend.h"
#include "server/database/type_registry.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace tamrik;

namespace {

constexpr s64 DEFAULT_ROWS = 20000;
constexpr s64 DEFAULT_ROWS_PER_FRAME = 500;

// The server's own block upsert, so the figures are those of the real statement.
constexpr const char* UPSERT_BLOCK = BLOCK_UPSERT_SQL;

constexpr const char* NEEDED_MATERIALS = "[{\"item_type\":\"Log\",\"count\":4}]";
constexpr const char* DATA = "{\"growth\":0.25}";

struct Row {
    s64 id, type, owner, x, y, health, state;
    f32 progress;
};

Row row_at(s64 i, s64 block_type) {
    return {i + 1, block_type, 1, i % 1000, i / 1000, 100, 1, 0.5f};
}

void fill(DbParams<13>& p, const Row& r) {
    p.count = 0;
    p.add_int8(r.id);
    p.add_int8(r.type);
    p.add_int8(r.owner);
    p.add_int8(r.x);
    p.add_int8(r.y);
    p.add_int8(r.health);
    p.add_int8(r.state);
    p.add_float(r.progress, DB_OID_FLOAT4);
    p.add_json(NEEDED_MATERIALS);
    p.add_json(DATA);
    p.add_bool(false);
    p.add_bool(false);
    p.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
}

bool exec(PGconn* conn, const char* sql) {
    PgResult r(PQexec(conn, sql));
    bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(r.get()));
    return ok;
}

DbWrite block_write(s64 i) {
    return DbWrite{.op = "upsert", .table = "blocks", .object_id = static_cast<u64>(i + 1), .sql = UPSERT_BLOCK};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The admin URL with another database, in keyword=value form.
std::string with_database(const std::string& url, const std::string& dbname) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return "";
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
        out += std::string(o->keyword) + "='" + o->val + "' ";
    }
    PQconninfoFree(options);
    return out + "dbname=" + dbname;
}

double run_pipeline(DbState& db, s64 rows, s64 per_frame, s64 block_type) {
    if (!db_async_start(db)) return 0;
    DbParams<13> params;
    auto start = std::chrono::steady_clock::now();
    for (s64 i = 0; i < rows;) {
        db_async_pump(db);  // the frame loop pumps first
        db.in_frame_flush = true;
        for (s64 n = 0; n < per_frame && i < rows; ++n, ++i) {
            fill(params, row_at(i, block_type));
            if (!db_send_or_exec_params(db, block_write(i), params).ok) return 0;
        }
        db_async_sync_frame(db);
        db_async_pump(db);
        db.in_frame_flush = false;
        reset_temporary_storage();
    }
    if (!db_async_drain(db)) return 0;
    double elapsed = seconds_since(start);
    db_sync_barrier_begin(db, "benchmark");
    return static_cast<double>(rows) / elapsed;
}

double run_one_by_one(DbState& db, s64 rows, s64 block_type) {
    DbParams<13> params;
    auto start = std::chrono::steady_clock::now();
    if (!exec(db.conn, "BEGIN")) return 0;
    for (s64 i = 0; i < rows; ++i) {
        fill(params, row_at(i, block_type));
        PgResult r(PQexecParams(db.conn, UPSERT_BLOCK, params.count, reinterpret_cast<const Oid*>(params.types),
                                params.values, params.lengths, params.formats, 0));
        bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "upsert failed: %s", PQresultErrorMessage(r.get()));
        if (!ok) return 0;
        if (i % DEFAULT_ROWS_PER_FRAME == 0) reset_temporary_storage();
    }
    if (!exec(db.conn, "COMMIT")) return 0;
    return static_cast<double>(rows) / seconds_since(start);
}

// The server's write path with the pipeline off: prepared once, then by name.
double run_one_by_one_prepared(DbState& db, s64 rows, s64 block_type) {
    DbParams<13> params;
    auto start = std::chrono::steady_clock::now();
    if (!exec(db.conn, "BEGIN")) return 0;
    for (s64 i = 0; i < rows; ++i) {
        fill(params, row_at(i, block_type));
        if (!db_send_or_exec_params(db, block_write(i), params).ok) return 0;
        if (i % DEFAULT_ROWS_PER_FRAME == 0) reset_temporary_storage();
    }
    if (!exec(db.conn, "COMMIT")) return 0;
    return static_cast<double>(rows) / seconds_since(start);
}

double run_copy(DbState& db, s64 rows, s64 block_type) {
    auto start = std::chrono::steady_clock::now();
    PgResult r(PQexec(db.conn,
                      "COPY blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                      "needed_materials, data, generated, deleted, generator_version) FROM STDIN"));
    bool ok = PQresultStatus(r.get()) == PGRES_COPY_IN;
    if (!ok) return 0;
    std::string buffer;
    for (s64 i = 0; i < rows; ++i) {
        Row row = row_at(i, block_type);
        char line[512];
        int n = std::snprintf(line, sizeof line, "%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t0.5\t%s\t%s\tf\tf\t\\N\n",
                              static_cast<long long>(row.id), static_cast<long long>(row.type),
                              static_cast<long long>(row.owner), static_cast<long long>(row.x),
                              static_cast<long long>(row.y), static_cast<long long>(row.health),
                              static_cast<long long>(row.state), NEEDED_MATERIALS, DATA);
        buffer.append(line, static_cast<std::size_t>(n));
        if (buffer.size() > 256 * 1024) {
            if (PQputCopyData(db.conn, buffer.data(), static_cast<int>(buffer.size())) != 1) return 0;
            buffer.clear();
        }
    }
    if (!buffer.empty() && PQputCopyData(db.conn, buffer.data(), static_cast<int>(buffer.size())) != 1) return 0;
    if (PQputCopyEnd(db.conn, nullptr) != 1) return 0;
    r.reset(PQgetResult(db.conn));
    ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "COPY failed: %s", PQresultErrorMessage(r.get()));
    do {
        r.reset(PQgetResult(db.conn));
    } while (r);
    if (!ok) return 0;
    return static_cast<double>(rows) / seconds_since(start);
}

// The live blocks of the flush-driver run, found by id (id i + 1 at i).
std::vector<Wall>& bench_walls() {
    static std::vector<Wall> walls;
    return walls;
}

Block* bench_block(block_id id) {
    std::vector<Wall>& walls = bench_walls();
    return id.value >= 1 && id.value <= walls.size() ? &walls[id.value - 1] : nullptr;
}

double run_flush_driver(DbState& db, s64 rows, s64 per_frame) {
    std::vector<Wall>& walls = bench_walls();
    walls.assign(static_cast<std::size_t>(rows), Wall{});
    for (s64 i = 0; i < rows; ++i) {
        Row row = row_at(i, 0);
        Wall& wall = walls[static_cast<std::size_t>(i)];
        wall.id = block_id{static_cast<u64>(row.id)};
        wall.owner_id = player_id{static_cast<u64>(row.owner)};
        wall.pos = world_tile{row.x, row.y};
        wall.health = static_cast<s32>(row.health);
        wall.build_progress = row.progress;
        wall.needed_materials[0] = NeededMaterial{&type::Log, 4};
    }
    reset_server_persistence_state();
    persistence_flush_install(db);
    persistence_object_lookups().get_block_raw = &bench_block;
    if (!db_async_start(db)) return 0;
    auto start = std::chrono::steady_clock::now();
    for (s64 i = 0; i < rows;) {
        db_async_pump(db);
        for (s64 n = 0; n < per_frame && i < rows; ++n, ++i) {
            block_mark_persist_dirty(&walls[static_cast<std::size_t>(i)]);
        }
        db_flush_frame(db);
        reset_temporary_storage();
    }
    if (!db_async_drain(db)) return 0;
    double elapsed = seconds_since(start);
    db_sync_barrier_begin(db, "benchmark");
    persistence_use_world_lookups();
    reset_server_persistence_state();
    persistence_bind_db(nullptr);
    db.requeue_pending_write = nullptr;
    return static_cast<double>(rows) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    s64 rows = argc > 1 ? std::atoll(argv[1]) : DEFAULT_ROWS;
    s64 per_frame = argc > 2 ? std::atoll(argv[2]) : DEFAULT_ROWS_PER_FRAME;
    if (rows <= 0 || per_frame <= 0) {
        std::fprintf(stderr, "usage: persistence_pipeline_bench [rows] [rows_per_frame]\n");
        return 2;
    }
    // The server's logger at its normal level: statement lines are not built.
    install_project_logger();
    context().log_level = Log_Level::NORMAL;
    const char* admin = std::getenv("TAMRIK_TEST_DATABASE_URL");
    if (admin == nullptr || *admin == '\0') admin = std::getenv("TAMRIK_DATABASE_URL");
    if (admin == nullptr || *admin == '\0') {
        std::fprintf(stderr, "set TAMRIK_TEST_DATABASE_URL (scripts/with-test-db) or TAMRIK_DATABASE_URL\n");
        return 2;
    }
    std::string name = "tamrik_bench_" + std::to_string(::getpid());
    PGconn* admin_conn = PQconnectdb(admin);
    if (PQstatus(admin_conn) != CONNECTION_OK || !exec(admin_conn, ("CREATE DATABASE " + name).c_str())) {
        std::fprintf(stderr, "cannot create the benchmark database: %s", PQerrorMessage(admin_conn));
        PQfinish(admin_conn);
        return 1;
    }
    std::string url = with_database(admin, name);

    int status = 1;
    {
        DbState db;
        if (db_connect(db, url.c_str()).ok && run_migrations(db).ok && db_seed_block_types(db).ok) {
            s64 block_type = db_block_type_id(db, &type::Wall);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            // Untimed: the new database's first writes are slower whatever
            // writes them; the first method timed is not charged for that.
            run_one_by_one(db, rows, block_type);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            double pipeline = run_pipeline(db, rows, per_frame, block_type);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            double one_by_one = run_one_by_one(db, rows, block_type);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            double one_by_one_prepared = run_one_by_one_prepared(db, rows, block_type);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            double copy = run_copy(db, rows, block_type);
            exec(db.conn, "TRUNCATE blocks CASCADE");
            double driver = run_flush_driver(db, rows, per_frame);
            std::printf("persistence_pipeline_bench rows=%lld rows_per_frame=%lld\n", static_cast<long long>(rows),
                        static_cast<long long>(per_frame));
            std::printf("  pipeline (frame batches)     %12.0f rows/s\n", pipeline);
            std::printf("  one at a time, one txn       %12.0f rows/s\n", one_by_one);
            std::printf("  one at a time, prepared      %12.0f rows/s\n", one_by_one_prepared);
            std::printf("  COPY FROM STDIN              %12.0f rows/s\n", copy);
            std::printf("  flush driver (dirty marks)   %12.0f rows/s\n", driver);
            if (one_by_one > 0 && one_by_one_prepared > 0 && pipeline > 0 && copy > 0 && driver > 0) {
                std::printf("  flush driver / pipeline      %12.2fx\n", driver / pipeline);
                std::printf("  pipeline / one-at-a-time     %12.2fx\n", pipeline / one_by_one);
                std::printf("  pipeline / prepared one      %12.2fx\n", pipeline / one_by_one_prepared);
                std::printf("  COPY / pipeline              %12.2fx\n", copy / pipeline);
                status = 0;
            }
        }
        db_disconnect(db);
    }
    exec(admin_conn, ("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)").c_str());
    PQfinish(admin_conn);
    return status;
}
