// Moving into an Applications folder with the real built bundle: opened from
// a download folder on a real X display and a private session bus, with both
// targets redirected into the test's own folder.

#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "relocation/relocator.h"
#include "support/bundle.h"
#include "support/session_bus.h"
#include "support/small_folder.h"
#include "support/xvfb.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Pids of the processes that run `executable`, with their arguments.
std::vector<std::pair<pid_t, std::vector<std::string>>> running(std::string const& executable) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        if (fs::read_symlink(entry.path() / "exe", gone) != executable || gone) {
            continue;
        }
        std::vector<std::string> arguments;
        auto const line = Files::read(entry.path() / "cmdline").value_or("");
        for (size_t at = 0; at < line.size();) {
            auto const end = line.find('\0', at);
            arguments.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        found.emplace_back(std::stoi(name), arguments);
    }
    return found;
}

/// Makes `bundle` of `version`, as a release of it would be.
void setVersion(std::string const& bundle, std::string const& version) {
    auto const plist = bundle + "/Contents/Info.plist";
    auto text = Files::read(plist).value_or("");
    std::string const key = "<key>CFBundleVersion</key>";
    auto const open = text.find("<string>", text.find(key)) + 8;
    text.replace(open, text.find("</string>", open) - open, version);
    Files::replace(plist, text);
}

std::string versionOf(std::string const& bundle) {
    auto const numbers = Relocator::version(bundle);
    std::string text;
    for (auto const number : numbers.value_or(std::vector<unsigned long>{})) {
        text += (text.empty() ? "" : ".") + std::to_string(number);
    }
    return text;
}

/// Ends every process started from a file under `folder`, a file that an
/// update deleted meanwhile too.
void endAllFrom(std::string const& folder) {
    for (auto const& entry : fs::directory_iterator("/proc")) {
        std::error_code gone;
        auto const exe = fs::read_symlink(entry.path() / "exe", gone).string();
        if (!gone && exe.starts_with(folder + "/")) {
            ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
        }
    }
}

class Relocation : public ::testing::Test {
  protected:
    Relocation() : display(Support::freeDisplay()), server(display), bus(sandbox) {
        fs::create_directories(home);
        fs::create_directories(downloads);
        Support::BundleCopy const built(sandbox);
        fs::rename(built.app, downloaded);
        env = Support::environment();
        for (auto const* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XPC_SERVICE_NAME"}) {
            env.erase(name);
        }
        env["HOME"] = home;
        env["DISPLAY"] = server.name();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        env["GTK_A11Y"] = "none";
        // A runtime folder, where copies take turns to move, with no user
        // manager in it.
        fs::create_directories(sandbox / "runtime");
        fs::permissions(sandbox / "runtime", fs::perms::owner_all);
        env["XDG_RUNTIME_DIR"] = sandbox / "runtime";
        // A folder no one can make: the system target cannot be written.
        Files::replace(sandbox / "not-a-folder", "");
        env["OV_SYSTEM_APPLICATIONS"] = sandbox / "not-a-folder/opt";
        env["OV_USER_APPLICATIONS"] = applications;
        // Offline: the copy's automatic install fails at once.
        env["OV_SERVICE_HOST"] = env["OV_RUNTIME_HOST"] = "127.0.0.1:1";
    }
    ~Relocation() override { endAllFrom(applications); }

