// Where a copy belongs and how the desktop is told of it, as rules.

#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "relocation/relocator.h"
#include "support/sandbox.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Neither ORLAVISTO.APP nor Other.app is created here, so on a case-sensitive file system the form
// must also be found for a path that does not exist. The link and the folder behind it must give
// one string, while another name must give another.
TEST(RelocatorRules, ComparisonSeesThroughLinksAndLetterCase) {
    Support::Sandbox sandbox;
    fs::create_directories(sandbox / "Apps/OrlaVisto.app");
    fs::create_directory_symlink(sandbox / "Apps", sandbox / "link");
    auto const form = Relocator::comparisonForm(sandbox / "Apps/OrlaVisto.app");
    EXPECT_EQ(form, Relocator::comparisonForm(sandbox / "link/OrlaVisto.app"));
    EXPECT_EQ(form, Relocator::comparisonForm(sandbox / "Apps/ORLAVISTO.APP"));
    EXPECT_NE(form, Relocator::comparisonForm(sandbox / "Apps/Other.app"));
}

// Spaces, quotes, "$", backticks and backslashes must pass, since quoting can carry them, and so
// must valid UTF-8 such as \xC3\xA9. Refused are "%", the bytes \xFF\xFE, which occur in no UTF-8
// text, and a raw line break, which would end the entry's value early.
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

TEST(RelocatorRules, TheDesktopReadsTheEntrysProgramBackUnchanged) {
    Support::Sandbox sandbox;
    // GLib finds no program behind a "%" in the path (it looks for the
    // program before it expands field codes), which is why no entry is
    // written for one.
    std::pair<std::string, bool> const Folders[] = {
        {"plain", true},       {"a b", true},           {"\"q\"", true}, {"$HOME `x`", true},
        {"back\\slash", true}, {"it's; & | <x>", true}, {"100%", false}};
    // The two lists run in step: programs[i] is what the reader must answer for entries[i], so
    // both grow once per folder.
    std::vector<std::string> programs;
    std::vector<std::string> entries;
    for (auto const& [folder, loads] : Folders) {
        // GLib loads an entry only when its program is there to start.
        auto const program = sandbox / folder + "/OrlaVisto";
        fs::create_directories(sandbox / folder);
        // The mode matters, since GLib's lookup accepts only a file that may be executed.
        Files::replace(program, "#!/bin/sh\n", 0755);
        // Entry files are numbered 0.desktop, 1.desktop and so on, which keeps the odd characters
        // of the folder names out of the entries' own file names.
        auto const entry = sandbox.path() + "/" + std::to_string(entries.size()) + ".desktop";
        Files::replace(entry, Relocator::desktopEntry("[Desktop Entry]\nType=Application\n"
                                                      "Name=OrlaVisto\nExec=@OV_DESKTOP_EXEC@\n",
                                                      program));
        programs.push_back(loads ? program : "not loaded");
        entries.push_back(entry);
    }
    // As the desktop's menus read an entry: the value unescaped, field codes
    // expanded ("%%" is "%"), then split as a shell would.
    std::vector<std::string> arguments{
        "-c",
        "import sys, gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio, GLib\n"
        "for name in sys.argv[1:]:\n"
        "    try:\n"
        "        info = Gio.DesktopAppInfo.new_from_filename(name)\n"
        "    except TypeError:\n"
        "        info = None\n"
        "    line = info.get_commandline().replace('%%', '%') if info else None\n"
        "    sys.stdout.write((GLib.shell_parse_argv(line)[1][0] if line else 'not loaded') + "
        "'\\0')\n"};
    // What follows "-c" and the script reaches it as sys.argv[1:], in list order, so the answers
    // come back in the order of the folders.
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    auto const read = Shell::run("/usr/bin/python3", arguments);
    ASSERT_EQ(0, read.status) << read.output;
    std::vector<std::string> seen;
    // Each answer ends with a NUL, the one byte no path can hold, so spaces and quotes split
    // nothing. With "a\0b\0" the first end is 1, the next search starts at 2 and ends at 3, and
    // the search from 4 finds nothing and stops the loop.
    for (size_t at = 0, end; (end = read.output.find('\0', at)) != std::string::npos;
         at = end + 1) {
        seen.push_back(read.output.substr(at, end - at));
    }
    EXPECT_EQ(programs, seen);
}

/// A bundle that holds only its Info.plist, of `version` (none when absent).
std::string bundleOf(Support::Sandbox const& sandbox, std::string const& name,
                     std::optional<std::string> const& version) {
    auto const bundle = sandbox / name;
    fs::create_directories(bundle + "/Contents");
    std::string plist = "<plist version=\"1.0\">\n<dict>\n";
    // Without a version the key is left out altogether, not written with an empty string.
    if (version) {
        plist += "\t<key>CFBundleVersion</key>\n\t<string>" + *version + "</string>\n";
    }
    Files::replace(bundle + "/Contents/Info.plist", plist + "</dict>\n</plist>\n");
    return bundle;
}

