// Removals the database refuses, on the real server and PostgreSQL: the
// starter elf fells a world-generated tree of its home chunk while triggers
// refuse the tree's tombstone and the deletes of task rows; it reaps a wheat
// it sowed, uses a log stack up on walls and hunts a wild cow while a
// trigger refuses the delete of the block, the delete of the stack or the
// soft delete of the cow. The client hears of each end at once (once); the
// removal lands once the trigger is dropped; after a restart the object
// stays gone, from the snapshot and from the table.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "game/noise/world_generation.h"
#include "game/protocol/client_protocol.h"
#include "game/world/block_placement.h"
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

// The blocks of one kind a BLOCK message of that operation carries (an
// UPSERT batch, an UPDATE or a DESTROY: each holds whole records).
template <typename Wanted>
std::vector<Wanted> blocks_in(const Bytes& m, REPLICATION_TYPE op, BLOCK_TYPE wanted) {
    std::vector<Wanted> found;
    if (!is_replication(m, op, OBJECT_TYPE::BLOCK)) return found;
    Packet reader{};
    packet_reader_init(&reader, m.data() + 3, static_cast<s64>(m.size()) - 3);
    while (reader.read_pos < reader.capacity) {
        u8 type = 0;
        if (!packet_read(&reader, &type)) break;
        bool ok = false;
        const auto take = [&](auto block) {
            ok = packet_read(&reader, &block);
            if constexpr (std::is_same_v<decltype(block), Wanted>) {
                if (ok && static_cast<BLOCK_TYPE>(type) == wanted) found.push_back(block);
            }
        };
        switch (static_cast<BLOCK_TYPE>(type)) {
            case BLOCK_TYPE::BED: take(Bed{}); break;
            case BLOCK_TYPE::BUSH: take(Bush{}); break;
            case BLOCK_TYPE::DOOR: take(Door{}); break;
            case BLOCK_TYPE::EXCHANGE: take(Exchange{}); break;
            case BLOCK_TYPE::TREE: take(Tree{}); break;
            case BLOCK_TYPE::WALL: take(Wall{}); break;
            case BLOCK_TYPE::WHEAT: take(Wheat{}); break;
            case BLOCK_TYPE::WORKSHOP: take(Workshop{}); break;
            case BLOCK_TYPE::IRONORE: take(IronOre{}); break;
            default: break;
        }
        if (!ok) break;
    }
    return found;
}

// The blocks of one kind the UPSERT and UPDATE BLOCK messages received carry.
template <typename Wanted>
std::vector<Wanted> replicated_blocks(const std::vector<Bytes>& messages, BLOCK_TYPE wanted) {
    std::vector<Wanted> found;
    for (const Bytes& m : messages) {
        for (const REPLICATION_TYPE op : {REPLICATION_TYPE::UPSERT, REPLICATION_TYPE::UPDATE}) {
            const std::vector<Wanted> in = blocks_in<Wanted>(m, op, wanted);
            found.insert(found.end(), in.begin(), in.end());
        }
    }
    return found;
}

// The standing world-generated trees of the block messages received.
std::vector<Tree> generated_trees(const std::vector<Bytes>& messages) {
    std::vector<Tree> trees;
    for (const Tree& tree : replicated_blocks<Tree>(messages, BLOCK_TYPE::TREE)) {
        if ((tree.id.value & WORLD_GENERATED_ID_BIT) != 0 && tree.health > 0) trees.push_back(tree);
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
        const test::Login_Reply reply = test::await_login(client, "alice");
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
        ASSERT_EQ(test::await_login(client, "alice").result, RESULT_OK);
        subscribe(client, home);
        ASSERT_TRUE(client.wait_for(
            [](const std::vector<Bytes>& got) { return !generated_trees(got).empty(); }, STARTER_TIMEOUT))
            << "the home chunk's trees never arrived";
        client.pump(SNAPSHOT_WATCH);
        for (const Tree& tree : generated_trees(client.messages())) EXPECT_NE(tree.id.value, tree_id) << "grown back";
        test::stop_cleanly(server, "second run");
    }
}


