// Login pieces without a server process: which user names an account can
// hold, the default timetable and its JSON column form, registration and
// the login camera position.

#include <gtest/gtest.h>

#include <string>

#include "game/world/home_claims.h"
#include "game/player.h"
#include "server/adapters/login.h"
#include "generated/rpc_events.h"
#include "server/adapters/persistence/timetable_persistence.h"

namespace tamrik {
namespace {

using Bytes_Of = std::vector<u8>;

// Accepts by byte count, not character count: twenty 'a' bytes pass and twenty-one fail, and the
// last case has only 14 characters but 22 bytes, so it is refused. The empty name is accepted, and
// malformed UTF-8 or a NUL byte is refused at any length.
TEST(LoginNames, OnlyNamesTheUsersTableCanHoldAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"alice", true},
        {std::string(20, 'a'), true},
        {std::string(21, 'a'), false},
        {"caf\xC3\xA9", true},                      // two-byte sequence
        {"\xF0\x9F\x98\x80", true},                 // four-byte sequence
        {std::string("a\0b", 3), false},            // NUL byte
        {"caf\xC3", false},                         // cut sequence
        {"\xC0\xAF", false},                        // overlong
        {"\xED\xA0\x80", false},                    // surrogate
        {"\xF4\x90\x80\x80", false},                // above U+10FFFF
        {"\x80", false},                            // stray continuation byte
        {std::string(10, 'a') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", false},  // 10 chars + 12 bytes
    };
    for (const auto& [name, accepted] : cases) EXPECT_EQ(login_username_acceptable(name), accepted) << name;
}

// Checks the default timetable both ways: its JSON text against a hand-built expectation, then the
// text parsed back into the same slots.
TEST(PlayerTimetable, DefaultDayAndItsJsonForm) {
    const PlayerTimetable timetable = default_player_timetable();
    EXPECT_TRUE(player_timetable_valid(&timetable));
    const std::string json = player_timetable_to_json(timetable);
    // Hours 0-5 sleep, 6-11 work, 12 eat, 13-17 work, 18 eat, 19-21 free, 22-23 sleep.
    const char* names[] = {"SLEEP", "SLEEP", "SLEEP", "SLEEP", "SLEEP", "SLEEP", "WORK", "WORK",
                           "WORK", "WORK", "WORK", "WORK", "EAT", "WORK", "WORK", "WORK",
                           "WORK", "WORK", "EAT", "FREE_TIME", "FREE_TIME", "FREE_TIME", "SLEEP", "SLEEP"};
    // Strips tabs, newlines and spaces so the check ignores the serializer's layout. No slot name
    // contains a space (FREE_TIME uses an underscore), so nothing that matters is lost.
    std::string compact;
    for (char c : json) {
        if (c != '\t' && c != '\n' && c != ' ') compact += c;
    }
    std::string want = "{\"schema_version\":1,\"slots\":[";
    // Puts a comma before every slot but the first, giving the 24 quoted names in hour order.
    for (int i = 0; i < 24; ++i) want += std::string(i ? "," : "") + "\"" + names[i] + "\"";
    want += "]}";
    EXPECT_EQ(compact, want);

    const std::optional<PlayerTimetable> back = player_timetable_from_json(json);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->schema_version, 1);
    EXPECT_EQ(back->slots, timetable.slots);
}

