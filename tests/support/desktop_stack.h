#pragma once

#include "core/files.h"
#include "core/shell.h"
#include "support/process.h"
#include "support/sandbox.h"
#include "support/user_manager.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace Support {

/// A GNOME Wayland login without a screen, on the session bus of a private
/// user manager: PipeWire and WirePlumber, mutter with one virtual monitor,
/// and the desktop portal with its GNOME backend. What the manager starts for
/// it (the permission store, the accessibility bus) is the manager's, as in a
/// real login; what this starts ends with it, and with the test even when the
/// test is killed. `reason()` says why it could not start.
/// What a login's desktop is like, where a test needs other than the usual.
struct DesktopLogin {
    /// The virtual monitor's size in pixels; mutter offers a scale only
    /// where the logical size stays at least 800x480.
    std::pair<int, int> monitor{1280, 720};
    /// The keyboard layout the compositor gets (xkb's name, "de"), "" for
    /// its default.
    std::string layout;
};

class DesktopStack {
  public:
    static constexpr int width = 1280;
    static constexpr int height = 720;

    DesktopStack(Sandbox const& sandbox, UserManager const& manager, std::string const& home,
                 std::string const& name = "desktop", DesktopLogin const& login = {})
        : logs_(sandbox / name), runtime_(manager.runtimeDir()), login_(login) {
        auto const started = std::chrono::steady_clock::now();
        reason_ = missing();
        if (!reason_.empty() || !manager.reason().empty()) {
            reason_ = reason_.empty() ? manager.reason() : reason_;
            return;
        }
        std::filesystem::create_directories(logs_);
        env_ = manager.managerEnvironment();
        for (auto const* unwanted :
             {"DISPLAY", "XAUTHORITY", "GDK_BACKEND", "GTK_A11Y", "NO_AT_BRIDGE"}) {
            env_.erase(unwanted);
        }
        env_["HOME"] = home;
        env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + runtime_ + "/bus";
        env_["XDG_DATA_HOME"] = home + "/.local/share";
        env_["XDG_CONFIG_HOME"] = home + "/.config";
        for (auto const& [key, value] : session()) {
            env_[key] = value;
        }
        reason_ = start();
        startTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    }
    ~DesktopStack() {
        // The portal first, the compositor and the media server last, as a
        // session ends; whatever does not end by itself is killed.
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            it->signal(SIGTERM);
            it->wait(std::chrono::seconds(5));
        }
    }
    DesktopStack(DesktopStack const&) = delete;
    DesktopStack& operator=(DesktopStack const&) = delete;

    std::string const& reason() const { return reason_; }
    /// How long the whole desktop took to come up.
    std::chrono::milliseconds startTime() const { return startTime_; }

    /// What a program on this desktop is given: the bus, the compositor,
    /// private data folders.
    std::map<std::string, std::string> const& environment() const { return env_; }

    /// The variables a desktop login's start-up hands to the user manager.
    static Shell::Environment session() {
        return {{"XDG_CURRENT_DESKTOP", "GNOME"},
                {"XDG_SESSION_TYPE", "wayland"},
                {"WAYLAND_DISPLAY", "wayland-0"}};
    }

    /// Whether `name` is owned on this desktop's session bus now.
    bool hasName(std::string const& name) const {
        auto const answer =
            Shell::run("/usr/bin/gdbus",
                       {"call", "--address", env_.at("DBUS_SESSION_BUS_ADDRESS"), "--dest",
                        "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                        "--method", "org.freedesktop.DBus.NameHasOwner", name},
                       env_, std::chrono::seconds(5));
        return answer.status == 0 && answer.output.find("true") != std::string::npos;
    }

    /// Every piece's log, for a failing test's message, after the pieces
    /// that have ended: a desktop piece that crashed explains a lot.
    std::string logs() {
        std::string all;
        auto name = names_.begin();
        for (auto& process : processes_) {
            if (process.wait(std::chrono::milliseconds(0))) {
                all += "--- " + *name + " has ended\n";
            }
            ++name;
        }
        for (auto const* piece : {"pipewire", "wireplumber", "mutter", "portal-gnome", "portal"}) {
            auto const text = Files::read(logs_ + "/" + piece + ".log");
            if (text && !text->empty()) {
                all += std::string("--- ") + piece + ":\n" +
                       text->substr(text->size() > 3000 ? text->size() - 3000 : 0);
            }
        }
        return all;
    }

  private:
    static std::string missing() {
        static std::array<char const*, 7> const programs{"/usr/bin/mutter",
                                                         "/usr/bin/pipewire",
                                                         "/usr/bin/wireplumber",
                                                         "/usr/libexec/xdg-desktop-portal",
                                                         "/usr/libexec/xdg-desktop-portal-gnome",
                                                         "/usr/bin/gst-launch-1.0",
                                                         "/usr/bin/gdbus"};
        for (auto const* program : programs) {
            if (!std::filesystem::exists(program)) {
                return std::string(program) + " is not installed";
            }
        }
        return {};
    }

    /// Starts `program` as a child that dies with this process whatever
    /// happens to it (setpriv's parent-death signal survives the exec).
    Process& spawn(std::string const& log, std::string const& program,
                   std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), {"--pdeathsig", "KILL", "--", program});
        names_.push_back(log);
        return processes_.emplace_back("/usr/bin/setpriv", arguments, env_,
                                       logs_ + "/" + log + ".log");
    }

    bool waitForName(std::string const& name, Process& owner) const {
        auto const ended = [&] { return owner.wait(std::chrono::milliseconds(0)).has_value(); };
        return waitFor([&] { return hasName(name) || ended(); }, std::chrono::seconds(30)) &&
               owner.running();
    }

    std::string start() {
        // The manager's own bus: the job it runs reaches the same desktop.
        if (!waitFor([&] { return hasName("org.freedesktop.DBus"); })) {
            return "the user manager's session bus did not answer";
        }
        // The media server as the login has it; the manager starts it itself
        // for a user other than root.
        if (!std::filesystem::exists(runtime_ + "/pipewire-0")) {
            auto& pipewire = spawn("pipewire", "/usr/bin/pipewire");
            if (!waitFor([&] {
                    return std::filesystem::exists(runtime_ + "/pipewire-0") ||
                           pipewire.wait(std::chrono::milliseconds(0));
                }) ||
                !pipewire.running()) {
                return "pipewire did not start";
            }
            spawn("wireplumber", "/usr/bin/wireplumber");
        }
        if (!login_.layout.empty()) {
            if (auto const failed = localeService(); !failed.empty()) {
                return failed;
            }
        }
        auto& mutter = spawn(
            "mutter", "/usr/bin/mutter",
            {"--headless", "--virtual-monitor",
             std::to_string(login_.monitor.first) + "x" + std::to_string(login_.monitor.second),
             "--wayland", "--no-x11", "--sm-disable",
             "--wayland-display=" + session().at("WAYLAND_DISPLAY")});
        // Only the compositor asks the system bus anything here.
        env_.erase("DBUS_SYSTEM_BUS_ADDRESS");
        if (!waitForName("org.gnome.Mutter.ScreenCast", mutter)) {
            return "mutter did not start";
        }
        // What the bus and the manager start from now on (the permission
        // store, the accessibility bus) sees this desktop and the private
        // folders, as a login's start-up arranges.
        std::vector<std::string> names{"--systemd"};
        for (auto const* name :
             {"DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
              "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
            names.push_back(std::string(name) + "=" + env_.at(name));
        }
        if (Shell::run("/usr/bin/dbus-update-activation-environment", names, env_,
                       std::chrono::seconds(10))
                .status != 0) {
            return "the session's environment could not be handed to the manager";
        }
        auto& backend = spawn("portal-gnome", "/usr/libexec/xdg-desktop-portal-gnome");
        if (!waitForName("org.freedesktop.impl.portal.desktop.gnome", backend)) {
            return "xdg-desktop-portal-gnome did not start";
        }
        auto& portal = spawn("portal", "/usr/libexec/xdg-desktop-portal");
        if (!waitForName("org.freedesktop.portal.Desktop", portal)) {
            return "xdg-desktop-portal did not start";
        }
        return {};
    }

    /// The keyboard layout for mutter, which without GNOME Shell takes it
    /// from the locale service on the system bus: a private system bus with
    /// a stand-in of that service, since the machine's is not this login's.
    std::string localeService() {
        auto const socket = logs_ + "/system-bus";
        spawn("system-bus", "/usr/bin/dbus-daemon",
              {"--session", "--nofork", "--address=unix:path=" + socket});
        if (!waitFor([&] { return std::filesystem::exists(socket); })) {
            return "the private system bus did not start";
        }
        env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket;
        spawn("locale", "/usr/bin/python3",
              {std::string(OV_FIXTURES) + "/locale_service.py", login_.layout});
        if (!waitFor([&] {
                return Files::read(logs_ + "/locale.log").value_or("").starts_with("ready");
            })) {
            return "the locale service did not start";
        }
        return {};
    }

    std::string logs_;
    std::string runtime_;
    DesktopLogin login_;
    std::map<std::string, std::string> env_;
    std::list<Process> processes_;
    std::vector<std::string> names_;
    std::string reason_;
    std::chrono::milliseconds startTime_{0};
};

} // namespace Support