// ---- a sown wheat reaped, a stack consumed, a wild cow hunted ----
//
// Each case drives the starter elf through the game's own orders on its home
// chunk while one trigger refuses the removal its kind uses: a player-made
// block's delete, a stack's delete, a world-generated creature's soft
// delete. Each runs on a server and database of its own, so the cases run
// side by side.

constexpr u16 CHUNK_READY_EVENT = static_cast<u16>(RPC_SERVER_ID::CHUNK_READY);
constexpr auto SNAPSHOT_TIMEOUT = std::chrono::seconds(20);
// A placement order's block shows up within this, or its tile is taken
// (by the elf, or by something the snapshot did not show).
constexpr auto PLACEMENT_WAIT = std::chrono::milliseconds(1500);
// The walk, the sowing and the ten seconds a wheat grows, with room for a
// sanitized server on a loaded machine.
constexpr auto WHEAT_GROWN_TIMEOUT = std::chrono::seconds(60);
constexpr auto REAP_TIMEOUT = std::chrono::seconds(30);
// Every haul and build of the walls that use one tree's logs up.
constexpr auto WALLS_TIMEOUT = std::chrono::seconds(90);
// One chase (about fifteen seconds to a cow in the next chunk under ASan); a
// cow no path reaches is given up at its "hunt path failed" (a wandering cow
// may stand where no path leads for the moment).
constexpr auto HUNT_TIMEOUT = std::chrono::seconds(60);
// How long a client keeps listening after a DESTROY for a second one.
constexpr auto DESTROY_SETTLE = std::chrono::milliseconds(300);
// Placements are tried this far (in tiles) around the home chunk's centre,
// on every other tile, so no two placed blocks touch and none walls the elf in.
constexpr s64 PLACEMENT_RADIUS = 6;
constexpr s64 PLACEMENT_STEP = 2;
constexpr s64 PLACEMENT_MIN_DISTANCE = 2;
constexpr size_t ENTITY_UPSERT_HEADER = 4;  // replication header and ENTITY_TYPE byte

const char* const REFUSE_BLOCK_DELETE =
    "CREATE TRIGGER refuse_block_delete BEFORE DELETE ON blocks FOR EACH ROW EXECUTE FUNCTION refuse_removal()";
const char* const REFUSE_STACK_DELETE =
    "CREATE TRIGGER refuse_stack_delete BEFORE DELETE ON item_stacks FOR EACH ROW EXECUTE FUNCTION "
    "refuse_removal()";
const char* const REFUSE_SOFT_DELETE =
    "CREATE TRIGGER refuse_soft_delete BEFORE UPDATE ON entities FOR EACH ROW WHEN (NEW.deleted) "
    "EXECUTE FUNCTION refuse_removal()";

bool is_chunk_ready(const Bytes& m) {
    const std::optional<test::Rpc_Event> event = test::decode_rpc_event(m);
    return event && event->id == CHUNK_READY_EVENT;
}

// CHUNK_READY of that chunk (its body starts with the key).
bool is_chunk_ready_of(const Bytes& m, chunk_key key) {
    const std::optional<test::Rpc_Event> event = test::decode_rpc_event(m);
    if (!event || event->id != CHUNK_READY_EVENT || event->body.size() < sizeof key) return false;
    chunk_key got{};
    std::memcpy(&got, event->body.data(), sizeof got);
    return got == key;
}

std::vector<Cow> upserted_cows(const std::vector<Bytes>& messages) {
    std::vector<Cow> cows;
    for (const Bytes& m : messages) {
        if (!is_replication(m, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY) || m.size() <= ENTITY_UPSERT_HEADER ||
            m[3] != static_cast<u8>(ENTITY_TYPE::COW)) {
            continue;
        }
        Packet reader{};
        packet_reader_init(&reader, m.data() + ENTITY_UPSERT_HEADER, static_cast<s64>(m.size() - ENTITY_UPSERT_HEADER));
        Cow cow;
        if (packet_read(&reader, &cow)) cows.push_back(cow);
    }
    return cows;
}

