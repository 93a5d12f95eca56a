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
#include <unistd.h>
#include <utility>
#include <vector>

// Built by scripts/deps, named after its package list's hash.
#ifndef OV_DEBIAN13_ROOT
#define OV_DEBIAN13_ROOT ""
#endif

namespace Support {

/// What a login's desktop is like, where a test needs other than the usual.
struct DesktopLogin {
    /// The virtual monitor's size in pixels; mutter offers a scale only
    /// where the logical size stays at least 800x480.
    std::pair<int, int> monitor{1280, 720};
    /// The keyboard layout the compositor gets (xkb's name, "de"), "" for
    /// its default.
    std::string layout;
    /// 43, the machine's own (Debian 12), or 48 (Debian 13's).
    int gnome = 43;
};

/// A GNOME Wayland login without a screen, on the session bus of a private
/// user manager: PipeWire and WirePlumber, mutter with one virtual monitor,
/// and the desktop portal with its GNOME backend. What the manager starts for
/// it (the permission store, the accessibility bus) is the manager's, as in a
/// real login; what this starts ends with it, and with the test even when the
/// test is killed. `reason()` says why it could not start.
///
/// GNOME 43 is the machine's own (Debian 12). GNOME 48 is Debian 13's, from
/// the root that scripts/deps builds: its pieces run there, each in a mount
/// namespace of its own that sees the sandbox at the same path, so the
/// runtime folder's sockets (the bus, PipeWire, Wayland) and the private
/// folders are shared with the machine's side, where the user manager, the
/// helper and the test's windows stay, as programs built elsewhere meet a
/// user's desktop.
class DesktopStack {
  public:
    static constexpr int width = 1280;
    static constexpr int height = 720;

    DesktopStack(Sandbox const& sandbox, UserManager const& manager, std::string const& home,
                 std::string const& name = "desktop", DesktopLogin const& login = {})
        : logs_(sandbox / name), runtime_(manager.runtimeDir()), login_(login),
          shared_(sandbox.path()), root_(login.gnome == 48 ? OV_DEBIAN13_ROOT : "") {
        auto const started = std::chrono::steady_clock::now();
        reason_ = missing(login.gnome);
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
    int gnome() const { return login_.gnome; }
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
        for (auto const* piece :
             {"pipewire", "wireplumber", "mutter", "permission-store", "portal-gnome", "portal"}) {
            auto const text = Files::read(logs_ + "/" + piece + ".log");
            if (text && !text->empty()) {
                all += std::string("--- ") + piece + ":\n" +
                       text->substr(text->size() > 3000 ? text->size() - 3000 : 0);
            }
        }
        return all;
    }

    /// Why this machine lacks that GNOME (a package, the root, the right to
    /// enter it); "" when it has it.
    static std::string missing(int gnome) {
        std::string const root = OV_DEBIAN13_ROOT;
        if (gnome == 48) {
            if (::geteuid() != 0) {
                return "GNOME 48 runs from a Debian 13 root, which only root may enter";
            }
            if (root.empty() || !std::filesystem::exists(root + "/usr/bin/mutter")) {
                return "the Debian 13 root with GNOME 48 (" + root +
                       ") is not built: scripts/deps builds it as root";
            }
            for (auto const* program : {"/usr/bin/gst-launch-1.0", "/usr/bin/gdbus"}) {
                if (!std::filesystem::exists(program)) {
                    return std::string(program) + " is not installed";
                }
            }
            return {};
        }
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

  private:
    /// Starts `program` as a child that dies with this process whatever
    /// happens to it (setpriv's parent-death signal survives the exec).
    /// Where a piece runs: the desktop's pieces in the desktop's system, the
    /// test's own stand-ins on the machine's side.
    enum class Side { desktop, machine };
    Process& spawn(std::string const& log, std::string const& program,
                   std::vector<std::string> arguments = {}, Side side = Side::desktop) {
        arguments.insert(arguments.begin(), program);
        if (!root_.empty() && side == Side::desktop) {
            // The namespace, its mounts and the chroot are all one process
            // (each step execs the next), so the parent-death signal holds
            // for the desktop's piece, and the mounts end with it.
            arguments.insert(arguments.begin(),
                             {"-m", "--propagation", "private", "/bin/sh", "-c",
                              "r=$1 s=$2; shift 2; mount -t proc proc \"$r/proc\" && "
                              "mount --rbind /sys \"$r/sys\" && mount --rbind /dev \"$r/dev\" && "
                              "mount -t tmpfs tmpfs \"$r/tmp\" && mkdir -p \"$r$s\" && "
                              "mount --bind \"$s\" \"$r$s\" && exec chroot \"$r\" \"$@\"",
                              "sh", root_, shared_});
            arguments.insert(arguments.begin(), "/usr/bin/unshare");
        }
        arguments.insert(arguments.begin(), {"--pdeathsig", "KILL", "--"});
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
        if (!root_.empty() || !std::filesystem::exists(runtime_ + "/pipewire-0")) {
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
        std::vector<std::string> options{"--headless",
                                         "--virtual-monitor",
                                         std::to_string(login_.monitor.first) + "x" +
                                             std::to_string(login_.monitor.second),
                                         "--wayland",
                                         "--no-x11",
                                         "--wayland-display=" + session().at("WAYLAND_DISPLAY")};
        if (login_.gnome == 43) {
            options.push_back("--sm-disable");
        }
        auto& mutter = spawn("mutter", "/usr/bin/mutter", options);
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
        // The bus would start the machine's permission store, which keeps
        // the portal's grants; Debian 13's keeps them there.
        if (!root_.empty()) {
            auto& store = spawn("permission-store", "/usr/libexec/xdg-permission-store");
            if (!waitForName("org.freedesktop.impl.portal.PermissionStore", store)) {
                return "xdg-permission-store did not start";
            }
        }
        // The backend before the front end: a front end that starts first
        // finds no ScreenCast or RemoteDesktop and offers neither.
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
              {"--session", "--nofork", "--address=unix:path=" + socket}, Side::machine);
        if (!waitFor([&] { return std::filesystem::exists(socket); })) {
            return "the private system bus did not start";
        }
        env_["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket;
        spawn("locale", "/usr/bin/python3",
              {std::string(OV_FIXTURES) + "/locale_service.py", login_.layout}, Side::machine);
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
    std::string shared_;
    std::string root_;
    std::map<std::string, std::string> env_;
    std::list<Process> processes_;
    std::vector<std::string> names_;
    std::string reason_;
    std::chrono::milliseconds startTime_{0};
};

} // namespace Support
