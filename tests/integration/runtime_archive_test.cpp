// The digest check and unpacking with the system tar on generated archives.

#include "core/files.h"
#include "core/shell.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "support/install_failure.h"
#include "support/sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The digest of zero bytes. Its letters are lower case, so the upper-case variant below really is
// a different string.
std::string const EmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using Support::failureOf;

// Gives each test its own sandbox and installer. The environment variables belong to the whole
// process, so the destructor clears both, including the digest that only one test sets.
class RuntimeArchive : public ::testing::Test {
  protected:
    RuntimeArchive() : installer([] {}) { ::setenv("OV_RUNTIME_HOST", "127.0.0.1:1", 1); }
    ~RuntimeArchive() override {
        ::unsetenv("OV_RUNTIME_HOST");
        ::unsetenv("OV_RUNTIME_SHA256");
    }

    /// A .tgz of `tree` (a folder in the sandbox) made by the system tar.
    std::string archiveOf(std::string const& tree) {
        // The archive lies beside the tree, not in it, so tar never packs its own output. Packing
        // "." keeps the names relative: `tree/python/bin/python3` unpacks as `python/bin/python3`.
        auto const archive = sandbox / (tree + ".tgz");
        auto const result =
            Shell::run("/usr/bin/tar", {"-czf", archive, "-C", sandbox / tree, "."});
        EXPECT_EQ(0, result.status) << result.output;
        return archive;
    }

    Support::Sandbox sandbox;
    Installer installer;
};

TEST_F(RuntimeArchive, DigestIsLowerCaseHexInOneMegabyteChunks) {
    Files::replace(sandbox / "empty", "");
    EXPECT_EQ(EmptySHA256, installer.sha256(sandbox / "empty"));
    // Over one chunk, so the chunks really are joined.
    Files::replace(sandbox / "big", std::string(3 * (1 << 20) + 5, 'a'));
    // `sha256sum` prints the file name after the digest, so only the 64 hex digits are kept. The
    // 3,145,733 bytes make three full chunks and a last one of 5.
    auto const reference = Shell::run("/usr/bin/sha256sum", {sandbox / "big"}).output.substr(0, 64);
    EXPECT_EQ(reference, installer.sha256(sandbox / "big"));
    EXPECT_EQ("The download is missing.",
              failureOf([&] { installer.sha256(sandbox / "missing"); }));
}

TEST_F(RuntimeArchive, OnlyTheExactPinnedDigestPasses) {
    Files::replace(sandbox / "empty", "");
    std::string const Intact =
        "The download did not arrive intact. Check your connection and try again.";
    std::string upper = EmptySHA256;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // An empty message means that `verify` raised no failure. The file stays the same throughout
    // and only the pin changes.
    std::pair<std::string, std::string> const Cases[] = {
        {EmptySHA256, ""},
        {upper, Intact},
        {std::string(64, '0'), Intact},
    };
    for (auto const& [pinned, message] : Cases) {
        ::setenv("OV_RUNTIME_SHA256", pinned.c_str(), 1);
        // One installer serves all the cases, so the pin has to be read from the environment at
        // each call, not remembered.
        EXPECT_EQ(message, failureOf([&] { installer.verify(sandbox / "empty"); })) << pinned;
    }
    ::setenv("OV_RUNTIME_SHA256", EmptySHA256.c_str(), 1);
    // The right digest is pinned here, so only the absent file can cause the failure.
    EXPECT_EQ("The download is missing.",
              failureOf([&] { installer.verify(sandbox / "missing"); }));
}

TEST_F(RuntimeArchive, UnpacksIntoAFreshStagingFolder) {
    fs::create_directories(sandbox / "tree/python/bin");
    Files::replace(sandbox / "tree/python/bin/python3", "#!/bin/sh\n", 0755);
    auto const archive = archiveOf("tree");
    auto const staging = sandbox / "runtime-new";
    fs::create_directories(staging);
    // Unpacking over an existing folder must empty it first, or files of an earlier runtime would
    // mix with the new one.
    Files::replace(staging + "/stale-file", "from an earlier run");

    EXPECT_EQ("", failureOf([&] { installer.unpack(archive, staging); }));
    EXPECT_TRUE(fs::exists(staging + "/python/bin/python3"));
    EXPECT_FALSE(fs::exists(staging + "/stale-file"));
}

TEST_F(RuntimeArchive, UnpackingFailuresCarryTheEndOfTarsOutput) {
    // Tar itself succeeds on this archive and prints nothing, so the message ends at its trailing
    // space.
    fs::create_directories(sandbox / "nopython/python/lib");
    auto const withoutInterpreter = archiveOf("nopython");
    EXPECT_EQ("Could not unpack the download. ",
              failureOf([&] { installer.unpack(withoutInterpreter, sandbox / "staging"); }));

    // A file "d" first, then four entries below "d": tar reports each of
    // them and then its own exit, five lines in all.
    fs::create_directories(sandbox / "first");
    Files::replace(sandbox / "first/d", "a file");
    fs::create_directories(sandbox / "second/d");
    for (auto const* name : {"1", "2", "3", "4"}) {
        Files::replace(sandbox / "second/d/" + name, name);
    }
    auto const clash = sandbox / "clash.tgz";
    // The order matters: "d" is extracted as a file and then blocks every "d/…" entry. Only the
    // four files are named from the second tree, so no directory entry for "d" comes along.
    ASSERT_EQ(0, Shell::run("/usr/bin/tar", {"-czf", clash, "-C", sandbox / "first", "d", "-C",
                                             sandbox / "second", "d/1", "d/2", "d/3", "d/4"})
                     .status);
    auto const message = failureOf([&] { installer.unpack(clash, sandbox / "staging"); });
    // Of the five lines only the last three are kept, joined by spaces: d/1 and d/2 drop out.
    EXPECT_EQ("Could not unpack the download. /usr/bin/tar: d/3: Cannot open: Not a directory "
              "/usr/bin/tar: d/4: Cannot open: Not a directory "
              "/usr/bin/tar: Exiting with failure status due to previous errors",
              message);
}

} // namespace
