// The database schema and the migrations that build it.
//
// The schema lives in the public schema of one database and is built by
// numbered migrations compiled into the server. run_migrations applies every
// migration the database has not recorded, each inside its own transaction
// together with its row in schema_migrations, so a migration is either
// applied and recorded or neither.
//
// Threads: main thread only, on the main connection while it is not in
// pipeline mode (at start-up before the pipeline starts, and inside a
// synchronous barrier in the debug world reset). No other connection of the
// server may use the database meanwhile.
#pragma once

#include "engine/types.h"
#include "server/database/postgres_backend.h"

#include <span>
#include <string_view>

namespace tamrik {

struct DbMigration {
    s64 version;
    std::string_view sql;
};

// The eleven migrations, ascending by version. The texts are static.
std::span<const DbMigration> db_migrations();

// Brings the schema up to date (see the file comment). The migration list may
// be replaced for tests of the failure paths; it must be in ascending order.
DbOutcome run_migrations(DbState& db);
DbOutcome run_migrations(DbState& db, std::span<const DbMigration> migrations);

// Runs one statement that returns no rows; false (and an error line) on any
// other outcome. The statement text is a compiled-in constant.
bool db_exec_ddl(DbState& db, const char* sql);

}  // namespace tamrik