// The stacks of the UPSERT and UPDATE ITEM messages received.
std::vector<ItemStack> replicated_stacks(const std::vector<Bytes>& messages) {
    std::vector<ItemStack> stacks;
    for (const Bytes& m : messages) {
        if (!is_replication(m, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ITEM) &&
            !is_replication(m, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM)) {
            continue;
        }
        Packet reader{};
        packet_reader_init(&reader, m.data() + 3, static_cast<s64>(m.size()) - 3);
        ItemStack stack;
        if (packet_read(&reader, &stack)) stacks.push_back(stack);
    }
    return stacks;
}

// The id a DESTROY ITEM carries right after its header.
std::optional<u64> destroyed_stack(const Bytes& m) {
    if (!is_replication(m, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM) || m.size() < 3 + sizeof(u64)) {
        return std::nullopt;
    }
    u64 id = 0;
    std::memcpy(&id, m.data() + 3, sizeof id);
    return id;
}

template <typename T>
bool has_id(const std::vector<T>& objects, u64 id) {
    return std::any_of(objects.begin(), objects.end(), [&](const T& o) { return o.id.value == id; });
}

// The tiles any block of the snapshot stands on.
std::vector<world_tile> block_tiles(const std::vector<Bytes>& messages) {
    std::vector<world_tile> tiles;
    const auto add = [&](const auto& blocks) {
        for (const auto& block : blocks) tiles.push_back(block.pos);
    };
    add(replicated_blocks<Bed>(messages, BLOCK_TYPE::BED));
    add(replicated_blocks<Bush>(messages, BLOCK_TYPE::BUSH));
    add(replicated_blocks<Door>(messages, BLOCK_TYPE::DOOR));
    add(replicated_blocks<Exchange>(messages, BLOCK_TYPE::EXCHANGE));
    add(replicated_blocks<Tree>(messages, BLOCK_TYPE::TREE));
    add(replicated_blocks<Wall>(messages, BLOCK_TYPE::WALL));
    add(replicated_blocks<Wheat>(messages, BLOCK_TYPE::WHEAT));
    add(replicated_blocks<Workshop>(messages, BLOCK_TYPE::WORKSHOP));
    add(replicated_blocks<IronOre>(messages, BLOCK_TYPE::IRONORE));
    return tiles;
}

s64 tile_distance(world_tile a, world_tile b) { return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y)); }

// What a message says of one object: nothing, that it stands (an UPSERT or
// UPDATE), or that it left (a DESTROY).
enum class Presence { NONE, LIVE, GONE };

Presence wheat_presence(const Bytes& m, u64 id) {
    for (const REPLICATION_TYPE op : {REPLICATION_TYPE::UPSERT, REPLICATION_TYPE::UPDATE}) {
        if (has_id(blocks_in<Wheat>(m, op, BLOCK_TYPE::WHEAT), id)) return Presence::LIVE;
    }
    return has_id(blocks_in<Wheat>(m, REPLICATION_TYPE::DESTROY, BLOCK_TYPE::WHEAT), id) ? Presence::GONE
                                                                                            : Presence::NONE;
}

// A stack that moves is dropped by every client (a DESTROY) and sent again
// (an UPSERT): only a DESTROY nothing follows tells of its end.
Presence stack_presence(const Bytes& m, u64 id) {
    if (has_id(replicated_stacks({m}), id)) return Presence::LIVE;
    const std::optional<u64> destroyed = destroyed_stack(m);
    return destroyed && *destroyed == id ? Presence::GONE : Presence::NONE;
}

Presence cow_presence(const Bytes& m, u64 id) {
    if (has_id(upserted_cows({m}), id)) return Presence::LIVE;
    return carries_id(m, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY, id) ? Presence::GONE : Presence::NONE;
}

// The DESTROYs of the object after the last message that showed it standing.
long final_destroys(const std::vector<Bytes>& messages, Presence (*presence)(const Bytes&, u64), u64 id) {
    long n = 0;
    for (const Bytes& m : messages) {
        const Presence p = presence(m, id);
        if (p == Presence::LIVE) n = 0;
        if (p == Presence::GONE) n += 1;
    }
    return n;
}

