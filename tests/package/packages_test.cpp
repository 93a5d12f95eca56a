// The release packages as cpack makes them from this build: what they hold,
// what the .deb depends on, and what Debian's own checks say of it.

#include "core/files.h"
#include "core/shell.h"
#include "support/sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Splits at newlines with getline, so a final newline adds no empty entry: "a\nb\n" gives {"a",
// "b"}. Empty text gives an empty vector, and the loops over a tool's output then run zero times.
std::vector<std::string> lines(std::string const& text) {
    std::vector<std::string> out;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        out.push_back(line);
    }
    return out;
}

/// The digest the release build pins; this build carries the placeholder.
std::string const ReleaseDigest = OV_RELEASE_DIGEST;

/// cpack on the configuration of `build`, the release build unless named.
Shell::Result cpack(std::string const& folder, std::vector<std::string> settings,
                    std::string const& build = OV_RELEASE_BUILD_DIR) {
    std::vector<std::string> arguments{"-B", folder, "--config", build + "/CPackConfig.cmake"};
    // The caller's settings follow the output folder and the configuration, so a test can add "-G"
    // or "-D" pairs without repeating those two.
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    return Shell::run(OV_CPACK, arguments);
}

// One cpack run serves all the tests of this fixture. They share its output folder, so each
// unpacks into a subfolder of its own: "unpacked", "deb" or "metainfo".
class Packages : public ::testing::Test {
  protected:
    // Runs once, before the fixture's first test. The result is stored, not asserted here; each
    // test asserts made.status first, so a failed run shows cpack's own output instead of a
    // missing package.
    static void SetUpTestSuite() {
        folder = new Support::Sandbox;
        // No generator is named, so the configuration chooses them; the tests need both a .tar.gz
        // and a .deb from this one run.
        made = cpack(folder->path(), {});
    }
    static void TearDownTestSuite() { delete folder; }

    // Looks at the top level only, not inside the unpacked folders. Directory order is
    // unspecified, so the ending must fit one entry alone. Without a match the path is empty.
    static std::string file(std::string const& ending) {
        for (auto const& entry : fs::directory_iterator(folder->path())) {
            if (entry.path().string().ends_with(ending)) {
                return entry.path();
            }
        }
        return {};
    }

    static inline Support::Sandbox* folder = nullptr;
    static inline Shell::Result made;
};

TEST_F(Packages, TheTarballHoldsTheBundleAndItsVersion) {
    ASSERT_EQ(0, made.status) << made.output;
    auto const tarball = file("-linux-" OV_PACKAGE_ARCH ".tar.gz");
    // The search used just the ending; the full name is compared here, so a wrong version fails. A
    // tarball that was not made shows up as an empty path.
    EXPECT_EQ(folder->path() + "/OrlaVisto-" OV_VERSION "-linux-" OV_PACKAGE_ARCH ".tar.gz",
              tarball);
    auto const listing = Shell::run("/usr/bin/tar", {"tzf", tarball});
    for (auto const& entry : lines(listing.output)) {
        EXPECT_TRUE(entry.starts_with("OrlaVisto.app/")) << entry;
    }
    auto const unpacked = folder->path() + "/unpacked";
    // tar's -C needs a folder that already exists.
    fs::create_directories(unpacked);
    ASSERT_EQ(0, Shell::run("/usr/bin/tar", {"xzf", tarball, "-C", unpacked}).status);
    for (auto const* plist : {"/OrlaVisto.app/Contents/Info.plist",
                              "/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/Contents/"
                              "Info.plist"}) {
        // A missing plist becomes empty text, which fails the search below with the plist's name
        // instead of stopping the test on an empty optional.
        auto const text = Files::read(unpacked + plist).value_or("");
        EXPECT_NE(std::string::npos,
                  text.find("<key>CFBundleShortVersionString</key>\n\t<string>" OV_VERSION))
            << plist;
    }
    // Both roles' executables stay one and the same file.
    EXPECT_EQ(Files::read(unpacked + "/OrlaVisto.app/Contents/MacOS/OrlaVisto"),
              Files::read(unpacked + "/OrlaVisto.app/Contents/Helpers/OrlaVistoHelper.app/"
                                     "Contents/MacOS/OrlaVistoHelper"));
}

