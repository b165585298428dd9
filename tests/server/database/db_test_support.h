// Shared helpers of the database tests: a log capture installed on the
// calling thread, and small libpq conveniences for checking rows.
#pragma once

#include "engine/context.h"
#include "engine/definitions.h"
#include "server/database/postgres_backend.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tamrik::test {

struct CapturedLine {
    Log_Flags flags;
    u32 user_flags;
    std::string text;

    bool is_error() const { return log_flags_has(flags, Log_Flags::ERROR); }
};

// Captures every line logged on the threads it is installed on (the
// constructor's thread, and any thread that calls install()), at the very
// verbose level, and restores the previous logger when it goes away.
class LogCapture {
public:
    LogCapture() { install(); }
    ~LogCapture() { context() = saved_; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void install() {
        Context& c = context();
        c.logger = &LogCapture::proc;
        c.logger_data = this;
        c.log_level = Log_Level::VERY_VERBOSE;
    }

    std::vector<CapturedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const CapturedLine& line : lines()) out.push_back(line.text);
        return out;
    }
    // Lines that begin with prefix.
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const CapturedLine& line : lines()) {
            if (std::string_view(line.text).substr(0, prefix.size()) == prefix) out.push_back(line.text);
        }
        return out;
    }
    bool contains(std::string_view text) const {
        for (const CapturedLine& line : lines()) {
            if (line.text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static void proc(std::string_view message, void* data, const Log_Info& info) {
        auto* self = static_cast<LogCapture*>(data);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({info.common_flags, info.user_flags, std::string(message)});
    }

    Context saved_ = context();
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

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
