// The setup role's terminal commands from outside, end to end: a real install
// from the stand-in, a real job under a private user manager running the real
// helper, which hosts the stand-in agent.

#include "core/files.h"
#include "core/shell.h"
#include "core/texts.h"
#include "installer/installer.h"
#include "support/bundle.h"
#include "support/standin.h"
#include "support/user_manager.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

/// What a finished install leaves for readiness to see, without the download:
/// the marker, an interpreter and the agent script.
void pretendInstalled(std::string const& home) {
    auto const runtime = home + "/.orlavisto/runtime";
    fs::create_directories(runtime + "/python/bin");
    Files::replace(runtime + "/python/bin/python3", "#!/bin/sh\n", 0755);
    Files::replace(runtime + "/ready.json", std::string(R"({"runtime":")") + Installer::runtimeID +
                                                R"(","packages":")" + Installer::packagesID +
                                                R"("})");
    Files::replace(home + "/.orlavisto/orlavisto.py", "");
}

/// The stand-in service and a private user manager, with a fresh home.
class CommandsWithAManager : public ::testing::Test {
  protected:
    CommandsWithAManager() : standin(sandbox), manager(sandbox, mkdir(sandbox / "home")) {
        standin.useInThisProcess();
    }
    void SetUp() override {
        if (!manager.reason().empty()) {
            if (std::getenv("CI") != nullptr) {
                FAIL() << manager.reason();
            }
            GTEST_SKIP() << manager.reason();
        }
    }
    static std::string mkdir(std::string const& path) {
        fs::create_directories(path);
        return path;
    }

    Support::Sandbox sandbox;
    Support::Standin const standin;
    std::string const home = sandbox / "home";
    Support::UserManager const manager;
};

