// The benchmark programs' own statements on the test cluster: set-up and
// the counts they report, each on a connection of its own. Not the server's
// path (that is server/database/); failures end the benchmark.
#pragma once

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tamrik::bench {

// Runs one statement on a connection string; the text of the first field of
// the first row ("" for commands). Exits on failure.
inline std::string sql(const std::string& url, const std::string& statement) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "database: %s", PQerrorMessage(conn));
        std::exit(2);
    }
    PGresult* result = PQexec(conn, statement.c_str());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s: %s", statement.c_str(), PQresultErrorMessage(result));
        std::exit(2);
    }
    std::string value = status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    PQfinish(conn);
    return value;
}

// The connection string of the database `name` on the cluster of admin_url.
inline std::string database_url_named(const char* admin_url, const std::string& name) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(admin_url, &error);
    std::string url;
    for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::string(o->keyword) == "dbname" || o->val == nullptr || *o->val == '\0') continue;
        url += std::string(o->keyword) + "='" + o->val + "' ";
    }
    PQconninfoFree(options);
    return url + "dbname='" + name + "'";
}

}  // namespace tamrik::bench