bool shown_standing(const std::vector<Bytes>& messages, Presence (*presence)(const Bytes&, u64), u64 id) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Bytes& m) { return presence(m, id) == Presence::LIVE; });
}

// Subscribes to the eight chunks around home; true once each one's
// snapshot has ended with its CHUNK_READY.
bool subscribe_around(test::Running_Server& server, Test_Client& client, chunk_key home) {
    std::vector<chunk_key> around;
    for (s64 dy = -1; dy <= 1; ++dy) {
        for (s64 dx = -1; dx <= 1; ++dx) {
            if (dx != 0 || dy != 0) around.push_back(chunk_key{home.x + dx, home.y + dy});
        }
    }
    for (const chunk_key key : around) subscribe(client, key);
    return client.wait_for(
        [&](const std::vector<Bytes>& got) {
            server.process().read_available_output();
            return std::all_of(around.begin(), around.end(), [&](chunk_key key) {
                return test::find_message(got, [&](const Bytes& m) { return is_chunk_ready_of(m, key); }) >= 0;
            });
        },
        SNAPSHOT_TIMEOUT);
}

// What a case's orders work with: the running server, its logged-in client
// and the home chunk's first snapshot.
struct Home {
    test::Running_Server& server;
    Test_Client& client;
    chunk_key key;
    world_tile centre;
    std::vector<Bytes> snapshot;
};

// Pumps the client, draining the server's output, until the test holds.
bool await(Home& home, const std::function<bool(const std::vector<Bytes>&)>& done, std::chrono::milliseconds timeout) {
    return home.client.wait_for(
        [&](const std::vector<Bytes>& got) {
            home.server.process().read_available_output();
            return done(got);
        },
        timeout);
}

// Grass tiles of the home chunk (blocks stand on grass only; the terrain is
// the noise every client draws too) that no block of the snapshot stands
// on, nearest to the centre first.
std::vector<world_tile> placement_tiles(const Home& home) {
    const std::vector<world_tile> taken = block_tiles(home.snapshot);
    std::vector<world_tile> tiles;
    for (s64 dy = -PLACEMENT_RADIUS; dy <= PLACEMENT_RADIUS; dy += PLACEMENT_STEP) {
        for (s64 dx = -PLACEMENT_RADIUS; dx <= PLACEMENT_RADIUS; dx += PLACEMENT_STEP) {
            const world_tile tile{home.centre.x + dx, home.centre.y + dy};
            if (tile_distance(tile, home.centre) < PLACEMENT_MIN_DISTANCE) continue;
            if (procedural_terrain_type(tile) != TILE_TYPE::GRASS) continue;
            if (std::find(taken.begin(), taken.end(), tile) != taken.end()) continue;
            tiles.push_back(tile);
        }
    }
    std::stable_sort(tiles.begin(), tiles.end(), [&](world_tile a, world_tile b) {
        return tile_distance(a, home.centre) < tile_distance(b, home.centre);
    });
    return tiles;
}

Bytes tile_bytes(world_tile tile) {
    Bytes bytes;
    append(bytes, tile);
    return bytes;
}

Bytes area_bytes(world_tile tile) {
    Bytes bytes = tile_bytes(tile);
    append(bytes, tile);
    return bytes;
}

// Places blocks of the kind through the order at free tiles until `count`
// stand; the placed blocks (fewer when the tiles ran out).
template <typename T>
std::vector<T> place_blocks(Home& home, RPC_CLIENT_ID order, BLOCK_TYPE kind, Bytes (*arguments)(world_tile),
                            size_t count) {
    std::vector<T> placed;
    for (const world_tile tile : placement_tiles(home)) {
        if (placed.size() == count) break;
        home.client.send_rpc(static_cast<u16>(order), arguments(tile));
        const auto at_tile = [&](const std::vector<Bytes>& got) {
            const std::vector<T> blocks = replicated_blocks<T>(got, kind);
            return std::any_of(blocks.begin(), blocks.end(), [&](const T& b) { return b.pos == tile; });
        };
        if (!await(home, at_tile, PLACEMENT_WAIT)) continue;
        for (const T& block : replicated_blocks<T>(home.client.messages(), kind)) {
            if (block.pos == tile) {
                placed.push_back(block);
                break;
            }
        }
    }
    return placed;
}