// Keeps two kinds of failure apart: text that parses but is refused by player_timetable_valid, and
// text the parser itself rejects.
TEST(PlayerTimetable, StoredTextsThatDoNotGiveAValidTimetable) {
    // Parsed but invalid (the caller's validity test refuses these).
    const std::optional<PlayerTimetable> version_two =
        player_timetable_from_json(R"({"slots":["WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK",
        "WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK"],
        "schema_version":2})");
    // The keys here come in the other order, so parsing does not depend on key order. Only the
    // version number makes this timetable invalid.
    ASSERT_TRUE(version_two.has_value());
    EXPECT_FALSE(player_timetable_valid(&*version_two));
    // Not parsed at all.
    for (const char* text : {"", "not json", "[]", R"({"schema_version":1})", R"({"schema_version":1,"slots":[]})",
                             R"({"schema_version":1,"slots":["NAP","WORK","WORK","WORK","WORK","WORK","WORK","WORK",
                             "WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK","WORK",
                             "WORK","WORK","WORK","WORK"]})"}) {
        // Rejects empty or non-JSON text, a top-level array, a missing or empty slots array, and
        // an unknown slot name.
        EXPECT_FALSE(player_timetable_from_json(text).has_value()) << text;
    }
}

// Copies the packet's first `count` bytes so whole packets can be compared with EXPECT_EQ.
Bytes_Of bytes_of(const Packet& packet) { return Bytes_Of(packet.data, packet.data + packet.count); }

TEST(LoginEvents, EventBytesOnTheWire) {
    EXPECT_EQ(bytes_of(pack_rpc_world_clock_snapshot(21600.0, 1.0)),
              (Bytes_Of{0x0A, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0xD5, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0xF0, 0x3F}));
    EXPECT_EQ(bytes_of(pack_rpc_player_login(player_id{0x0102})), (Bytes_Of{10, 10, 0, 2, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(pack_rpc_player_logout(player_id{7})), (Bytes_Of{10, 11, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

// Registration and claims live in global state, so each test starts and ends with it cleared.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        deinit_authoritative_players();
        reset_home_chunk_claims();
        reset_player_timetable_persistence_retries();
    }
    // Runs the reset again after each test so no test's players, claims or retry entries reach the
    // next test.
    void TearDown() override { SetUp(); }
};

TEST_F(Registration, NewPlayerGetsItsDefaultsAndIsFoundByExactName) {
    Player* player = register_new_player(player_id{4}, "Alice");
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player, get_player(player_id{4}));
    EXPECT_EQ(player->colour.x, 1.0f);
    EXPECT_EQ(player->colour.z, 1.0f);
    EXPECT_EQ(player->timetable_revision, 1u);
    EXPECT_TRUE(player_timetable_valid(&player->timetable));
    ASSERT_NE(player->task_manager, nullptr);
    EXPECT_FALSE(player->logged_in);
    EXPECT_EQ(get_player("Alice"), player);
    EXPECT_EQ(get_player("alice"), nullptr);  // names are case-sensitive
    // Without a database the timetable save fails and waits on the retry list.
    EXPECT_EQ(player_timetable_persistence_retries(), std::vector<player_id>{player_id{4}});
}

TEST_F(Registration, LoginCameraPrefersTheSavedPositionThenTheHomeChunk) {
    // A null player still gives a position, the origin, rather than failing.
    EXPECT_EQ(player_login_camera_position(nullptr).x, 0.0f);
    Player* player = register_new_player(player_id{6}, "camera");
    vec2 camera = player_login_camera_position(player);
    EXPECT_EQ(camera.x, 0.0f);
    EXPECT_EQ(camera.y, 0.0f);

    // With no saved camera, a home chunk claim moves the camera off the origin.
    remember_chunk_claim(ChunkClaim{chunk_key{5, -2}, player_id{6}, 0});
    camera = player_login_camera_position(player);
    // Both expected values equal the chunk key times 1024 plus 512: 5 gives 5632 and -2 gives
    // -1536.
    EXPECT_EQ(camera.x, 5632.0f);
    EXPECT_EQ(camera.y, -1536.0f);

    // A saved position takes priority over the home chunk, but only once saved_camera_pos_set is
    // true.
    player->saved_camera_pos = vec2{1.5f, -2.5f};
    player->saved_camera_pos_set = true;
    camera = player_login_camera_position(player);
    EXPECT_EQ(camera.x, 1.5f);
    EXPECT_EQ(camera.y, -2.5f);
}

}  // namespace
}  // namespace tamrik