    /// Ends every copy started from the Applications folder, and waits until
    /// the application's name on the bus is free: a copy started next would
    /// otherwise hand over to one that is dying, and end with it.
    void endCopies() {
        endAllFrom(applications);
        Support::waitFor([&] {
            auto const owned =
                Shell::run("/usr/bin/dbus-send",
                           {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:com.orlavisto.app"},
                           env);
            return owned.status == 0 && owned.output.find("boolean false") != std::string::npos;
        });
    }

    /// The started copy of the target, once it runs.
    std::optional<std::vector<std::string>> startedCopy() {
        std::optional<std::vector<std::string>> arguments;
        Support::waitFor([&] {
            // A process caught in its exec may show no arguments yet.
            auto const copies = running(target + "/Contents/MacOS/OrlaVisto");
            if (!copies.empty() && !copies.front().second.empty()) {
                arguments = copies.front().second;
            }
            return arguments.has_value();
        });
        return arguments;
    }

    Support::Sandbox sandbox;
    int display;
    Support::Xvfb server;
    Support::SessionBus bus;
    std::string home = sandbox / "home";
    std::string downloads = sandbox / "home/Down loads $HOME";
    std::string downloaded = downloads + "/OrlaVisto.app";
    std::string applications = sandbox / "home/My \"Apps\" $HOME";
    std::string target = applications + "/OrlaVisto.app";
    std::map<std::string, std::string> env;
};

TEST_F(Relocation, FromADownloadFolderItMovesStartsTheCopyAndAnnouncesIt) {
    ASSERT_TRUE(server.ready());
    auto const opened = Shell::run(downloaded + "/Contents/MacOS/OrlaVisto", {}, env);
    EXPECT_EQ(0, opened.status) << opened.output;
    EXPECT_TRUE(fs::exists(target + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/"
                                    "OrlaVistoHelper"));
    for (auto const& entry : fs::directory_iterator(applications)) {
        EXPECT_EQ("OrlaVisto.app", entry.path().filename()); // nothing staged is left
    }
    auto const first = startedCopy();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(1u, first->size()) << "a first copy is started without --ov-updated";

    // The desktop lists it, with its icon, pointing at the copy.
    auto const entry = Files::read(home + "/.local/share/applications/com.orlavisto.app.desktop");
    ASSERT_TRUE(entry.has_value());
    EXPECT_NE(std::string::npos,
              entry->find(
                  "\nExec=\"" + sandbox.path() +
                  "/home/My \\\\\"Apps\\\\\" \\\\$HOME/OrlaVisto.app/Contents/MacOS/OrlaVisto\"\n"))
        << *entry;
    // As the desktop's own menus load it: GLib finds the program (or it
    // would not load the entry) and starts it with the copy's path.
    auto const loaded = Shell::run(
        "/usr/bin/python3",
        {"-c",
         "import sys, gi; gi.require_version('Gio', '2.0'); from gi.repository import Gio, GLib; "
         "info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]); "
         "print(GLib.shell_parse_argv(info.get_commandline())[1][0].replace('%%', '%') "
         "if info and info.should_show() else 'hidden')",
         home + "/.local/share/applications/com.orlavisto.app.desktop"});
    EXPECT_EQ(target + "/Contents/MacOS/OrlaVisto\n", loaded.output);
    EXPECT_TRUE(
        fs::exists(home + "/.local/share/icons/hicolor/scalable/apps/com.orlavisto.app.svg"));
    if (fs::exists("/usr/bin/desktop-file-validate")) {
        auto const valid =
            Shell::run("/usr/bin/desktop-file-validate",
                       {home + "/.local/share/applications/com.orlavisto.app.desktop"});
        EXPECT_EQ(0, valid.status) << valid.output;
    }
}

TEST_F(Relocation, ANewerCopyReplacesTheOldAndSaysSo) {
    ASSERT_TRUE(server.ready());
    Support::BundleCopy const older(sandbox);
    fs::create_directories(applications);
    fs::rename(older.app, target);
    Files::replace(target + "/older", "from the older copy");
    setVersion(target, "0.9.9");

    EXPECT_EQ(0, Shell::run(downloaded + "/Contents/MacOS/OrlaVisto", {}, env).status);
    EXPECT_FALSE(fs::exists(target + "/older"));
    EXPECT_EQ(versionOf(downloaded), versionOf(target));
    auto const started = startedCopy();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ((std::vector<std::string>{target + "/Contents/MacOS/OrlaVisto", "--ov-updated"}),
              *started);
}

TEST_F(Relocation, TheSameOrAnOlderVersionOpensTheCopyInPlace) {
    ASSERT_TRUE(server.ready());
    auto const built = versionOf(downloaded);
    for (auto const* download : {"same", "0.9.9"}) {
        Support::BundleCopy const installed(sandbox);
        fs::create_directories(applications);
        fs::rename(installed.app, target);
        // Of the same version but built apart: the copy in place still wins.
        Files::replace(target + "/kept", "the copy in place");
        if (std::string(download) != "same") {
            setVersion(downloaded, download);
        }

        EXPECT_EQ(0, Shell::run(downloaded + "/Contents/MacOS/OrlaVisto", {}, env).status);
        auto const started = startedCopy();
        ASSERT_TRUE(started.has_value()) << download;
        EXPECT_EQ(std::vector<std::string>{target + "/Contents/MacOS/OrlaVisto"}, *started)
            << download;
        EXPECT_TRUE(fs::exists(target + "/kept")) << download;
        EXPECT_EQ(built, versionOf(target)) << download;
        endCopies();
        fs::remove_all(applications);
    }
}

// A copy that lost a file says "download OrlaVisto again": the download of
// the same version then mends it instead of opening it as it is.
TEST_F(Relocation, TheSameVersionMendsACopyInPlaceThatLostFiles) {
    ASSERT_TRUE(server.ready());
    Support::BundleCopy const installed(sandbox);
    fs::create_directories(applications);
    fs::rename(installed.app, target);
    auto const module = target + "/Contents/Frameworks/libOrlaVistoNetwork.so";
    ASSERT_TRUE(fs::remove(module));

    EXPECT_EQ(0, Shell::run(downloaded + "/Contents/MacOS/OrlaVisto", {}, env).status);
    EXPECT_TRUE(fs::exists(module));
    auto const started = startedCopy();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(target + "/Contents/MacOS/OrlaVisto", started->front());
}

TEST_F(Relocation, TwoVersionsOpenedAtOnceEndWithTheNewerInPlace) {
    ASSERT_TRUE(server.ready());
    auto const newer = sandbox / "home/Other downloads/OrlaVisto.app";
    fs::create_directories(fs::path(newer).parent_path());
    fs::copy(downloaded, newer, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    setVersion(newer, "1.0.1");
    setVersion(downloaded, "1.0.0");
    for (int round = 0; round < 4; ++round) {
        // Each goes first in turn.
        auto const first = round % 2 == 0 ? downloaded : newer;
        auto const second = round % 2 == 0 ? newer : downloaded;
        Support::Process a(first + "/Contents/MacOS/OrlaVisto", {}, env);
        Support::Process b(second + "/Contents/MacOS/OrlaVisto", {}, env);
        for (auto* opened : {&a, &b}) {
            auto const status = opened->wait(30s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << round;
        }
        EXPECT_EQ("1.0.1", versionOf(target)) << round;
        for (auto const& entry : fs::directory_iterator(applications)) {
            EXPECT_EQ("OrlaVisto.app", entry.path().filename()) << round;
        }
        endCopies();
        fs::remove_all(target);
    }
}

TEST_F(Relocation, AnUpdateThatCannotBePutInPlaceSaysWhyAndTheCopyInPlaceKeepsItsJob) {
    ASSERT_TRUE(server.ready());
    // What a copy of the bundle takes, in whole megabytes.
    uintmax_t bytes = 0;
    for (auto const& entry : fs::recursive_directory_iterator(downloaded)) {
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    }
    auto const megabytes = bytes / (1024 * 1024) + 1;
    auto const job = home + "/.config/systemd/user/com.orlavisto.agent.service";
    auto const jobText = "[Service]\nExecStart=\"" + target +
                         "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/"
                         "OrlaVistoHelper\"\n";
    auto english = env;
    english["LC_ALL"] = "C.UTF-8";
    english.erase("LANGUAGE");

    enum class Place { full, lowerLayer };
    struct Case {
        Place place;
        char const* reason;
        std::string said;
    };
    Case const Cases[] = {
        // Room for the copy in place and a little more, not for a second one.
        {Place::full, "space", Texts::updateNoRoom()},
        // Neither an exchange nor a rename moves a folder of the lower layer.
        {Place::lowerLayer, "filesystem", Texts::updateNotReplaceable()},
    };
    for (auto const& [place, reason, said] : Cases) {
        auto const layers = sandbox / ("layers-" + std::string(reason));
        fs::create_directories(layers + "/lower");
        fs::create_directories(applications);
        std::optional<Support::SmallFolder> small;
        std::optional<Support::LayeredFolder> layered;
        auto const installAt = place == Place::full ? target : layers + "/lower/OrlaVisto.app";
        if (place == Place::full) {
            small.emplace(applications, std::to_string(megabytes + 3) + "m");
            if (!small->reason().empty()) {
                GTEST_SKIP() << small->reason();
            }
        }
        Support::BundleCopy const installed(sandbox);
        fs::copy(installed.app, installAt,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(installed.app);
        setVersion(installAt, "0.9.9");
        if (place == Place::lowerLayer) {
            layered.emplace(applications, layers + "/lower", layers);
            if (!layered->reason().empty()) {
                GTEST_SKIP() << layered->reason();
            }
        }
        // The job that the copy in place installed.
        fs::create_directories(fs::path(job).parent_path());
        Files::replace(job, jobText);

        auto const opened = Shell::run(downloaded + "/Contents/MacOS/OrlaVisto", {}, english);
        EXPECT_EQ(0, opened.status) << reason;
        EXPECT_EQ("OrlaVisto: " + said + "\n", opened.output);
        auto const started = startedCopy();
        ASSERT_TRUE(started.has_value()) << reason;
        EXPECT_EQ((std::vector<std::string>{target + "/Contents/MacOS/OrlaVisto",
                                            std::string("--ov-not-updated=") + reason}),
                  *started);
        EXPECT_EQ("0.9.9", versionOf(target)) << reason;
        for (auto const& entry : fs::directory_iterator(applications)) {
            EXPECT_EQ("OrlaVisto.app", entry.path().filename()) << reason; // nothing staged
        }
        // The copy in place keeps its window open; the job stays its own.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(1u, running(target + "/Contents/MacOS/OrlaVisto").size()) << reason;
        EXPECT_EQ(jobText, Files::read(job)) << reason;
        endCopies();
        small.reset();
        layered.reset();
        fs::remove_all(applications);
    }
}

TEST_F(Relocation, TwoCopiesOpenedAtOnceLandOneWholeCopyAndOneWindow) {
    ASSERT_TRUE(server.ready());
    auto const second = sandbox / "home/Other downloads/OrlaVisto.app";
    fs::create_directories(fs::path(second).parent_path());
    fs::copy(downloaded, second, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto const executable = target + "/Contents/MacOS/OrlaVisto";
    for (int round = 0; round < 3; ++round) {
        Support::Process a(downloaded + "/Contents/MacOS/OrlaVisto", {}, env);
        Support::Process b(second + "/Contents/MacOS/OrlaVisto", {}, env);
        for (auto* opened : {&a, &b}) {
            auto const status = opened->wait(30s);
            EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << round;
        }
        EXPECT_TRUE(Relocator::sameBundle(downloaded, target)) << round;
        for (auto const& entry : fs::directory_iterator(applications)) {
            EXPECT_EQ("OrlaVisto.app", entry.path().filename()) << round;
        }
        // One copy holds the window; any other start handed over to it and ended.
        EXPECT_TRUE(Support::waitFor([&] { return running(executable).size() == 1; }, 15s))
            << running(executable).size() << " copies in round " << round;
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(1u, running(executable).size()) << round;
        endCopies();
        fs::remove_all(target);
    }
}

TEST_F(Relocation, InPlaceOrWithNowhereToGoItStaysWhereItIs) {
    ASSERT_TRUE(server.ready());
    // Nowhere to go: both targets sit under a file.
    auto blocked = env;
    blocked["OV_USER_APPLICATIONS"] = sandbox / "not-a-folder/Applications";
    Support::Process stays(downloaded + "/Contents/MacOS/OrlaVisto", {}, blocked);
    EXPECT_FALSE(stays.wait(2s).has_value()) << "it went on with its window";
    stays.signal(SIGTERM); // it holds the application's name on the bus
    stays.wait(5s);

    // In place, spelled in other letters: nothing is copied or started.
    fs::create_directories(applications);
    fs::rename(downloaded, target);
    auto upper = env;
    upper["OV_USER_APPLICATIONS"] = sandbox / "home/MY \"APPS\" $home";
    Support::Process inPlace(target + "/Contents/MacOS/OrlaVisto", {}, upper);
    EXPECT_FALSE(inPlace.wait(2s).has_value());
    EXPECT_EQ(1u, running(target + "/Contents/MacOS/OrlaVisto").size());
    EXPECT_FALSE(fs::exists(home + "/.local/share/applications/com.orlavisto.app.desktop"));
}

} // namespace