TEST_F(CommandsWithAManager, LinkStatusAndRemove) {
    // systemd expands "$" in arguments but not in the executable's path: a
    // folder named like a variable must reach the job unchanged.
    auto const applications = sandbox / "$HOME $$ 100%/Applications";
    fs::create_directories(applications);
    Support::BundleCopy const bundle(sandbox);
    auto const app = applications + "/OrlaVisto.app";
    fs::rename(bundle.app, app);
    auto const outer = app + "/Contents/MacOS/OrlaVisto";

    auto env = manager.managerEnvironment();
    env["HOME"] = home;
    for (auto const* name : {"DISPLAY", "WAYLAND_DISPLAY", "XPC_SERVICE_NAME", "OV_AGENT_CHILD"}) {
        env.erase(name);
    }
    auto const run = [&](std::vector<std::string> const& arguments) {
        return Shell::run(outer, arguments, env);
    };

    ASSERT_EQ(0, run({"--install"}).status);

    auto const malformed = run({"--link", "W3HT"});
    EXPECT_EQ(1, malformed.status);
    EXPECT_EQ("A glasses code looks like W3HT-9ZNB. Copy it from your account page.\n",
              malformed.output);
    auto const unknown = run({"--link", "gone-0000"});
    EXPECT_EQ(1, unknown.status);
    EXPECT_EQ("No OrlaVisto account has that code. Sign in at " + standin.host() +
                  " and copy the glasses code from your account page.\n",
              unknown.output);
    EXPECT_FALSE(fs::exists(home + "/.orlavisto-agent.json"));
    // A copy whose helper is not there never gets a job naming it.
    auto const helper =
        app + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper";
    fs::rename(helper, helper + ".aside");
    auto const helperless = run({"--link", "DEMO-2026"});
    fs::rename(helper + ".aside", helper);
    EXPECT_EQ(1, helperless.status);
    EXPECT_EQ(Texts::linkedButNotStarted() + "\n", helperless.output);
    EXPECT_FALSE(fs::exists(home + "/.orlavisto-agent.json"));
    EXPECT_FALSE(fs::exists(home + "/.config/systemd/user/com.orlavisto.agent.service"));

    auto const linked = run({"--link", " demo 2026 "});
    ASSERT_EQ(0, linked.status) << linked.output;
    EXPECT_EQ("This computer is linked to your account.\n", linked.output);

    // The helper supervises the stand-in agent, which reports its relay up.
    std::string status;
    EXPECT_TRUE(Support::waitFor(
        [&] {
            status = run({"--status"}).output;
            return status.find("relay up: yes") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << status;
    EXPECT_NE(std::string::npos, status.find("installed: yes\nlinked: yes\nrunning: yes, pid "))
        << status;
    // The relay reaches the agent, but no command line that other users can read.
    std::string const relay = "wss://127.0.0.1/relay/demo";
    auto const log = manager.runtimeDir() + "/orlavisto-agent.log";
    EXPECT_NE(std::string::npos, Files::read(log).value_or("").find("relay '" + relay + "'"));
    // The log the helper made is private to the user.
    struct stat logInfo {};
    ASSERT_EQ(0, ::stat(log.c_str(), &logInfo));
    EXPECT_EQ(0600u, logInfo.st_mode & 0777);
    for (auto const& process : fs::directory_iterator("/proc")) {
        auto const cmdline = Files::read(process.path() / "cmdline").value_or("");
        EXPECT_EQ(std::string::npos, cmdline.find(relay)) << process.path();
    }
    // No display here: the helper reports no screen, and the summary asks for it.
    EXPECT_NE(std::string::npos, status.find("screen: no\n")) << status;
    EXPECT_NE(std::string::npos, status.find(Texts::screenMissing() + "\n")) << status;
    // Outside Wayland there is no portal to ask: the supervisor is not
    // signalled (it would end) and the advice is the same as the row's.
    auto const allow = run({"--allow"});
    EXPECT_EQ(1, allow.status);
    EXPECT_EQ(Texts::screenNeeded().detail + "\n", allow.output);
    auto const pid =
        status.substr(status.find("running: "),
                      status.find('\n', status.find("running: ")) - status.find("running: "));
    EXPECT_NE(std::string::npos, run({"--status"}).output.find(pid + "\n")) << pid;

    // The same state in the user's language. A locale is needed for that
    // (glibc ignores LANGUAGE under "C"); C.UTF-8 is always there.
    auto german = env;
    german.erase("LC_ALL");
    german.erase("LC_MESSAGES");
    german["LANG"] = "C.UTF-8";
    german["LANGUAGE"] = "de";
    auto const inGerman = Shell::run(outer, {"--status"}, german).output;
    EXPECT_NE(std::string::npos, inGerman.find("installiert: ja\nverknüpft: ja\nläuft: ja, PID "))
        << inGerman;
    EXPECT_NE(std::string::npos,
              inGerman.find("[erledigt] Ihr OrlaVisto-Konto verknüpfen: Dieser Computer ist mit "
                            "Ihrem Konto verknüpft.\n"))
        << inGerman;
    EXPECT_NE(std::string::npos,
              inGerman.find("\nDas Hilfsprogramm wartet auf die Anzeige dieses Computers …\n"))
        << inGerman;
    EXPECT_EQ("Ein Brillencode sieht so aus: W3HT-9ZNB. Kopieren Sie ihn von Ihrer Kontoseite.\n",
              Shell::run(outer, {"--link", "W3HT"}, german).output);
    // French puts a space before its colons.
    auto french = german;
    french["LANGUAGE"] = "fr";
    auto const inFrench = Shell::run(outer, {"--status"}, french).output;
    EXPECT_NE(std::string::npos,
              inFrench.find("installé\u00a0: oui\nassocié\u00a0: oui\nen marche\u00a0: oui, PID "))
        << inFrench;
    EXPECT_NE(
        std::string::npos,
        inFrench.find("[terminé] Associer votre compte OrlaVisto\u00a0: Cet ordinateur est associé "
                      "à votre compte.\n"))
        << inFrench;
    // Without a locale, and for a language without a translation: English.
    for (auto const& [lang, language] :
         {std::pair{"C", "de"}, std::pair{"C.UTF-8", "it"}, std::pair{"C.UTF-8", ""}}) {
        auto other = german;
        other["LANG"] = lang;
        other["LANGUAGE"] = language;
        EXPECT_EQ("A glasses code looks like W3HT-9ZNB. Copy it from your account page.\n",
                  Shell::run(outer, {"--link", "W3HT"}, other).output)
            << lang << " " << language;
    }

    // A desktop grant and this login's mark: removal takes both.
    auto const grant = home + "/.orlavisto-portal-grant.json";
    auto const asked = manager.runtimeDir() + "/orlavisto-portal-asked";
    Files::replace(
        grant, R"({"granted":true,"screen_token":"4c6f1f4e-3b1e-4d43-9a4e-0e7f1f6a2b10"})", 0600);
    Files::replace(asked, "");
    auto const removed = run({"--remove"});
    EXPECT_EQ(0, removed.status);
    EXPECT_FALSE(fs::exists(grant));
    EXPECT_FALSE(fs::exists(asked));
    EXPECT_EQ("OrlaVisto was removed.\n", removed.output);
    EXPECT_FALSE(fs::exists(home + "/.orlavisto"));
    EXPECT_FALSE(fs::exists(home + "/.orlavisto-agent.json"));
    EXPECT_FALSE(fs::exists(home + "/.config/systemd/user/com.orlavisto.agent.service"));
    EXPECT_FALSE(fs::exists(app)); // a copy in an Applications folder removes itself
    EXPECT_FALSE(fs::exists(log)); // what the agent printed may hold the relay
}

TEST_F(CommandsWithAManager, AJobWhoseAppWasDeletedStaysQuietUntilACopyLinksAgain) {
    auto env = manager.managerEnvironment();
    env["HOME"] = home;
    auto const systemctl = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--user");
        return Shell::run("/usr/bin/systemctl", arguments, env).output;
    };
    auto const show = [&] {
        return systemctl(
            {"show", "-p", "ActiveState,NRestarts,ConditionResult", "com.orlavisto.agent"});
    };
    pretendInstalled(home);
    {
        Support::BundleCopy const deleted(sandbox);
        ASSERT_EQ(0, Shell::run(deleted.outer(), {"--link", "DEMO-2026"}, env).status);
        fs::remove_all(deleted.app);
    }
    systemctl({"restart", "com.orlavisto.agent"});
    std::this_thread::sleep_for(std::chrono::seconds(12)); // past one RestartSec
    auto const quiet = show();
    EXPECT_NE(std::string::npos, quiet.find("ActiveState=inactive\n")) << quiet;
    EXPECT_NE(std::string::npos, quiet.find("NRestarts=0\n")) << quiet;
    EXPECT_NE(std::string::npos, quiet.find("ConditionResult=no\n")) << quiet;

    Support::BundleCopy const fresh(sandbox);
    ASSERT_EQ(0, Shell::run(fresh.outer(), {"--link", "DEMO-2026"}, env).status);
    EXPECT_TRUE(
        Support::waitFor([&] { return show().find("ActiveState=active\n") != std::string::npos; }));
}

TEST_F(CommandsWithAManager, AFifoAtTheLogsPathHoldsNeitherTheJobNorTheStatus) {
    auto env = manager.managerEnvironment();
    env["HOME"] = home;
    pretendInstalled(home);
    Support::BundleCopy const bundle(sandbox);
    auto const log = manager.runtimeDir() + "/orlavisto-agent.log";
    ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
    ASSERT_EQ(0, Shell::run(bundle.outer(), {"--link", "DEMO-2026"}, env).status);
    // The job's process is the helper itself, not the manager's child stuck
    // opening the FIFO before it could start the helper.
    auto const mainPid = [&] {
        auto const shown =
            Shell::run("/usr/bin/systemctl",
                       {"--user", "show", "-p", "MainPID", "com.orlavisto.agent"}, env)
                .output;
        return shown.substr(shown.find('=') + 1, shown.find('\n') - shown.find('=') - 1);
    };
    std::error_code error;
    EXPECT_TRUE(Support::waitFor(
        [&] {
            return fs::equivalent(fs::read_symlink("/proc/" + mainPid() + "/exe", error),
                                  bundle.helper(), error);
        },
        std::chrono::seconds(15)))
        << mainPid();
    // And the status, which reads the log, answers.
    Support::Process status(bundle.outer(), {"--status"}, env, sandbox / "status.out");
    auto const ended = status.wait(std::chrono::seconds(20));
    EXPECT_TRUE(ended.has_value());
    EXPECT_NE(std::string::npos,
              Files::read(sandbox / "status.out").value_or("").find("running: yes, pid "));
    struct stat info {};
    ASSERT_EQ(0, ::lstat(log.c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode)); // the user's own, left as it was
    Shell::run(bundle.outer(), {"--remove"}, env);
}

TEST_F(CommandsWithAManager, ARemovalRacingALinkLeavesNoHiddenJob) {
    Support::BundleCopy const bundle(sandbox);
    auto env = manager.managerEnvironment();
    env["HOME"] = home;
    auto const unit = home + "/.config/systemd/user/com.orlavisto.agent.service";
    auto const active = [&] {
        return Shell::run("/usr/bin/systemctl",
                          {"--user", "show", "-p", "ActiveState", "com.orlavisto.agent"}, env)
                   .output != "ActiveState=inactive\n";
    };
    // The removal lands before, during and after the link's change of the job.
    for (int delay : {0, 100, 250, 500}) {
        pretendInstalled(home); // removal takes it away each time
        Support::Process link(bundle.outer(), {"--link", "DEMO-2026"}, env);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        auto const removed = Shell::run(bundle.outer(), {"--remove"}, env);
        EXPECT_EQ("OrlaVisto was removed.\n", removed.output);
        ASSERT_TRUE(link.wait(std::chrono::seconds(30)).has_value());
        // Whatever the order, a job runs only with its file in place, and the
        // status tells the truth about it.
        bool const running = active();
        EXPECT_EQ(running, fs::exists(unit)) << "after " << delay << " ms";
        auto const status = Shell::run(bundle.outer(), {"--status"}, env).output;
        EXPECT_EQ(running, status.find("running: yes") != std::string::npos) << status;
        Shell::run(bundle.outer(), {"--remove"}, env);
        EXPECT_FALSE(active());
    }
}

TEST_F(CommandsWithAManager, RemoveWithoutTheServiceManagerKeepsEverything) {
    Support::BundleCopy const bundle(sandbox);
    auto env = manager.managerEnvironment();
    env["HOME"] = home;
    pretendInstalled(home);
    ASSERT_EQ(0, Shell::run(bundle.outer(), {"--link", "DEMO-2026"}, env).status);
    auto const active = [&] {
        return Shell::run("/usr/bin/systemctl",
                          {"--user", "show", "-p", "ActiveState", "com.orlavisto.agent"}, env)
            .output;
    };
    ASSERT_NE("ActiveState=inactive\n", active());

    // The manager is out of reach: the job runs on, and so it keeps its files.
    auto away = env;
    away["XDG_RUNTIME_DIR"] = sandbox / "no-manager";
    auto const refused = Shell::run(bundle.outer(), {"--remove"}, away);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ(std::string(Texts::removalRefused()) + "\n", refused.output);
    for (auto const* kept : {"/.orlavisto/orlavisto.py", "/.orlavisto-agent.json",
                             "/.config/systemd/user/com.orlavisto.agent.service"}) {
        EXPECT_TRUE(fs::exists(home + kept)) << kept;
    }
    EXPECT_TRUE(fs::exists(bundle.outer()));
    EXPECT_NE("ActiveState=inactive\n", active());

    // Nor can it say whether the helper runs: it says so, offers no Start,
    // and fails. The same from a manager that is there but frozen.
    auto const unknownStatus = [&](Shell::Environment const& environment) {
        auto const begun = std::chrono::steady_clock::now();
        auto const status = Shell::run(bundle.outer(), {"--status"}, environment);
        auto const took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun);
        EXPECT_EQ(1, status.status);
        EXPECT_NE(std::string::npos, status.output.find("linked: yes\nrunning: unknown\n"))
            << status.output;
        EXPECT_TRUE(status.output.ends_with(std::string(Texts::serviceNotAnswering()) + "\n"))
            << status.output;
        EXPECT_EQ(std::string::npos, status.output.find(Texts::stopped())) << status.output;
        return took.count();
    };
    unknownStatus(away);
    {
        ::kill(manager.pid(), SIGSTOP);
        auto const took = unknownStatus(env);
        ::kill(manager.pid(), SIGCONT);
        std::cout << "--status against a frozen manager: " << took << " s\n";
        EXPECT_LT(took, 15.0);
    }
    EXPECT_EQ(0, Shell::run(bundle.outer(), {"--status"}, env).status);

    // Back in reach, the same command removes it all.
    auto const removed = Shell::run(bundle.outer(), {"--remove"}, env);
    EXPECT_EQ(0, removed.status) << removed.output;
    EXPECT_EQ("ActiveState=inactive\n", active());
    EXPECT_FALSE(fs::exists(home + "/.orlavisto"));

    // Once more: there is nothing left to remove, and it says so.
    auto const again = Shell::run(bundle.outer(), {"--remove"}, env);
    EXPECT_EQ(0, again.status);
    EXPECT_EQ(std::string(Texts::notInstalled()) + "\n", again.output);
}

TEST(Commands, LinkBeforeAnInstallSaysSoWithoutAskingTheService) {
    // An install that never ran, and one that failed before its marker.
    std::vector<std::string> const Leftovers[] = {{}, {"/.orlavisto/runtime/python/bin/python3"}};
    for (auto const& leftovers : Leftovers) {
        Support::Sandbox sandbox;
        Support::BundleCopy const bundle(sandbox);
        for (auto const& file : leftovers) {
            fs::create_directories(fs::path(sandbox / file).parent_path());
            Files::replace(sandbox / file, "");
        }
        auto env = Support::environment();
        env["HOME"] = sandbox.path();
        env["XDG_RUNTIME_DIR"] = sandbox / "no-manager";
        env["OV_SERVICE_HOST"] = "127.0.0.1:1"; // asked, it would say it is unreachable
        auto const result = Shell::run(bundle.outer(), {"--link", "DEMO-2026"}, env);
        EXPECT_EQ(1, result.status);
        EXPECT_EQ(std::string(Texts::installFirst()) + "\n", result.output);
        EXPECT_FALSE(fs::exists(sandbox / ".orlavisto-agent.json"));
        EXPECT_FALSE(fs::exists(sandbox / ".config/systemd"));
    }
}

TEST(Commands, AllowWithoutARunningHelperSaysSo) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto env = Support::environment();
    env["HOME"] = sandbox.path();
    env["XDG_RUNTIME_DIR"] = sandbox / "no-manager";
    auto const result = Shell::run(bundle.outer(), {"--allow"}, env);
    EXPECT_EQ(1, result.status);
    EXPECT_EQ(std::string(Texts::allowNotRunning()) + "\n", result.output);
}

