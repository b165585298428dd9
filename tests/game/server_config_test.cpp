/*
 * Exercises the server configuration parsers, from the single-value checks for ports, `host:port`
 * endpoints, comma-separated seed lists and node ids up to `parse_server_config`, which merges
 * environment strings with command-line options. Most tests are tables of cases run in a loop
 * under `SCOPED_TRACE`, so a failing expectation names the input that caused it. The whole-config
 * tests go through the local `parse` helper, which puts a leading `server` word in front of the
 * options and passes the five environment strings in a fixed order.
 */
#include "game/server_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrik {
namespace {

// Shared suffix of every range error; the full message is the option or variable name followed by
// this text.
const std::string port_message = " must be an integer from 1 through 65535.";

// One port-parsing case; `port` is 0 in every failing case, so a rejected input must leave the
// result port at zero.
struct PortCase {
    const char* text;
    bool ok;
    u16 port;
};

TEST(ServerConfigParsers, PortAcceptsOnlyWholeIntegersInRange) {
    // Leading blanks, one `+` sign and leading zeros are accepted, while trailing blanks, `-0`,
    // hex, decimals and a value too large for any integer type are all rejected with the same
    // range message.
    const PortCase cases[] = {
        {"1", true, 1},          {"65535", true, 65535},  {"3791", true, 3791},
        {"  80", true, 80},      {"\t80", true, 80},       {"+80", true, 80},
        {"0", false, 0},         {"65536", false, 0},      {"-1", false, 0},
        {"-0", false, 0},        {"", false, 0},           {"80abc", false, 0},
        {"80 ", false, 0},       {"abc", false, 0},        {"+", false, 0},
        {"- 5", false, 0},       {"++5", false, 0},        {"0x50", false, 0},
        {"99999999999999999999999", false, 0},             {"1.5", false, 0},
        {"00080", true, 80},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(std::string("text=\"") + c.text + "\"");
        Server_Port_Result result = parse_server_port(c.text, "--port");
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.port, c.port);
        // On success the error must be empty; on failure it is the passed option name plus
        // `port_message`.
        EXPECT_EQ(result.error, c.ok ? "" : "--port" + port_message);
    }
}

// Host and port are compared only for successful cases, so the empty host and zero port in failing
// rows are never checked.
struct EndpointCase {
    const char* text;
    bool ok;
    const char* host;
    u16 port;
    const char* error;  // with "NAME" standing for the option name
};

TEST(ServerConfigParsers, EndpointSplitsAtLastColon) {
    // The split at the last colon lets `fe80::1:7000` yield host `fe80::1` and port 7000;
    // `host:7000:` fails as a missing port rather than a range error, and the host keeps its
    // blanks untrimmed.
    const EndpointCase cases[] = {
        {"example.org:7000", true, "example.org", 7000, ""},
        {"fe80::1:7000", true, "fe80::1", 7000, ""},
        {" host with blank:1", true, " host with blank", 1, ""},
        {"host", false, "", 0, "NAME must be host:port."},
        {":7000", false, "", 0, "NAME must be host:port."},
        {"host:", false, "", 0, "NAME must be host:port."},
        {"", false, "", 0, "NAME must be host:port."},
        {"host:0", false, "", 0, "NAME must be an integer from 1 through 65535."},
        {"host:70000", false, "", 0, "NAME must be an integer from 1 through 65535."},
        {"host:7000:", false, "", 0, "NAME must be host:port."},
    };
    for (const EndpointCase& c : cases) {
        SCOPED_TRACE(std::string("text=\"") + c.text + "\"");
        Cluster_Endpoint_Result result = parse_cluster_endpoint(c.text, "NAME");
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.error, c.error);
        if (c.ok) {
            EXPECT_EQ(result.endpoint.host, c.host);
            EXPECT_EQ(result.endpoint.port, c.port);
        }
    }
}

TEST(ServerConfigParsers, SeedListSkipsEmptyPiecesAndKeepsBlanks) {
    std::vector<Cluster_Endpoint> seeds;
    // Empty pieces at both ends and between the commas are dropped, but the blank before `c` stays
    // in the host, giving `" c"`.
    Cluster_Seed_List_Result result =
        parse_cluster_seed_list(",a:1,,b:2, c:3,", "TAMRIK_NODE_SEEDS", seeds);
    ASSERT_TRUE(result.ok) << result.error;
    const std::vector<Cluster_Endpoint> expected = {{"a", 1}, {"b", 2}, {" c", 3}};
    EXPECT_EQ(seeds, expected);
}

