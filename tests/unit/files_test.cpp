/*
 * Checks the Files helpers against real files, folders, links and a FIFO, with a new Sandbox in
 * each test. Replacing is judged by the error number it returns and by what reading and stat then
 * find. The removal tests put what must go next to what must stay, then look for both.
 */
#include "core/files.h"
#include "support/sandbox.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type. If stat
// fails, the zeroed struct gives 0, which cannot pass for 0600.
mode_t modeOf(std::string const& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(Files, ReplaceWritesWholeFileWithModeAndLeavesNoTemporary) {
    Support::Sandbox sandbox;
    auto const target = sandbox / "status.json";
    ASSERT_EQ(0, Files::replace(target, "old", 0600));
    ASSERT_EQ(0, Files::replace(target, "new content", 0600));
    EXPECT_EQ("new content", Files::read(target));
    EXPECT_EQ(0600u, modeOf(target));
    // Counts every entry in the folder, so a temporary left by either replace would make it more
    // than 1.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(sandbox.path()),
                               std::filesystem::directory_iterator()));
}

TEST(Files, ReadTakesOnlyRegularFilesAndNeverWaitsForAWriter) {
    Support::Sandbox sandbox;
    auto const fifo = sandbox / "portal-grant.json";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // A plain open() would wait here for a writer that never comes.
    EXPECT_FALSE(Files::read(fifo));
    EXPECT_FALSE(Files::read(sandbox.path()));
    EXPECT_FALSE(Files::read("/dev/zero", 16));
}

TEST(Files, ReplaceIntoMissingFolderFailsWithItsError) {
    Support::Sandbox sandbox;
    EXPECT_EQ(ENOENT, Files::replace(sandbox / "missing/status.json", "x"));
    EXPECT_FALSE(Files::read(sandbox / "missing/status.json"));
}

TEST(Files, RemoveAllTakesTreesButNotWhatTheirLinksPointAt) {
    namespace fs = std::filesystem;
    Support::Sandbox sandbox;
    auto const outside = sandbox / "outside";
    fs::create_directories(outside);
    Files::replace(outside + "/keep", "x");
    fs::create_directories(sandbox / "tree/a/b");
    Files::replace(sandbox / "tree/a/b/file", "x");
    fs::create_directory_symlink(outside, sandbox / "tree/a/link");
    fs::create_symlink(outside, sandbox / "link");

    Files::removeAll(sandbox / "tree");
    // Here the path itself is a link to a folder: the link goes, its target stays.
    Files::removeAll(sandbox / "link");
    Files::removeAll(sandbox / "missing");
    EXPECT_FALSE(fs::exists(sandbox / "tree"));
    EXPECT_FALSE(fs::is_symlink(sandbox / "link"));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
}

TEST(Files, RemoveLeftoversTakesOnlyTemporariesOfThatFile) {
    Support::Sandbox sandbox;
    auto const target = sandbox / "status.json";
    // A leftover is the file's name, a dot and six letters or digits. Each of these misses that
    // differently: no suffix, three characters, X for the dot, five characters, another file's
    // name, a hyphen among the six.
    std::string const Kept[] = {"status.json",       "status.json.tmp",   "status.jsonXAbc12",
                                "status.json.Ab12C", "other.json.Ab12Cd", "status.json.Ab-2Cd"};
    for (auto const& name : Kept) {
        Files::replace(sandbox / name, "x");
    }
    Files::replace(sandbox / "status.json.Ab12Cd", "left by a kill");
    Files::removeLeftovers(target);
    EXPECT_FALSE(std::filesystem::exists(sandbox / "status.json.Ab12Cd"));
    for (auto const& name : Kept) {
        EXPECT_TRUE(std::filesystem::exists(sandbox / name)) << name;
    }
}

} // namespace