// A wheat sown on a free tile, reaped once grown. The wheat's id; 0 (with a
// failure) when it could not be driven.
u64 reap_sown_wheat(Home& home) {
    const std::vector<Wheat> sown = place_blocks<Wheat>(home, RPC_CLIENT_ID::SPAWN_WHEATS, BLOCK_TYPE::WHEAT,
                                                        &area_bytes, 1);
    if (sown.empty()) {
        ADD_FAILURE() << "no tile near the centre took a wheat";
        return 0;
    }
    const Wheat wheat = sown.front();
    const u64 id = wheat.id.value;
    const bool grown = await(
        home,
        [&](const std::vector<Bytes>& got) {
            for (const Wheat& w : replicated_blocks<Wheat>(got, BLOCK_TYPE::WHEAT)) {
                if (w.id.value == id && w.wheatstate == WHEAT_STATE::GROWN) return true;
            }
            return false;
        },
        WHEAT_GROWN_TIMEOUT);
    if (!grown) {
        ADD_FAILURE() << "the wheat at " << wheat.pos.x << "," << wheat.pos.y << " never grew; task lines:\n"
                      << task_lines(home.server.process().out());
        return 0;
    }
    home.client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::REAP_WHEATS), area_bytes(wheat.pos));
    const bool reaped = await(
        home, [&](const std::vector<Bytes>& got) { return final_destroys(got, &wheat_presence, id) > 0; },
        REAP_TIMEOUT);
    if (!reaped) {
        ADD_FAILURE() << "the grown wheat was never reaped; task lines:\n" << task_lines(home.server.process().out());
        return 0;
    }
    return id;
}

// A tree felled, then as many walls as its logs feed (16 each): the last
// haul uses the stack up. The stack's id; 0 (with a failure) when it could
// not be driven.
u64 consume_log_stack(Home& home) {
    const std::optional<Tree> tree = nearest_tree(generated_trees(home.snapshot), home.centre);
    if (!tree) {
        ADD_FAILURE() << "no tree in the home chunk";
        return 0;
    }
    Bytes select;
    append(select, tree->pos);
    append(select, tree->id);
    home.client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::SELECT_TREE), select);
    if (!await(
            home,
            [&](const std::vector<Bytes>& got) {
                return count_carrying(got, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::BLOCK, tree->id.value) > 0;
            },
            FELLING_TIMEOUT)) {
        ADD_FAILURE() << "the tree was never felled; task lines:\n" << task_lines(home.server.process().out());
        return 0;
    }
    const auto log_stack = [](const std::vector<Bytes>& got) {
        u64 found = 0;
        for (const ItemStack& stack : replicated_stacks(got)) {
            if (stack.item_type == &type::Log) found = stack.id.value;
        }
        return found;
    };
    const bool shown = await(home, [&](const std::vector<Bytes>& got) { return log_stack(got) != 0; }, PLACEMENT_WAIT);
    const u64 logs = log_stack(home.client.messages());
    if (!shown || logs == 0) {
        ADD_FAILURE() << "the felled tree's logs were never shown";
        return 0;
    }
    const size_t walls = static_cast<size_t>((tree->material + WALL_BUILD_COST_LOGS - 1) / WALL_BUILD_COST_LOGS);
    const std::vector<Wall> placed =
        place_blocks<Wall>(home, RPC_CLIENT_ID::SPAWN_WALL, BLOCK_TYPE::WALL, &tile_bytes, walls);
    if (placed.size() != walls) {
        ADD_FAILURE() << "only " << placed.size() << " of " << walls << " walls could be placed";
        return 0;
    }
    // Each haul moves the stack (a DESTROY, then an UPSERT): its end is a
    // DESTROY that stays the last word about it.
    const auto used_up = [&](const std::vector<Bytes>& got) { return final_destroys(got, &stack_presence, logs) > 0; };
    const auto deadline = std::chrono::steady_clock::now() + WALLS_TIMEOUT;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !await(home, used_up, left)) {
            ADD_FAILURE() << "the walls never used the logs up; task lines:\n"
                          << task_lines(home.server.process().out());
            return 0;
        }
        home.client.pump(DESTROY_SETTLE);
        if (used_up(home.client.messages())) return logs;
    }
}

