// Shared helpers of the database tests: the log capture every suite uses
// (tests/support/log_capture.h), and small libpq conveniences for checking
// rows.
#pragma once

#include "server/database/postgres_backend.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tamrik::test {

// A plain libpq connection for arranging and checking rows.
class RawConnection {
public:
    explicit RawConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    }
    ~RawConnection() { PQfinish(conn_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    PGconn* get() const { return conn_; }

    // Runs a statement that must succeed.
    void exec(const std::string& sql) {
        PgResult r(PQexec(conn_, sql.c_str()));
        ExecStatusType s = PQresultStatus(r.get());
        std::string message = PQresultErrorMessage(r.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + message);
    }
    // Runs a statement and returns its error text ("" on success).
    std::string try_exec(const std::string& sql) {
        PgResult r(PQexec(conn_, sql.c_str()));
        ExecStatusType s = PQresultStatus(r.get());
        return (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) ? "" : PQresultErrorMessage(r.get());
    }
    // Rows of a query as text ("" for NULL), one string per column.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        PgResult owned(PQexec(conn_, sql.c_str()));
        const PGresult* r = owned.get();
        if (PQresultStatus(r) != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + PQresultErrorMessage(r));
        std::vector<std::vector<std::string>> out;
        for (int i = 0; i < PQntuples(r); ++i) {
            std::vector<std::string> row;
            for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j), PQgetlength(r, i, j));
            out.push_back(std::move(row));
        }
        return out;
    }
    std::string scalar(const std::string& sql) {
        auto r = rows(sql);
        if (r.size() != 1 || r[0].size() != 1) throw std::runtime_error(sql + ": not one value");
        return r[0][0];
    }

private:
    PGconn* conn_;
};

}  // namespace tamrik::test