TEST_F(Packages, TheDebianPackageInstallsInOptWithADesktopEntryAndPassesItsChecks) {
    ASSERT_EQ(0, made.status) << made.output;
    auto const deb = file(".deb");
    ASSERT_FALSE(deb.empty());
    auto const contents = Shell::run("/usr/bin/dpkg-deb", {"-c", deb}).output;
    for (auto const* path : {"./opt/OrlaVisto.app/Contents/MacOS/OrlaVisto",
                             "./usr/share/applications/com.orlavisto.app.desktop",
                             "./usr/share/icons/hicolor/scalable/apps/com.orlavisto.app.svg",
                             "./usr/share/metainfo/com.orlavisto.app.metainfo.xml",
                             "./usr/share/doc/orlavisto/copyright"}) {
        // The path ends its line in this listing, so the newline keeps a longer path that merely
        // starts the same from matching.
        EXPECT_NE(std::string::npos, contents.find(std::string(path) + "\n")) << path;
    }
    auto const depends = Shell::run("/usr/bin/dpkg-deb", {"-f", deb, "Depends"}).output;
    for (auto const* package : {"systemd", "xdg-utils", "libgtk-4-1", "libcurl4", "libc6"}) {
        // A plain substring search, because the field may add version conditions, as in "libc6 (>=
        // ...)".
        EXPECT_NE(std::string::npos, depends.find(package)) << depends;
    }

    // /opt is the design's choice; lintian finds nothing else to call an error.
    auto const checked = Shell::run("/usr/bin/lintian", {"--no-tag-display-limit", deb});
    // The display limit was lifted so that no repeated tag is cut from this output. Errors are the
    // lines with "E: "; warnings pass. The exit status is not used, since the accepted /opt tags
    // are errors themselves.
    for (auto const& line : lines(checked.output)) {
        if (line.starts_with("E: ")) {
            EXPECT_NE(std::string::npos, line.find(" dir-or-file-in-opt ")) << line;
        }
    }
    auto const extracted = folder->path() + "/deb";
    ASSERT_EQ(0, Shell::run("/usr/bin/dpkg-deb", {"-x", deb, extracted}).status);
    auto const valid =
        Shell::run("/usr/bin/desktop-file-validate",
                   {extracted + "/usr/share/applications/com.orlavisto.app.desktop"});
    EXPECT_EQ(0, valid.status) << valid.output;
}

TEST(PackagesRefused, FromABuildWithThePlaceholderWhateverCpackIsTold) {
    // What cpack is told does not change what the programs check downloads
    // against: only the digest compiled into them counts.
    std::vector<std::string> const Told[] = {
        {},
        {"-D", "CPACK_OV_RUNTIME_SHA256=" + ReleaseDigest},
    };
    for (auto const& told : Told) {
        // A new folder for each case, so an archive left by one could not be blamed on the other.
        Support::Sandbox folder;
        std::vector<std::string> settings{"-G", "TGZ"};
        settings.insert(settings.end(), told.begin(), told.end());
        auto const refused = cpack(folder.path(), settings, OV_BUILD_DIR);
        // The count of extra arguments, 0 or 2, tells in a failure which case it was.
        EXPECT_NE(0, refused.status) << told.size();
        EXPECT_NE(std::string::npos, refused.output.find("-DOV_RUNTIME_SHA256=")) << refused.output;
        for (auto const& entry : fs::directory_iterator(folder.path())) {
            EXPECT_FALSE(entry.path().string().ends_with(".tar.gz")) << entry.path();
        }
    }
}

