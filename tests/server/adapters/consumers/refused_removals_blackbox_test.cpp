// Removals the database refuses, on the real server and PostgreSQL: the
// starter elf fells a world-generated tree of its home chunk while triggers
// refuse the tree's tombstone and the deletes of task rows. The client hears
// of the tree's end at once; the tombstone and the task's removal land once
// the triggers are dropped; after a restart the tree stays gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "game/protocol/client_protocol.h"
#include "game/world/chunk.h"
#include "generated/wire_records.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

constexpr u8 GROUP_STATS_TYPE = 6;
// Bit 62 marks world-generated ids.
constexpr u64 WORLD_GENERATED_ID_BIT = 1ULL << 62;
constexpr u8 RESULT_OK = 1;
constexpr u8 REPLICATION_BYTE = static_cast<u8>(PACKET_TYPE::REPLICATION);
constexpr auto STARTER_TIMEOUT = std::chrono::seconds(20);
constexpr auto FELLING_TIMEOUT = std::chrono::seconds(20);
// How long a restarted server's home chunk is watched after its first trees.
constexpr auto SNAPSHOT_WATCH = std::chrono::milliseconds(2000);
const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

template <typename T>
void append(Bytes& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

bool is_replication(const Bytes& m, REPLICATION_TYPE op, OBJECT_TYPE object) {
    return m.size() > 3 && m[0] == REPLICATION_BYTE && m[1] == static_cast<u8>(op) && m[2] == static_cast<u8>(object);
}

// Whether a replication message of that kind carries the 8 bytes of the id
// (a world-generated id has bit 62 set: no other field spells it by chance).
bool carries_id(const Bytes& m, REPLICATION_TYPE op, OBJECT_TYPE object, u64 id) {
    if (!is_replication(m, op, object)) return false;
    u8 pattern[sizeof id];
    std::memcpy(pattern, &id, sizeof id);
    return std::search(m.begin() + 3, m.end(), pattern, pattern + sizeof id) != m.end();
}

long count_carrying(const std::vector<Bytes>& messages, REPLICATION_TYPE op, OBJECT_TYPE object, u64 id) {
    long n = 0;
    for (const Bytes& m : messages) n += carries_id(m, op, object, id) ? 1 : 0;
    return n;
}

test::Login_Reply log_in(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    const auto is_reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return test::find_message(got, is_reply) >= 0; }))
        << "no login reply for " << name;
    const long at = test::find_message(client.messages(), is_reply);
    return at < 0 ? test::Login_Reply{} : *test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
}

void subscribe(Test_Client& client, chunk_key key) {
    Bytes request;
    append(request, key.x);
    append(request, key.y);
    client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::SUBSCRIBE_CHUNK), request);
}

// Pumps the client until the query answers the number, or about ten seconds.
bool wait_for_number(test::Running_Server& server, Test_Client& client, const std::string& sql, long long expected) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (server.query_number(sql) == expected) return true;
        client.pump(std::chrono::milliseconds(50));
        server.process().read_available_output();
    }
    return server.query_number(sql) == expected;
}