TEST(ServerConfigParsers, SeedListStopsAtFirstBadPieceKeepingEarlierOnes) {
    // The list starts non-empty to show that parsing appends to it rather than clearing it.
    std::vector<Cluster_Endpoint> seeds = {{"existing", 9}};
    Cluster_Seed_List_Result result =
        parse_cluster_seed_list("a:1,bad,c:3", "TAMRIK_NODE_SEEDS", seeds);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "TAMRIK_NODE_SEEDS must be host:port.");
    // `a:1` was appended before `bad` failed, and `c:3` is never reached.
    const std::vector<Cluster_Endpoint> expected = {{"existing", 9}, {"a", 1}};
    EXPECT_EQ(seeds, expected);
}

// A valid id is 1 to 64 characters from letters, digits, `_`, `-` and `.`; the multi-byte UTF-8
// letter and the tab are rejected like the other punctuation.
TEST(ServerConfigParsers, NodeIdCharactersAndLength) {
    EXPECT_TRUE(is_valid_node_id("a"));
    EXPECT_TRUE(is_valid_node_id("Node_1-b.c"));
    EXPECT_TRUE(is_valid_node_id(std::string(64, 'x')));
    EXPECT_FALSE(is_valid_node_id(std::string(65, 'x')));
    EXPECT_FALSE(is_valid_node_id(""));
    for (const char* bad : {"a/b", "a b", "a:b", "caf\xc3\xa9", "a\tb"}) {
        EXPECT_FALSE(is_valid_node_id(bad)) << bad;
    }
}

// The environment as `load_server_config` hands it over.
struct Environment {
    // An empty string here stands for an unset variable in every test that leaves the field out.
    std::string port = {};
    std::string database_url = {};
    std::string node_id = {};
    std::string advertise = {};
    std::string seeds = {};
};

// Options are taken by value, so inserting the leading `server` word never changes the caller's
// vector.
Server_Config_Result parse(std::vector<std::string> options, const Environment& env) {
    options.insert(options.begin(), "server");
    return parse_server_config(options, env.port, env.database_url, env.node_id, env.advertise,
                               env.seeds);
}

struct ConfigErrorCase {
    const char* label;
    std::vector<std::string> options;
    Environment env;
    std::string error;
};

TEST(ServerConfigParse, ErrorsInOrderOfPrecedence) {
    const Environment db{.database_url = "postgres://db"};
    // Environment values are checked before any option, even one that overrides them or `--help`;
    // options are then read left to right, so a bad `--port` before `--help` still fails. After
    // the options, a missing database URL wins over a bad node id, then the node id is checked and
    // then the advertise endpoint.
    const ConfigErrorCase cases[] = {
        {"nothing given", {}, {},
         "A database URL is required. Set TAMRIK_DATABASE_URL or pass --database-url."},
        {"bad env port even when option replaces it", {"--port", "80"},
         {.port = "abc", .database_url = "x"}, "TAMRIK_SERVER_PORT" + port_message},
        {"env checked before --help", {"--help"}, {.advertise = "nocolon"},
         "TAMRIK_NODE_ADVERTISE must be host:port."},
        {"bad env seed", {}, {.database_url = "x", .seeds = "a:1,b:0"},
         "TAMRIK_NODE_SEEDS" + port_message},
        {"port error before --help", {"--port", "0", "--help"}, db, "--port" + port_message},
        {"missing value", {"--node-id"}, db, "Missing value for --node-id."},
        {"missing value after valid pair", {"--port", "80", "--port"}, db,
         "Missing value for --port."},
        {"joined with equals", {"--port=80"}, db, "Unknown server option: --port=80."},
        {"bare word", {"serve"}, db, "Unknown server option: serve."},
        {"case sensitive", {"--PORT", "80"}, db, "Unknown server option: --PORT."},
        {"empty database url option", {"--database-url", ""}, db,
         "--database-url cannot be empty."},
        {"advertise option port", {"--node-advertise", "h:65536"}, db,
         "--node-advertise" + port_message},
        {"seed option no host", {"--node-seed", ":1"}, db, "--node-seed must be host:port."},
        {"seed without node id", {"--node-seed", "h:1"}, db,
         "Node id is required and may only contain letters, digits, '_', '-', and '.'."},
        {"advertise without node id", {},
         {.database_url = "x", .advertise = "h:1"},
         "Node id is required and may only contain letters, digits, '_', '-', and '.'."},
        {"node id with slash", {"--node-id", "a/b"}, db,
         "Node id is required and may only contain letters, digits, '_', '-', and '.'."},
        {"node id of 65", {"--node-id", std::string(65, 'n'), "--node-advertise", "h:1"}, db,
         "Node id is required and may only contain letters, digits, '_', '-', and '.'."},
        {"node id without advertise", {"--node-id", "n1"}, db,
         "Node advertise endpoint is required when node discovery is configured."},
        {"url checked before node", {"--node-id", "a/b"}, {},
         "A database URL is required. Set TAMRIK_DATABASE_URL or pass --database-url."},
    };
    for (const ConfigErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        Server_Config_Result result = parse(c.options, c.env);
        EXPECT_FALSE(result.ok);
        // Failed parses must never also report help.
        EXPECT_FALSE(result.help);
        EXPECT_EQ(result.error, c.error);
    }
}

