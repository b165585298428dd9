#include "engine/runtime_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tamrik {
namespace {

struct Layout_Case {
    const char* executable;
    const char* working_directory;
    const char* expected_directory;
    const char* expected_root;
};

TEST(RuntimePaths, LayoutFromExecutablePath) {
    const Layout_Case cases[] = {
        {"/srv/game/bin/server", "/cwd", "/srv/game/bin", "/srv/game"},
        {"/srv/game//bin//server", "/cwd", "/srv/game//bin", "/srv/game"},
        // Windows-style spelling: both separators count.
        {"C:/game/bin/run.exe", "/cwd", "C:/game/bin", "C:/game"},
        {"C:\\game\\bin\\run.exe", "/cwd", "C:\\game\\bin", "C:\\game"},
        // Top folder of a drive: no parent to name, so step up with "..".
        {"C:/run.exe", "/cwd", "C:", "C:/.."},
        // Parent is the file-system root: the root keeps its one character.
        {"/bin/server", "/cwd", "/bin", "/"},
        // Executable directly in "/": the folder becomes empty.
        {"/server", "/cwd", "", "/.."},
        // No folder part: fall back to the working directory.
        {"server", "/home/me/game/bin/", "/home/me/game/bin", "/home/me/game"},
        {"", "/home/me/game/bin", "/home/me/game/bin", "/home/me/game"},
    };
    for (const Layout_Case& c : cases) {
        SCOPED_TRACE(c.executable);
        Game_Filesystem_Layout layout = game_filesystem_layout_from(c.executable, c.working_directory);
        EXPECT_EQ(layout.executable_directory, c.expected_directory);
        EXPECT_EQ(layout.game_root, c.expected_root);
        EXPECT_FALSE(layout.game_root.empty());
    }
}

TEST(RuntimePaths, RunningExecutableRootIsParentOfItsRealFolder) {
    namespace fs = std::filesystem;
    fs::path exe = fs::canonical("/proc/self/exe");
    Game_Filesystem_Layout layout = game_filesystem_layout_of_running_executable();
    EXPECT_EQ(layout.executable_directory, exe.parent_path().string());
    EXPECT_EQ(layout.game_root, exe.parent_path().parent_path().string());
}

// Tests that set the root explicitly put the real layout back afterwards, so
// other tests in the same process see the root of the running executable.
class RuntimePathsExplicitRoot : public ::testing::Test {
protected:
    void TearDown() override {
        const Game_Filesystem_Layout real = game_filesystem_layout_of_running_executable();
        game_filesystem_set_root_for_testing(real.game_root, real.executable_directory);
    }
};

TEST_F(RuntimePathsExplicitRoot, GamePathJoinsUnderTheRoot) {
    game_filesystem_set_root_for_testing("/srv/game", "/srv/game/bin");
    EXPECT_EQ(game_root(), "/srv/game");
    EXPECT_EQ(game_executable_directory(), "/srv/game/bin");

    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"logs", "/srv/game/logs"},
        {"data/CDO/Elf.cdo", "/srv/game/data/CDO/Elf.cdo"},
        {"data\\CDO\\Elf.cdo", "/srv/game/data/CDO/Elf.cdo"},
        // Absolute paths are kept, with separators unified.
        {"/etc/x\\y", "/etc/x/y"},
        // Nothing else is normalised.
        {"../up//twice", "/srv/game/../up//twice"},
        {"C:", "/srv/game/C:"},
        {"", "/srv/game/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(game_path(c.in), c.out) << c.in;
        EXPECT_EQ(data_path(c.in), c.out) << c.in;
    }
}

TEST_F(RuntimePathsExplicitRoot, InitAfterExplicitRootKeepsIt) {
    game_filesystem_set_root_for_testing("/explicit/root");
    init_game_filesystem();
    EXPECT_EQ(game_path("logs"), "/explicit/root/logs");
}

}  // namespace
}  // namespace tamrik
