// The launchd backend against a stand-in launchctl that keeps state the way
// launchd does, so the exact command lines and their order are checked.

#include "agent/agent.h"
#include "agent/launchd_service.h"
#include "agent_home.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/role.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Serves as both programs the backend is given, so the `reset All` command lands in the same list
// of calls as the launchctl commands and their order can be compared.
std::string const Launchctl = std::string(OV_FIXTURES) + "/launchctl";

/// The real backend with its waits counted instead of slept.
class CountingLaunchd : public LaunchdService {
  public:
    // Keeps a reference to the caller's counter, because Agent::useService takes ownership of the
    // backend and leaves the fixture no pointer to ask for a count. The counter must outlive the
    // backend.
    CountingLaunchd(int& pauses) : LaunchdService(Launchctl, Launchctl), pauses_(pauses) {}
    // Returns at once, but still insists that each wait asked for is a quarter of a second. Twenty
    // real waits would cost a test 5 seconds.
    void pause(std::chrono::microseconds duration) override {
        EXPECT_EQ(std::chrono::microseconds(250'000), duration);
        ++pauses_;
    }

  private:
    int& pauses_;
};

class Launchd : public ::testing::Test {
  protected:
    // The home is emptied first because the state directory lies inside it. LAUNCHCTL_STATE must
    // be set before any command runs, since child processes inherit it.
    Launchd() {
        Support::emptyAgentHome();
        fs::create_directories(state);
        ::setenv("LAUNCHCTL_STATE", state.c_str(), 1);
        Agent::useService(std::make_unique<CountingLaunchd>(pauses));
    }
    // A destructor body runs before the members go, so the backend that refers to `pauses` is
    // swapped out while the counter still exists.
    ~Launchd() override { Agent::useService(LaunchService::platform()); }

    // Returns one entry per command, its arguments joined by spaces, oldest first. A missing file
    // reads as no text and so as no calls, which lets a test compare with an empty list.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream text(Files::read(state + "/calls").value_or(""));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Removing a file that is not there is no error, so this may also be called before any command
    // has run.
    void clearCalls() const { fs::remove(state + "/calls"); }
    // Writes an empty job file, for tests that need one to exist but not to say anything. The
    // parent directory may be missing in an emptied home, so it is created first.
    static void someJobFile() {
        fs::create_directories(fs::path(Paths::plist()).parent_path());
        Files::replace(Paths::plist(), "");
    }
    // Sets the state directly instead of through a bootstrap, so the list of calls stays as it
    // was. With `running` false the job is loaded but has no process; otherwise 4242 is the pid
    // that Agent::pid() then reports.
    void loaded(bool running = true) const {
        Files::replace(state + "/loaded", "");
        if (running) {
            Files::replace(state + "/running", "4242");
        }
    }

    std::string const state = Support::agentHome() / "launchd-state";
    // The full target that bootout and kickstart take, such as gui/501/com.orlavisto.agent for
    // user 501; `list` takes the bare label.
    std::string const service = Agent::domain() + "/com.orlavisto.agent";
    int pauses = 0;
};

// Gives the permission bits in octal without a leading zero, so mode 0600 becomes "600". The mask
// drops the file type. If stat fails, the zeroed struct yields "0", which matches no expected
// mode.
std::string modeOf(std::string const& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    std::ostringstream out;
    out << std::oct << (info.st_mode & 0777);
    return out.str();
}

TEST_F(Launchd, InstallSavesTheRelayWritesTheJobAndLoadsIt) {
    // Mixes characters that JSON must escape (quotes, backslash) with ones special to XML (&, <)
    // or a shell ($), so a missing or doubled escape shows in the comparison below.
    std::string const relay = "relay \"one\" & <two> \\ 100% $HOME";
    ASSERT_TRUE(Agent::install(relay));
    // The bootout comes first even when nothing is loaded, and the list confirms that the job is
    // gone. Only then does bootstrap follow, because it fails for a job that is still loaded.
    EXPECT_EQ((std::vector<std::string>{"bootout " + service, "list com.orlavisto.agent",
                                        "bootstrap " + Agent::domain() + " " + Paths::plist()}),
              calls());
    EXPECT_EQ("gui/" + std::to_string(::getuid()), Agent::domain());
    // Compares the exact text, not the parsed value, so the file must be the compact form that
    // dump() gives.
    EXPECT_EQ(nlohmann::json({{"relay", relay}}).dump(), Files::read(Paths::config()));
    EXPECT_EQ("600", modeOf(Paths::config()));
    EXPECT_EQ("600", modeOf(Paths::plist()));
    EXPECT_EQ(4242, Agent::pid());
    EXPECT_TRUE(Agent::startsThisApp());

    // Read back as launchd would.
    auto const xml = Files::read(Paths::plist()).value_or("");
    // Stays null if the text cannot be parsed, and the assertion then ends the test before any
    // lookup in the tree.
    plist_t root = nullptr;
    plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    ASSERT_NE(nullptr, root);
    // Eight is the number of keys checked below, so a key added to the job fails here until it
    // gets a check of its own.
    EXPECT_EQ(8u, plist_dict_get_size(root));
    // libplist hands out an allocated copy of the string, which the caller frees. A node of
    // another type leaves the pointer null and reads as empty text.
    auto const text = [&](plist_t node) {
        char* value = nullptr;
        plist_get_string_val(node, &value);
        std::string result = value != nullptr ? value : "";
        std::free(value);
        return result;
    };
    // Starts at 2, which is neither false nor true, so a node that is not a boolean fails
    // whichever value is expected.
    auto const boolean = [](plist_t node) {
        uint8_t value = 2;
        plist_get_bool_val(node, &value);
        return value;
    };
    EXPECT_EQ("com.orlavisto.agent", text(plist_dict_get_item(root, "Label")));
    plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
    // The relay is no argument: the helper reads it from the private configuration.
    std::vector<std::string> const expected{Paths::helperExecutable(), Paths::agentScript(),
                                            "--tray"};
    // Asserted before the loop, so that it neither indexes past the end nor passes over an extra
    // argument.
    ASSERT_EQ(3u, plist_array_get_size(arguments));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(expected[i], text(plist_array_get_item(arguments, i)));
    }
    EXPECT_EQ(1, boolean(plist_dict_get_item(root, "RunAtLoad")));
    // With SuccessfulExit false as the sole condition, launchd starts the job again after a crash
    // or a failing exit but leaves it ended after a clean one.
    plist_t keepAlive = plist_dict_get_item(root, "KeepAlive");
    EXPECT_EQ(1u, plist_dict_get_size(keepAlive));
    EXPECT_EQ(0, boolean(plist_dict_get_item(keepAlive, "SuccessfulExit")));
    EXPECT_EQ("Interactive", text(plist_dict_get_item(root, "ProcessType")));
    plist_t bundles = plist_dict_get_item(root, "AssociatedBundleIdentifiers");
    ASSERT_EQ(2u, plist_array_get_size(bundles));
    EXPECT_EQ(Role::appID, text(plist_array_get_item(bundles, 0)));
    EXPECT_EQ(Role::helperID, text(plist_array_get_item(bundles, 1)));
    EXPECT_EQ(Paths::log(), text(plist_dict_get_item(root, "StandardOutPath")));
    EXPECT_EQ(Paths::log(), text(plist_dict_get_item(root, "StandardErrorPath")));
    // Frees the whole tree. The nodes fetched from it above are borrowed and must be neither freed
    // nor used after this.
    plist_free(root);
}

TEST_F(Launchd, InstallKeepsOtherConfigurationKeysOnlyOfAnObject) {
    // Pairs the configuration before the install with the one expected after it. An object keeps
    // its other keys and has `relay` overwritten; a missing file, an array or text that is no JSON
    // gives way to a new object holding only the relay.
    std::pair<std::optional<std::string>, nlohmann::json> const Cases[] = {
        {std::nullopt, {{"relay", "r"}}},
        {R"({"relay":"old","theme":"dark","n":2})", {{"relay", "r"}, {"theme", "dark"}, {"n", 2}}},
        {R"(["relay","old"])", {{"relay", "r"}}},
        {"{not json", {{"relay", "r"}}},
    };
    for (auto const& [before, after] : Cases) {
        // Each install leaves a configuration behind, so it is removed to let the case without a
        // file really start without one.
        fs::remove(Paths::config());
        if (before) {
            Files::replace(Paths::config(), *before);
        }
        EXPECT_TRUE(Agent::install("r"));
        // Parsed before comparing, so key order does not matter. A missing file becomes JSON null
        // and fails the comparison instead of throwing.
        EXPECT_EQ(after, nlohmann::json::parse(Files::read(Paths::config()).value_or("null")))
            << before.value_or("(none)");
        EXPECT_EQ(std::string::npos, Files::read(Paths::config())->find('\n'));
    }
}

TEST_F(Launchd, RestartWaitsForTheJobToGoAtMostTwentyTimes) {
    someJobFile();
    EXPECT_TRUE(Agent::restart()); // not loaded: one look, no wait
    EXPECT_EQ((std::vector<std::string>{"bootout " + service, "list com.orlavisto.agent",
                                        "bootstrap " + Agent::domain() + " " + Paths::plist()}),
              calls());
    EXPECT_EQ(0, pauses);

    clearCalls();
    Files::replace(state + "/sticky", "");
    EXPECT_FALSE(Agent::restart()); // never goes: bootstrap of a loaded job fails
    auto const all = calls();
    // One bootout, twenty looks and one bootstrap make 22. The bootstrap is tried even after the
    // last look still found the job, and its failure is what restart() returns.
    EXPECT_EQ(22u, all.size());
    EXPECT_EQ(20, std::count(all.begin(), all.end(), "list com.orlavisto.agent"));
    EXPECT_EQ("bootstrap " + Agent::domain() + " " + Paths::plist(), all.back());
    // The first restart left the counter at 0, so all twenty belong to this one: a pause follows
    // each look that finds the job, at most 20 times 250 ms, or 5 seconds.
    EXPECT_EQ(20, pauses);
}

TEST_F(Launchd, PidComesFromTheListing) {
    // 2147483647 is the largest pid that fits in int32_t. One more must give no pid rather than
    // wrap to a negative number, and neither a value too long for 64 bits nor a missing one may
    // throw.
    std::pair<std::string, std::optional<int32_t>> const Cases[] = {
        {"{\n\t\"Label\" = \"com.orlavisto.agent\";\n\t\"PID\" = 4242;\n};\n", 4242},
        {"{\n\t\"Label\" = \"com.orlavisto.agent\";\n\t\"LastExitStatus\" = 0;\n};\n",
         std::nullopt},
        {"\t\"PID\" = 2147483647;\n", 2147483647},
        {"\t\"PID\" = 2147483648;\n", std::nullopt},
        {"\t\"PID\" = 99999999999999999999;\n", std::nullopt},
        {"\t\"PID\" = ;\n", std::nullopt},
    };
    for (auto const& [output, pid] : Cases) {
        EXPECT_EQ(pid, LaunchdService::pidIn(output)) << output;
    }
    EXPECT_EQ(std::nullopt, Agent::pid()); // not loaded: list fails
    // A loaded job without a process is listed without a PID entry. This has to come before the
    // plain loaded(), since nothing here removes the `running` file again.
    loaded(false);
    EXPECT_EQ(std::nullopt, Agent::pid());
    loaded();
    EXPECT_EQ(4242, Agent::pid());
}

TEST_F(Launchd, StartLoadsOnlyAJobThatIsNotLoaded) {
    someJobFile();
    Agent::start();
    // The look decides whether bootstrap is needed; kickstart follows in either case. The first
    // start leaves the job loaded, so the second one skips the bootstrap.
    EXPECT_EQ((std::vector<std::string>{"list com.orlavisto.agent",
                                        "bootstrap " + Agent::domain() + " " + Paths::plist(),
                                        "kickstart " + service}),
              calls());
    clearCalls();
    Agent::start();
    EXPECT_EQ((std::vector<std::string>{"list com.orlavisto.agent", "kickstart " + service}),
              calls());
}

TEST_F(Launchd, StartsThisAppComparesTheFirstProgramArgumentExactly) {
    EXPECT_FALSE(Agent::startsThisApp()); // no job file
    // Writes a job file holding just ProgramArguments, as XML or in the binary format, since a
    // property list may come in either.
    auto const write = [](std::vector<std::string> const& arguments, bool binary) {
        plist_t root = plist_new_dict();
        plist_t array = plist_new_array();
        for (auto const& argument : arguments) {
            // The array takes over each string and the dictionary takes over the array, so the
            // single plist_free below releases them all.
            plist_array_append_item(array, plist_new_string(argument.c_str()));
        }
        plist_dict_set_item(root, "ProgramArguments", array);
        char* data = nullptr;
        uint32_t length = 0;
        binary ? plist_to_bin(root, &data, &length) : plist_to_xml(root, &data, &length);
        fs::create_directories(fs::path(Paths::plist()).parent_path());
        // Built with the explicit length, because binary data may contain zero bytes.
        Files::replace(Paths::plist(), std::string(data, length));
        std::free(data);
        plist_free(root);
    };
    // On a volume that ignores case this path could name the same file, yet it must not count as a
    // match.
    std::string upper = Paths::helperExecutable();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    struct Case {
        std::vector<std::string> arguments;
        bool binary;
        bool expected;
    };
    Case const Cases[] = {
        {{Paths::helperExecutable(), "script"}, false, true},
        {{Paths::helperExecutable()}, true, true},
        {{}, false, false},
        {{upper, "script"}, false, false},
        {{"/Applications/Other.app/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/"
          "OrlaVistoHelper"},
         false,
         false},
    };
    for (auto const& [arguments, binary, expected] : Cases) {
        write(arguments, binary);
        EXPECT_EQ(expected, Agent::startsThisApp())
            << (arguments.empty() ? "(none)" : arguments.front());
    }
    // Valid XML whose root is an array, so there is no dictionary in which to look up
    // ProgramArguments.
    Files::replace(Paths::plist(), "<plist><array><string>x</string></array></plist>");
    EXPECT_FALSE(Agent::startsThisApp());
}

TEST_F(Launchd, UninstallStopsDeletesAndResetsPermissions) {
    ASSERT_TRUE(Agent::install("r"));
    // Puts a script in place so that the removal deals with a complete installation.
    Files::replace(Paths::agentScript(), "script");
    clearCalls();
    EXPECT_EQ(Agent::Removal::removed, Agent::uninstall());
    // It looks again before it deletes anything: a job still loaded keeps its files.
    EXPECT_EQ((std::vector<std::string>{"bootout " + service, "list " + std::string(Paths::label),
                                        std::string("reset All ") + Role::helperID}),
              calls());
    for (auto const& path : {Paths::plist(), Paths::agentDir(), Paths::config()}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(Paths::appBundle())); // this copy is not in an Applications folder

    // Work that finishes after the removal (a late lookup answer, a start)
    // brings nothing back.
    clearCalls();
    // Must report failure as well as write nothing, or the caller would take the agent for
    // installed.
    EXPECT_FALSE(Agent::install("late"));
    Agent::start();
    EXPECT_TRUE(calls().empty());
    for (auto const& path : {Paths::plist(), Paths::config()}) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
}

TEST_F(Launchd, ALaunchctlThatCannotRunLeavesTheJobUnknownAndTheRemovalRefused) {
    // launchctl's own "not loaded" is an answer; a launchctl that dies, or
    // that is not there at all, gives none.
    EXPECT_TRUE(Agent::listing().answered);
    auto const dying = Support::agentHome() / "dying-launchctl";
    // Logs its arguments before it kills itself, so the call is recorded although no exit status
    // comes back. Mode 0755 makes it executable.
    Files::replace(dying, "#!/bin/sh\necho \"$*\" >> \"$LAUNCHCTL_STATE/calls\"\nkill -9 $$\n",
                   0755);
    // Two ways to fail: a program that starts and dies by a signal, and one that cannot be
    // started.
    for (auto const& program : {dying, std::string("/nonexistent/launchctl")}) {
        Agent::useService(std::make_unique<LaunchdService>(program, Launchctl));
        auto const listing = Agent::listing();
        EXPECT_FALSE(listing.answered) << program;
        EXPECT_EQ(std::nullopt, listing.pid) << program;
    }
    // The loop ended with the path that does not exist. The dying program is put back because it
    // still logs what it was asked.
    Agent::useService(std::make_unique<LaunchdService>(dying, Launchctl));
    clearCalls();
    Agent::start(); // nothing more is asked of it
    EXPECT_EQ((std::vector<std::string>{"list " + std::string(Paths::label)}), calls());
    someJobFile();
    // Whether the job is loaded cannot be known here, so the files a running job may need stay in
    // place.
    EXPECT_EQ(Agent::Removal::refused, Agent::uninstall());
    EXPECT_TRUE(fs::exists(Paths::plist()));
    EXPECT_TRUE(fs::exists(Paths::agentDir()));
}

TEST_F(Launchd, ARemovalWhereNothingIsInstalledSaysSoAndOnlyLooks) {
    fs::remove_all(Paths::agentDir());
    EXPECT_EQ(Agent::Removal::nothingInstalled, Agent::uninstall());
    // No bootout and no permission reset: one look is enough to settle that there is nothing to
    // do.
    EXPECT_EQ((std::vector<std::string>{"list " + std::string(Paths::label)}), calls());
    // A job still loaded without its file is something to remove.
    loaded();
    clearCalls();
    EXPECT_EQ(Agent::Removal::removed, Agent::uninstall());
    // With no files to go by, the first look is what finds the job. The second, after the bootout,
    // confirms that it is gone before the permissions are reset.
    EXPECT_EQ((std::vector<std::string>{"list " + std::string(Paths::label), "bootout " + service,
                                        "list " + std::string(Paths::label),
                                        std::string("reset All ") + Role::helperID}),
              calls());
}

TEST_F(Launchd, SavedRelayIsANonEmptyStringUnderRelay) {
    // Other keys are ignored. A missing file, an empty or non-string relay, a root that is an
    // array and text that is no JSON all read as no saved relay, without throwing.
    std::pair<std::optional<std::string>, std::optional<std::string>> const Cases[] = {
        {std::nullopt, std::nullopt},      {R"({"relay":"wss://r","other":1})", "wss://r"},
        {R"({"relay":""})", std::nullopt}, {R"({"relay":5})", std::nullopt},
        {R"(["relay"])", std::nullopt},    {"relay", std::nullopt},
    };
    for (auto const& [content, relay] : Cases) {
        fs::remove(Paths::config());
        if (content) {
            Files::replace(Paths::config(), *content);
        }
        EXPECT_EQ(relay, Agent::savedRelay()) << content.value_or("(none)");
    }
}

} // namespace