TEST(Commands, StatusWithNoServiceManagerToAskSaysItCannotTell) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto env = Support::environment();
    env["HOME"] = sandbox.path();
    env["XDG_RUNTIME_DIR"] = sandbox / "no-manager";
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    auto const result = Shell::run(bundle.outer(), {"--status"}, env);
    EXPECT_EQ(1, result.status);
    EXPECT_NE(std::string::npos,
              result.output.find("installed: no\nlinked: no\nrunning: unknown\nscreen: "
                                 "unknown\ninput: unknown\nrelay up: unknown\n"))
        << result.output;
    EXPECT_TRUE(result.output.ends_with(std::string(Texts::serviceNotAnswering()) + "\n"))
        << result.output;
}

TEST(Commands, RemoveLeavesACopyOutsideApplications) {
    Support::Sandbox sandbox;
    Support::BundleCopy const bundle(sandbox);
    auto env = Support::environment();
    env["HOME"] = sandbox.path();
    env["XDG_RUNTIME_DIR"] = sandbox / "no-manager";
    Files::replace(sandbox / ".orlavisto-agent.json", R"({"relay":"r"})");
    auto const removed = Shell::run(bundle.outer(), {"--remove"}, env);
    EXPECT_EQ("OrlaVisto was removed.\n", removed.output);
    EXPECT_FALSE(fs::exists(sandbox / ".orlavisto-agent.json"));
    EXPECT_TRUE(fs::exists(bundle.outer()));
}

} // namespace