// The world-generated trees of the UPSERT BLOCK batches received.
std::vector<Tree> generated_trees(const std::vector<Bytes>& messages) {
    std::vector<Tree> trees;
    for (const Bytes& m : messages) {
        if (!is_replication(m, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK)) continue;
        Packet reader{};
        packet_reader_init(&reader, m.data() + 3, static_cast<s64>(m.size()) - 3);
        while (reader.read_pos < reader.capacity) {
            u8 type = 0;
            if (!packet_read(&reader, &type)) break;
            bool ok = false;
            switch (static_cast<BLOCK_TYPE>(type)) {
                case BLOCK_TYPE::BED: { Bed b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::BUSH: { Bush b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::DOOR: { Door b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::EXCHANGE: { Exchange b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::TREE: {
                    Tree b;
                    ok = packet_read(&reader, &b);
                    if (ok && (b.id.value & WORLD_GENERATED_ID_BIT) != 0 && b.health > 0) trees.push_back(b);
                    break;
                }
                case BLOCK_TYPE::WALL: { Wall b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::WHEAT: { Wheat b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::WORKSHOP: { Workshop b; ok = packet_read(&reader, &b); break; }
                case BLOCK_TYPE::IRONORE: { IronOre b; ok = packet_read(&reader, &b); break; }
                default: break;
            }
            if (!ok) break;
        }
    }
    return trees;
}

// The server's lines about tasks and trees, for a failure's message.
std::string task_lines(const std::string& out) {
    std::string lines;
    for (const std::string& line : blackbox_lines(out)) {
        if (line.find("[Tasks]") != std::string::npos || line.find("tree") != std::string::npos ||
            line.find("rror") != std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

// The tree nearest to the tile.
std::optional<Tree> nearest_tree(const std::vector<Tree>& trees, world_tile from) {
    std::optional<Tree> best;
    s64 best_distance = std::numeric_limits<s64>::max();
    for (const Tree& tree : trees) {
        const s64 distance = std::max(std::abs(tree.pos.x - from.x), std::abs(tree.pos.y - from.y));
        if (distance < best_distance) {
            best_distance = distance;
            best = tree;
        }
    }
    return best;
}

const char* const REFUSE_FUNCTION =
    "CREATE FUNCTION refuse_removal() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'removal refused'; END $$ "
    "LANGUAGE plpgsql";
const char* const REFUSE_TOMBSTONE =
    "CREATE TRIGGER refuse_tombstone BEFORE INSERT OR UPDATE ON blocks FOR EACH ROW WHEN (NEW.deleted) "
    "EXECUTE FUNCTION refuse_removal()";
const char* const REFUSE_TASK_DELETE =
    "CREATE TRIGGER refuse_task_delete BEFORE DELETE ON tasks FOR EACH ROW EXECUTE FUNCTION refuse_removal()";

TEST(RefusedRemovalsBlackbox, AFelledGeneratedTreeLeavesClientsAtOnceAndItsRowsOnceAccepted) {
    test::TestDatabase database;
    u64 tree_id = 0;
    chunk_key home{};
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        ASSERT_TRUE(client.connect(server.port()));
        const test::Login_Reply reply = log_in(client, "alice");
        ASSERT_EQ(reply.result, RESULT_OK);
        const std::string owner = std::to_string(reply.player_id);
        ASSERT_TRUE(wait_for_number(server, client,
                                    "SELECT starting_bundle_issued::int FROM users WHERE id = " + owner, 1));
        home = chunk_key{server.query_number("SELECT x FROM chunk_claims WHERE owner_id = " + owner),
                         server.query_number("SELECT y FROM chunk_claims WHERE owner_id = " + owner)};
        const world_tile centre{home.x * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2,
                                home.y * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2};
        subscribe(client, home);
        ASSERT_TRUE(client.wait_for(
            [](const std::vector<Bytes>& got) { return !generated_trees(got).empty(); }, STARTER_TIMEOUT))
            << "no world-generated tree in the home chunk's snapshot";
        const std::optional<Tree> tree = nearest_tree(generated_trees(client.messages()), centre);
        ASSERT_TRUE(tree.has_value());
        tree_id = tree->id.value;

        for (const char* sql : {REFUSE_FUNCTION, REFUSE_TOMBSTONE, REFUSE_TASK_DELETE}) server.exec(sql);
        Bytes select;
        append(select, tree->pos);
        append(select, tree->id);
        client.clear_messages();
        client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::SELECT_TREE), select);

        const std::string tree_text = std::to_string(tree_id);
        ASSERT_TRUE(client.wait_for(
            [&](const std::vector<Bytes>& got) {
                server.process().read_available_output();
                return count_carrying(got, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK, tree_id) > 0;
            },
            FELLING_TIMEOUT))
            << "the tree was never felled; the run's task lines:\n"
            << task_lines(server.process().out());
        client.pump(std::chrono::milliseconds(300));
        EXPECT_EQ(count_carrying(client.messages(), REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK, tree_id), 1);
        const std::string tombstone = "SELECT count(*) FROM blocks WHERE deleted AND id = " + tree_text;
        const std::string task_rows = "SELECT count(*) FROM tasks WHERE owner_id = " + owner +
                                      " AND location_x = " + std::to_string(tree->pos.x) +
                                      " AND location_y = " + std::to_string(tree->pos.y);
        EXPECT_EQ(server.query_number(tombstone), 0) << "refused while the trigger stands";
        EXPECT_EQ(server.query_number(task_rows), 1) << "the finished task's delete is refused";

        server.exec("DROP TRIGGER refuse_tombstone ON blocks");
        server.exec("DROP TRIGGER refuse_task_delete ON tasks");
        EXPECT_TRUE(wait_for_number(server, client, tombstone, 1));
        EXPECT_TRUE(wait_for_number(server, client, task_rows, 0));
        EXPECT_EQ(count_carrying(client.messages(), REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK, tree_id), 1)
            << "the destroy is not sent again when the row lands";
        // The refusals were logged as errors; nothing else was.
        const Blackbox_Result result = server.stop();
        EXPECT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0);
        for (const std::string& line : blackbox_lines(result.err)) {
            EXPECT_TRUE(line.starts_with("[Error] [Database] ") || line.starts_with("CONTEXT:")) << line;
        }
    }
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_EQ(log_in(client, "alice").result, RESULT_OK);
        subscribe(client, home);
        ASSERT_TRUE(client.wait_for(
            [](const std::vector<Bytes>& got) { return !generated_trees(got).empty(); }, STARTER_TIMEOUT))
            << "the home chunk's trees never arrived";
        client.pump(SNAPSHOT_WATCH);
        for (const Tree& tree : generated_trees(client.messages())) EXPECT_NE(tree.id.value, tree_id) << "grown back";
        test::stop_cleanly(server, "second run");
    }
}

}  // namespace
}  // namespace tamrik