TEST(PackagesRefused, UnlessEveryExecutableCarriesOneRealDigest) {
    // The check as cpack runs it, on files that stand for the executables:
    // the pin among other strings of a binary, as the build leaves it.
    auto const binary = [](std::string const& pin) {
        using namespace std::string_literals;
        // The literal is split after \x7f because the E of "ELF" is a hex digit and would be read
        // into the escape. The s suffix keeps the embedded NULs, and the "S" right before the
        // marker shows that the marker need not start a string.
        return "\x7f"
               "ELF\x02\x01\x01\0\0\0some other text\0S"s +
               "ov-runtime-sha256:" + pin + "\0\x01\x02more\0"s;
    };
    struct Case {
        std::vector<std::optional<std::string>> executables; // absent: no file there
        bool packaged;
    };
    // Packaging needs the same real digest in each listed file. The near misses vary length and
    // alphabet: one digit short, the right length with a "g", and one digit too many.
    Case const Cases[] = {
        {{binary(ReleaseDigest), binary(ReleaseDigest)}, true},
        {{binary(std::string(64, '0')), binary(std::string(64, '0'))}, false},
        {{binary(ReleaseDigest), binary(std::string(64, '0'))}, false},
        {{binary(ReleaseDigest.substr(1))}, false},
        {{binary(ReleaseDigest.substr(1) + "g")}, false},
        {{binary(ReleaseDigest + "0")}, false},
        {{binary(ReleaseDigest) + binary(std::string(64, 'e'))}, false}, // which one?
        {{std::string("no pin at all")}, false},
        {{std::nullopt}, false},
        {{}, false},
    };
    for (auto const& [executables, packaged] : Cases) {
        Support::Sandbox folder;
        std::string list;
        for (size_t i = 0; i < executables.size(); ++i) {
            auto const path = folder / ("OrlaVisto" + std::to_string(i));
            if (executables[i]) {
                Files::replace(path, *executables[i], 0755);
            }
            // The path is listed even when no file was written, which is how the absent case
            // reaches the check. Semicolons separate the items of a CMake list.
            list += (list.empty() ? "" : ";") + path;
        }
        // The -D definitions stand before -P, as cmake needs them set before it runs the script.
        auto const checked =
            Shell::run(OV_CMAKE, {"-DCPACK_GENERATOR=TGZ", "-DCPACK_OV_EXECUTABLES=" + list, "-P",
                                  OV_PACKAGING_SETTINGS});
        EXPECT_EQ(packaged, checked.status == 0) << list << "\n" << checked.output;
        if (!packaged) {
            EXPECT_NE(std::string::npos, checked.output.find("-DOV_RUNTIME_SHA256="))
                << checked.output;
        }
    }
}

TEST_F(Packages, SoftwareCentresKnowTheAppByItsDesktopEntry) {
    ASSERT_EQ(0, made.status) << made.output;
    auto const extracted = folder->path() + "/metainfo";
    ASSERT_EQ(0, Shell::run("/usr/bin/dpkg-deb", {"-x", file(".deb"), extracted}).status);
    auto const metainfo = extracted + "/usr/share/metainfo/com.orlavisto.app.metainfo.xml";
    auto const valid = Shell::run("/usr/bin/appstreamcli", {"validate", "--no-net", metainfo});
    EXPECT_EQ(0, valid.status) << valid.output;

    auto const text = Files::read(metainfo).value_or("");
    EXPECT_TRUE(fs::exists(extracted + "/usr/share/applications/com.orlavisto.app.desktop"));
    for (auto const* part :
         {"<id>com.orlavisto.app</id>",
          "<launchable type=\"desktop-id\">com.orlavisto.app.desktop</launchable>"}) {
        EXPECT_NE(std::string::npos, text.find(part)) << part;
    }
    // The release it describes is the package's, on the changelog's date.
    std::string const release = "<release version=\"" OV_VERSION "\" date=\"";
    auto const at = text.find(release);
    // Asserted, because the substr below counts from this position.
    ASSERT_NE(std::string::npos, at) << text;
    auto const changelog =
        Shell::run("/usr/bin/dpkg-parsechangelog",
                   {"-l", std::string(OV_RELEASE_BUILD_DIR) + "/debian/changelog", "-S", "Date"});
    auto const date = Shell::run("/usr/bin/date", {"-u", "-d", changelog.output, "+%F"});
    // The ten characters after the opening quote are the YYYY-MM-DD date; the newline matches the
    // one that date prints. Both are UTC days: half past midnight at +0200 counts as the day
    // before.
    EXPECT_EQ(text.substr(at + release.size(), 10) + "\n", date.output) << changelog.output;
}

} // namespace