TEST(RelocatorRules, OnlyALaterVersionReplacesTheCopyInPlace) {
    struct Case {
        std::optional<std::string> download;
        std::optional<std::string> installed;
        bool replaces;
    };
    // An installed "1.0.x" counts like no version and is replaced, while the same text in a
    // download replaces nothing. The number of twenty nines does not fit in 64 bits, and the
    // expected false means it counts as unreadable: clamped or wrapped, it would still be above 1.
    Case const Cases[] = {
        {"1.0.1", "1.0.0", true},
        {"1.0.0", "1.0.1", false},
        {"1.0.0", "1.0.0", false},
        {"1.0.10", "1.0.9", true}, // numbers, not text
        {"1.0.9", "1.0.10", false},
        {"2", "1.9.9", true},
        {"1.0", "1.0.0", false}, // missing numbers are 0
        {"1.0.0.1", "1.0", true},
        {"1.0.0", std::nullopt, true}, // a copy without a version is older than any
        {"1.0.0", "1.0.x", true},
        {std::nullopt, "1.0.0", false}, // a download without one replaces nothing
        {"1.0.x", "0.1", false},
        {"1..0", "0.1", false},
        {"99999999999999999999", "1", false},
    };
    for (auto const& [download, installed, replaces] : Cases) {
        Support::Sandbox sandbox;
        EXPECT_EQ(replaces,
                  Relocator::newer(bundleOf(sandbox, "Downloads/OrlaVisto.app", download),
                                   bundleOf(sandbox, "Applications/OrlaVisto.app", installed)))
            << download.value_or("none") << " over " << installed.value_or("none");
    }
    Support::Sandbox sandbox;
    // The last part is the number 10, which is what puts 1.0.10 after 1.0.9; as text, "10" would
    // sort before "9".
    EXPECT_EQ((std::vector<unsigned long>{1, 0, 10}),
              Relocator::version(bundleOf(sandbox, "OrlaVisto.app", "1.0.10")));
}

TEST(RelocatorRules, AnUpdateNotPutInPlaceSaysWhyInOneSentence) {
    // Errors that mean the same to the user share a sentence: a full disk and a spent quota, a
    // missing right and a read-only file system. EXDEV and EIO share the third one.
    std::pair<int, std::string> const Cases[] = {
        {ENOSPC, Texts::updateNoRoom()},        {EDQUOT, Texts::updateNoRoom()},
        {EACCES, Texts::updateNotAllowed()},    {EROFS, Texts::updateNotAllowed()},
        {EXDEV, Texts::updateNotReplaceable()}, {EIO, Texts::updateNotReplaceable()},
    };
    for (auto const& [error, sentence] : Cases) {
        // The error travels as a command-line argument: notUpdated() puts it behind the switch,
        // and notUpdatedSentence() finds it among the arguments, here with the program's path in
        // front.
        auto const flag = Relocator::notUpdated(error);
        EXPECT_TRUE(flag.starts_with(Relocator::notUpdatedSwitch)) << flag;
        EXPECT_EQ(sentence, Relocator::notUpdatedSentence({"/x/OrlaVisto", flag})) << error;
    }
    // Another switch gives no sentence at all, which is not the same as an empty one.
    EXPECT_EQ(std::nullopt, Relocator::notUpdatedSentence({"/x/OrlaVisto", "--ov-updated"}));
}

TEST(RelocatorRules, ACopyThatCannotBeStagedSaysWhy) {
    Support::Sandbox sandbox;
    auto const bundle = bundleOf(sandbox, "Downloads/OrlaVisto.app", "1.0.1");
    // The folder of the target is a file: nothing can be written there.
    Files::replace(sandbox / "Applications", "");
    // A regular file stands where a folder is needed, so the system answers ENOTDIR for any path
    // below it. copyInto() must hand that errno on unchanged, as notUpdated() chooses its sentence
    // by such a number.
    auto const moved = Relocator::copyInto(bundle, sandbox / "Applications/OrlaVisto.app");
    EXPECT_FALSE(moved.done);
    EXPECT_EQ(ENOTDIR, moved.error);
}

TEST(RelocatorRules, AReplacedCopyIsWholeAtEveryMomentAndLeavesNothingBeside) {
    Support::Sandbox sandbox;
    auto const target = sandbox / "Applications/OrlaVisto.app";
    auto const newer = sandbox / "Downloads/OrlaVisto.app";
    // Both bundles hold the same file names, so only the contents tell which of them is in place.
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
            // A failed read means the path was gone at that instant, as it would be if the old
            // copy were removed before the new one was moved in.
            if (!Files::read(target + "/Contents/marker")) {
                ++missing;
            }
        }
    });
    auto const moved = Relocator::copyInto(newer, target);
    // This has to come before join(), because the watcher loops until it sees the flag.
    done = true;
    watcher.join();
    EXPECT_TRUE(moved.done && moved.replaced);
    EXPECT_EQ(0, missing.load());
    EXPECT_EQ("new", Files::read(target + "/Contents/marker").value_or(""));
    // A staging folder or an old bundle that was set aside would show up here as a second name.
    for (auto const& entry : fs::directory_iterator(sandbox / "Applications")) {
        EXPECT_EQ("OrlaVisto.app", entry.path().filename());
    }
}

} // namespace
