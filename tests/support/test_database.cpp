/*
 * Gives each gtest suite a PostgreSQL database of its own, created through the admin URL from the
 * environment and dropped afterwards. TestDatabase runs CREATE DATABASE and DROP DATABASE on a
 * short admin connection each, and builds the suite's connection string by copying the admin
 * options with dbname replaced. DatabaseTest keeps one TestDatabase in a function-local static,
 * creates it in SetUpTestSuite and records any failure text instead of throwing, so SetUp can fail
 * each test with the reason.
 */
#include "tests/support/test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tamrik::test {
namespace {

std::string required_admin_url() {
    const char* url = std::getenv("TAMRIK_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') {
        throw std::runtime_error(
            "TAMRIK_TEST_DATABASE_URL is not set: run database tests through scripts/with-test-db");
    }
    return url;
}

// Quotes one value of a keyword=value connection string.
std::string conninfo_quote(const std::string& value) {
    // Wraps the value in single quotes and escapes quote and backslash with a backslash, as
    // libpq's keyword=value syntax requires; o'k becomes 'o\'k'.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

// The admin connection string with its database replaced.
std::string with_database(const std::string& admin_url, const std::string& dbname) {
    char* error = nullptr;
    // Accepts a URL or the keyword form and returns every known option, most of them unset.
    PQconninfoOption* options = PQconninfoParse(admin_url.c_str(), &error);
    if (options == nullptr) {
        std::string message = error ? error : "unparsable connection string";
        PQfreemem(error);
        throw std::runtime_error("TAMRIK_TEST_DATABASE_URL: " + message);
    }
    std::string out;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string(o->keyword) == "dbname") continue;
        // Unset options are left out, so libpq falls back to its usual defaults for them.
        if (o->val == nullptr || *o->val == '\0') continue;
        out += o->keyword;
        out += '=';
        out += conninfo_quote(o->val);
        out += ' ';
    }
    PQconninfoFree(options);
    // Appended last, after the copied options, with the admin dbname already skipped.
    out += "dbname=" + conninfo_quote(dbname);
    return out;
}

void admin_exec(const std::string& admin_url, const std::string& sql) {
    PGconn* conn = PQconnectdb(admin_url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // Copied before PQfinish, which frees the memory that holds the message.
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("test database cluster unreachable: " + message);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    // Copied before PQclear frees the result; only a PGRES_COMMAND_OK result counts as success.
    std::string message = ok ? "" : PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + message);
}

}  // namespace

TestDatabase::TestDatabase() {
    static std::atomic<unsigned> counter{0};
    admin_url_ = required_admin_url();
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // Process id, a per-process counter and a clock stamp keep names apart across parallel
    // processes and within one; the name uses only lowercase letters, digits and underscores, so
    // it needs no quoting in SQL.
    name_ = "tamrik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
            std::to_string(static_cast<unsigned long long>(stamp) % 1000000007ULL);
    admin_exec(admin_url_, "CREATE DATABASE " + name_);
    url_ = with_database(admin_url_, name_);
}

TestDatabase::~TestDatabase() {
    try {
        // WITH (FORCE) drops the database even while connections to it are still open.
        admin_exec(admin_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The cluster is thrown away after the run; a leftover database is harmless.
    }
}

std::unique_ptr<TestDatabase>& DatabaseTest::suite_database() {
    // A function-local static shared by every DatabaseTest suite in the process; each
    // SetUpTestSuite replaces it and TearDownTestSuite releases it.
    static std::unique_ptr<TestDatabase> database;
    return database;
}

std::string& DatabaseTest::suite_error() {
    static std::string error;
    return error;
}

void DatabaseTest::SetUpTestSuite() {
    suite_error().clear();
    try {
        suite_database() = std::make_unique<TestDatabase>();
    } catch (const std::exception& e) {
        // The exception is stored rather than thrown, so the reason shows up as a failure in each
        // test's SetUp.
        suite_error() = e.what();
    }
}

void DatabaseTest::TearDownTestSuite() { suite_database().reset(); }

void DatabaseTest::SetUp() {
    // A fatal failure in SetUp stops the test body from running.
    ASSERT_TRUE(suite_database() != nullptr) << "no test database: " << suite_error();
}

// Dereferences without a check; it is only valid after SetUp has passed.
const std::string& DatabaseTest::url() { return suite_database()->url(); }

}  // namespace tamrik::test