// A wild cow near home hunted, nearest first; a cow no path reaches is
// given up for the next. The cow's id; 0 (with a failure) when none could
// be hunted.
u64 hunt_wild_cow(Home& home) {
    // About one tile in a thousand has a cow: the chunks around home are
    // looked at too (they join the home chunk's group once generated).
    if (!subscribe_around(home.server, home.client, home.key)) {
        ADD_FAILURE() << "the chunks around home never arrived";
        return 0;
    }
    std::vector<Cow> cows;
    for (const Cow& cow : upserted_cows(home.client.messages())) {
        if ((cow.id.value & WORLD_GENERATED_ID_BIT) != 0 && !has_id(cows, cow.id.value)) cows.push_back(cow);
    }
    std::stable_sort(cows.begin(), cows.end(), [&](const Cow& a, const Cow& b) {
        return tile_distance(world_to_tile(a.p), home.centre) < tile_distance(world_to_tile(b.p), home.centre);
    });
    if (cows.empty()) {
        ADD_FAILURE() << "no wild cow in the nine chunks around home";
        return 0;
    }
    for (const Cow& cow : cows) {
        const u64 id = cow.id.value;
        const std::string path_failed = "target=" + std::to_string(id) + " ";
        const size_t output_before = home.server.process().out().size();
        Bytes target;
        append(target, cow.id);
        home.client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::SELECT_HUNT_TARGET), target);
        const auto killed = [&](const std::vector<Bytes>& got) {
            return count_carrying(got, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY, id) > 0;
        };
        bool unreachable = false;
        (void)await(
            home,
            [&](const std::vector<Bytes>& got) {
                for (const std::string& line : blackbox_lines(home.server.process().out().substr(output_before))) {
                    if (line.find("hunt path failed") != std::string::npos &&
                        line.find(path_failed) != std::string::npos) {
                        unreachable = true;
                    }
                }
                return killed(got) || unreachable;
            },
            HUNT_TIMEOUT);
        if (killed(home.client.messages())) return id;
        if (!unreachable) {
            ADD_FAILURE() << "the hunt of cow " << id << " never ended; task lines:\n"
                          << task_lines(home.server.process().out());
            return 0;
        }
    }
    ADD_FAILURE() << "no path reaches any of the " << cows.size() << " wild cows around home";
    return 0;
}

struct Refused_Removal_Case {
    const char* name;
    const char* refuse;  // the trigger refusing the kind's removal
    const char* allow;   // drops it again
    u64 (*drive)(Home&);
    // Rows counted with the object's id appended: 1 while the removal is
    // refused, 0 once it landed.
    const char* live_row;
    // Rows counted with the id appended that only the landed removal leaves
    // (a soft-deleted creature's marked row); null when the row just goes.
    const char* removed_row;
    Presence (*presence)(const Bytes&, u64);
};

const Refused_Removal_Case REFUSED_REMOVAL_CASES[] = {
    {"SownWheatReaped", REFUSE_BLOCK_DELETE, "DROP TRIGGER refuse_block_delete ON blocks",
     &reap_sown_wheat, "SELECT count(*) FROM blocks WHERE id = ", nullptr, &wheat_presence},
    {"LogStackUsedByWalls", REFUSE_STACK_DELETE, "DROP TRIGGER refuse_stack_delete ON item_stacks",
     &consume_log_stack, "SELECT count(*) FROM item_stacks WHERE id = ", nullptr,
     &stack_presence},
    {"WildCowHunted", REFUSE_SOFT_DELETE, "DROP TRIGGER refuse_soft_delete ON entities",
     &hunt_wild_cow, "SELECT count(*) FROM entities WHERE NOT deleted AND id = ",
     "SELECT count(*) FROM entities WHERE deleted AND id = ", &cow_presence},
};

