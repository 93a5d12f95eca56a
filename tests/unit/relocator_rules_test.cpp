// Where a copy belongs and how the desktop is told of it, as rules.

#include "core/files.h"
#include "relocation/relocator.h"
#include "support/sandbox.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(RelocatorRules, ComparisonSeesThroughLinksAndLetterCase) {
    Support::Sandbox sandbox;
    fs::create_directories(sandbox / "Apps/OrlaVisto.app");
    fs::create_directory_symlink(sandbox / "Apps", sandbox / "link");
    auto const form = Relocator::comparisonForm(sandbox / "Apps/OrlaVisto.app");
    EXPECT_EQ(form, Relocator::comparisonForm(sandbox / "link/OrlaVisto.app"));
    EXPECT_EQ(form, Relocator::comparisonForm(sandbox / "Apps/ORLAVISTO.APP"));
    EXPECT_NE(form, Relocator::comparisonForm(sandbox / "Apps/Other.app"));
}

TEST(RelocatorRules, AnEntryIsWrittenOnlyWhereTheMenusCanStartIt) {
    std::pair<std::string, bool> const Cases[] = {
        {"/home/a/Applications/OrlaVisto.app/Contents/MacOS/OrlaVisto", true},
        {"/home/a \"b\" $HOME `c` \\d/OrlaVisto.app/Contents/MacOS/OrlaVisto", true},
        {"/home/\xC3\xA9t\xC3\xA9/OrlaVisto.app/Contents/MacOS/OrlaVisto", true},
        {"/home/100%/OrlaVisto.app/Contents/MacOS/OrlaVisto", false},
        {"/home/\xFF\xFE/OrlaVisto.app/Contents/MacOS/OrlaVisto", false},
        {"/home/new\nline/OrlaVisto.app/Contents/MacOS/OrlaVisto", false},
    };
    for (auto const& [executable, works] : Cases) {
        EXPECT_EQ(works, Relocator::entryWorks(executable)) << executable;
    }
}

TEST(RelocatorRules, DesktopEntryQuotesThePathAsTheFormatWants) {
    std::pair<std::string, std::string> const Cases[] = {
        {"/opt/OrlaVisto.app/x", "\"/opt/OrlaVisto.app/x\""},
        {"/home/a b/x", "\"/home/a b/x\""},
        {"/home/\"q\"/x", "\"/home/\\\\\"q\\\\\"/x\""},
        {"/home/$HOME/`x`", "\"/home/\\\\$HOME/\\\\`x\\\\`\""},
        {"/home/back\\slash", "\"/home/back\\\\\\\\slash\""},
        {"/home/100%/x", "\"/home/100%%/x\""},
    };
    for (auto const& [path, exec] : Cases) {
        EXPECT_EQ("Exec=" + exec + "\n", Relocator::desktopEntry("Exec=@OV_DESKTOP_EXEC@\n", path))
            << path;
    }
}

TEST(RelocatorRules, AReplacedCopyIsWholeAtEveryMomentAndLeavesNothingBeside) {
    Support::Sandbox sandbox;
    auto const target = sandbox / "Applications/OrlaVisto.app";
    auto const newer = sandbox / "Downloads/OrlaVisto.app";
    for (auto const& [bundle, marker] : {std::pair{target, "old"}, std::pair{newer, "new"}}) {
        fs::create_directories(bundle + "/Contents/MacOS");
        Files::replace(bundle + "/Contents/marker", marker);
        // Enough files that the copy takes a while to stage.
        for (int i = 0; i < 300; ++i) {
            Files::replace(bundle + "/Contents/MacOS/part" + std::to_string(i), marker);
        }
    }
    // Whoever opens the copy meanwhile, a starting job or a window, finds one.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        while (!done) {
            if (!Files::read(target + "/Contents/marker")) {
                ++missing;
            }
        }
    });
    auto const moved = Relocator::copyInto(newer, target);
    done = true;
    watcher.join();
    EXPECT_TRUE(moved.done && moved.replaced);
    EXPECT_EQ(0, missing.load());
    EXPECT_EQ("new", Files::read(target + "/Contents/marker").value_or(""));
    for (auto const& entry : fs::directory_iterator(sandbox / "Applications")) {
        EXPECT_EQ("OrlaVisto.app", entry.path().filename());
    }
}

} // namespace
