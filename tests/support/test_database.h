// The one fixture for tests that need PostgreSQL.
//
// The test script (scripts/with-test-db) starts a throw-away cluster and puts
// the URL of its maintenance database in TAMRIK_TEST_DATABASE_URL. Every test
// suite gets a fresh database of its own in that cluster, created by the
// cluster's owner role (so the server's migrations may create tables in the
// public schema) and dropped again when the suite ends. Tests never share
// rows and may run their suites in parallel processes.
//
// Use: derive the fixture from DatabaseTest and read url() in the tests, or
// create a TestDatabase yourself where a test needs a second fresh database.
// A missing TAMRIK_TEST_DATABASE_URL fails the suite loudly; it is never
// skipped silently.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tamrik::test {

// One uniquely named database in the test cluster; dropped by the destructor.
class TestDatabase {
public:
    // Creates the database. Throws std::runtime_error (with the reason) when
    // the variable is unset or the cluster refuses.
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // A libpq connection string for the new database (keyword=value form).
    const std::string& url() const { return url_; }
    const std::string& name() const { return name_; }

private:
    std::string admin_url_;
    std::string name_;
    std::string url_;
};

// gtest fixture: one fresh database per test suite.
class DatabaseTest : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

protected:
    void SetUp() override;
    static const std::string& url();

private:
    static std::unique_ptr<TestDatabase>& suite_database();
    static std::string& suite_error();
};

}  // namespace tamrik::test