void PrintTo(const Refused_Removal_Case& c, std::ostream* os) { *os << c.name; }

class RefusedRemovalOverTheWire : public ::testing::TestWithParam<Refused_Removal_Case> {};

// Logs in as the player, subscribes to its home chunk and waits for the
// chunk's snapshot (its CHUNK_READY).
bool open_home(test::Running_Server& server, Test_Client& client, const std::string& name, test::Login_Reply* reply,
               chunk_key* home) {
    client.drop_type(GROUP_STATS_TYPE);
    if (!client.connect(server.port())) return false;
    *reply = test::await_login(client, name);
    if (reply->result != RESULT_OK) return false;
    const std::string owner = std::to_string(reply->player_id);
    if (!wait_for_number(server, client, "SELECT starting_bundle_issued::int FROM users WHERE id = " + owner, 1)) {
        return false;
    }
    *home = chunk_key{server.query_number("SELECT x FROM chunk_claims WHERE owner_id = " + owner),
                      server.query_number("SELECT y FROM chunk_claims WHERE owner_id = " + owner)};
    subscribe(client, *home);
    return client.wait_for(
        [&](const std::vector<Bytes>& got) {
            server.process().read_available_output();
            return test::find_message(got, &is_chunk_ready) >= 0;
        },
        SNAPSHOT_TIMEOUT);
}

TEST_P(RefusedRemovalOverTheWire, ClientsHearAtOnceTheRowGoesOnceAcceptedAndARestartKeepsItGone) {
    const Refused_Removal_Case& c = GetParam();
    test::TestDatabase database;
    chunk_key key{};
    u64 id = 0;
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        test::Login_Reply reply;
        ASSERT_TRUE(open_home(server, client, "alice", &reply, &key)) << "no snapshot of the home chunk";
        Home home{server, client, key,
                  world_tile{key.x * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2,
                             key.y * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2},
                  client.messages()};
        for (const char* sql : {REFUSE_FUNCTION, c.refuse}) server.exec(sql);

        id = c.drive(home);
        ASSERT_NE(id, 0u);
        client.pump(DESTROY_SETTLE);
        EXPECT_EQ(final_destroys(client.messages(), c.presence, id), 1);
        const std::string live_row = c.live_row + std::to_string(id);
        EXPECT_TRUE(server.saw_error("removal refused"));
        EXPECT_EQ(server.query_number(live_row), 1) << "refused while the trigger stands";

        server.exec(c.allow);
        EXPECT_TRUE(wait_for_number(server, client, live_row, 0)) << "the removal never landed";
        if (c.removed_row != nullptr) {
            EXPECT_EQ(server.query_number(c.removed_row + std::to_string(id)), 1);
        }
        EXPECT_EQ(final_destroys(client.messages(), c.presence, id), 1)
            << "the destroy is not sent again when the row goes";
        // The refusals were logged as errors; nothing else was.
        const Blackbox_Result result = server.stop();
        EXPECT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0);
        for (const std::string& line : blackbox_lines(test::without_dropped_log_lines(result.err))) {
            EXPECT_TRUE(line.starts_with("[Error] [Database] ") || line.starts_with("CONTEXT:")) << line;
        }
    }
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        test::Login_Reply reply;
        chunk_key again{};
        ASSERT_TRUE(open_home(server, client, "alice", &reply, &again)) << "no snapshot after the restart";
        EXPECT_EQ(again, key);
        // A hunted cow may have lived in a chunk next to home.
        ASSERT_TRUE(subscribe_around(server, client, key)) << "the chunks around home never arrived";
        client.pump(SNAPSHOT_WATCH);
        EXPECT_FALSE(shown_standing(client.messages(), c.presence, id)) << "came back after the restart";
        EXPECT_EQ(server.query_number(c.live_row + std::to_string(id)), 0);
        test::stop_cleanly(server, "second run", true);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedRemovalOverTheWire, ::testing::ValuesIn(REFUSED_REMOVAL_CASES),
                         [](const ::testing::TestParamInfo<Refused_Removal_Case>& info) { return info.param.name; });

}  // namespace
}  // namespace tamrik