TEST(ServerConfigParse, HelpStopsAtOnceIgnoringLaterArguments) {
    // Help succeeds with no database URL at all, and the invalid port and unknown word after it
    // are never examined.
    Server_Config_Result result = parse({"--help", "--port", "0", "junk"}, {});
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.help);
    EXPECT_EQ(result.error, "");
}

TEST(ServerConfigParse, DefaultsWithOnlyDatabaseUrl) {
    Server_Config_Result result = parse({}, {.database_url = "postgres://u:secret@h/db"});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_FALSE(result.help);
    EXPECT_EQ(result.config.port, 3791);
    EXPECT_EQ(result.config.database_url, "postgres://u:secret@h/db");
    EXPECT_EQ(result.config.node_id, "");
    // Without node settings the advertise endpoint has an empty host and the same port 3791 as the
    // default server port.
    EXPECT_EQ(result.config.node_advertise, (Cluster_Endpoint{"", 3791}));
    EXPECT_TRUE(result.config.node_seeds.empty());
    EXPECT_FALSE(server_config_node_discovery_configured(result.config));
}

TEST(ServerConfigParse, OptionsOverrideEnvironmentAndLaterOptionsWin) {
    const Environment env{.port = "1000",
                          .database_url = "env-url",
                          .node_id = "env-node",
                          .advertise = "env-host:1",
                          .seeds = "s1:1,,s2:2,"};
    // The last of repeated `--port` options wins; `--database-url` takes the next token as its
    // value even though it starts with `--`.
    Server_Config_Result result = parse({"--port", "2000", "--port", "3000", "--database-url",
                                         "--not-an-option", "--node-id", "n.1",
                                         "--node-advertise", "adv:4", "--node-seed", "s3:3",
                                         "--node-seed", "s4:4"},
                                        env);
    ASSERT_TRUE(result.ok) << result.error;
    const Server_Config& config = result.config;
    EXPECT_EQ(config.port, 3000);
    EXPECT_EQ(config.database_url, "--not-an-option");
    EXPECT_EQ(config.node_id, "n.1");
    EXPECT_EQ(config.node_advertise, (Cluster_Endpoint{"adv", 4}));
    // Environment seeds come first with their empty pieces skipped, and each `--node-seed` is
    // appended after them in order.
    const std::vector<Cluster_Endpoint> seeds = {{"s1", 1}, {"s2", 2}, {"s3", 3}, {"s4", 4}};
    EXPECT_EQ(config.node_seeds, seeds);
}

TEST(ServerConfigParse, EnvironmentAloneConfiguresDiscovery) {
    // A node id of exactly 64 characters plus an advertise endpoint, both from the environment,
    // are enough for discovery to count as configured.
    Server_Config_Result result =
        parse({}, {.database_url = "u", .node_id = std::string(64, 'k'), .advertise = "h:9"});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(server_config_node_discovery_configured(result.config));
    EXPECT_EQ(result.config.node_advertise, (Cluster_Endpoint{"h", 9}));
}

}  // namespace
}  // namespace tamrik
