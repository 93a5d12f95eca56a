#pragma once

#include "core/files.h"
#include "core/shell.h"
#include "support/process.h"
#include "support/sandbox.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace Support {

/// The real xdg-desktop-portal in front of a stand-in desktop
/// (fixtures/portal_backend.py), with real PipeWire and WirePlumber, all on a
/// private session bus. For what the installed portal cannot do, a stand-in
/// portal (fixtures/portal_frontend.py) takes the real one's place. Everything lives in `folder`:
/// the permission store's data survives a new stack in the same folder, as it survives a logout.
class PortalStandIn {
  public:
    struct Options {
        bool sharing = true; ///< the desktop shares its screen at all
        bool remote = true;  ///< the desktop offers remote control
        /// The stand-in portal with RemoteDesktop 2, in place of the real one.
        bool rememberingControl = false;
    };

    PortalStandIn(std::string folder, Options options)
        : folder_(std::move(folder)), options_(options) {
        auto const run = folder_ + "/run";
        unmountDocuments();
        std::filesystem::remove_all(run);
        std::filesystem::create_directories(run);
        ::chmod(run.c_str(), 0700);
        std::filesystem::create_directories(folder_ + "/data");
        std::filesystem::create_directories(folder_ + "/config");
        std::filesystem::create_directories(folder_ + "/portals");
        // The front end finds the backend through this file, for the desktop
        // named in XDG_CURRENT_DESKTOP.
        Files::replace(
            folder_ + "/portals/orlafake.portal",
            std::string("[portal]\nDBusName=org.freedesktop.impl.portal.desktop.orlafake\n"
                        "Interfaces=") +
                (options.sharing ? "org.freedesktop.impl.portal.ScreenCast;" : "") +
                (options.sharing && options.remote ? "org.freedesktop.impl.portal.RemoteDesktop;"
                                                   : "") +
                "\nUseIn=orlafake\n");

        // Set before the bus starts: what it starts on demand (the
        // permission store) must keep its data here, not in the real home.
        environment_ = Support::environment();
        for (auto const* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE",
                                 "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE"}) {
            environment_.erase(name);
        }
        environment_["XDG_RUNTIME_DIR"] = run;
        environment_["XDG_DATA_HOME"] = folder_ + "/data";
        environment_["XDG_CONFIG_HOME"] = folder_ + "/config";
        environment_["XDG_CURRENT_DESKTOP"] = "orlafake";
        environment_["XDG_DESKTOP_PORTAL_DIR"] = folder_ + "/portals";
        environment_["BACKEND_LOG"] = log_ = folder_ + "/backend.jsonl";
        environment_["BACKEND_POLICY"] = folder_ + "/policy";
        environment_["BACKEND_STREAMS"] = folder_ + "/streams.json";
        environment_["BACKEND_REMOTE"] = options.remote ? "1" : "0";
        environment_["FRONTEND_TOKENS"] = folder_ + "/data/frontend-tokens.json";

        auto const addressFile = folder_ + "/bus.address";
        std::filesystem::remove(addressFile);
        bus_.emplace("/usr/bin/dbus-daemon",
                     std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                     environment_, addressFile);
        waitFor([&] {
            address_ = Files::read(addressFile).value_or("");
            return address_.find('\n') != std::string::npos || !bus_->running();
        });
        address_ = address_.substr(0, address_.find('\n'));
        environment_["DBUS_SESSION_BUS_ADDRESS"] = address_;

        if (!options_.rememberingControl) {
            backend_.emplace("/usr/bin/python3",
                             std::vector<std::string>{OV_FIXTURES "/portal_backend.py"},
                             environment_, folder_ + "/backend.log");
            waitFor([&] { return owned("org.freedesktop.impl.portal.desktop.orlafake"); });
        }
        // The portal first: WirePlumber asks it for permissions, and the bus
        // would start the installed one on demand.
        startPortal();
        pipewire_.emplace("/usr/bin/pipewire", std::vector<std::string>{}, environment_,
                          folder_ + "/pipewire.log");
        waitFor([&] { return std::filesystem::exists(run + "/pipewire-0"); });
        wireplumber_.emplace("/usr/bin/wireplumber", std::vector<std::string>{}, environment_,
                             folder_ + "/wireplumber.log");
    }

    ~PortalStandIn() {
        stopPortal();
        for (auto* process : {&backend_, &wireplumber_, &pipewire_, &bus_}) {
            if (*process) {
                (*process)->signal(SIGTERM);
                (*process)->wait(std::chrono::seconds(5));
            }
        }
        unmountDocuments();
    }
    PortalStandIn(PortalStandIn const&) = delete;
    PortalStandIn& operator=(PortalStandIn const&) = delete;

    std::string const& address() const { return address_; }
    bool ready() const { return owned("org.freedesktop.portal.Desktop"); }

    /// How the stand-in user answers the next questions: grant, grant-once,
    /// cancel, deny, crash, screen-only (fixtures/portal_backend.py).
    void answer(std::string const& policy) const { Files::replace(folder_ + "/policy", policy); }
    /// The monitors the next sessions share, by kind (ScreenCast,
    /// RemoteDesktop): see fixtures/standin_desktop.py.
    void share(nlohmann::json const& monitors) const {
        Files::replace(folder_ + "/streams.json", monitors.dump());
    }

    /// The backend's record, one object per event.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(Files::read(log_).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object()) {
                out.push_back(std::move(entry));
            }
        }
        return out;
    }

    /// The events named `event`, optionally of one kind (ScreenCast or RemoteDesktop).
    std::vector<nlohmann::json> events(std::string const& event,
                                       std::string const& kind = {}) const {
        std::vector<nlohmann::json> out;
        for (auto& entry : events()) {
            if (entry.value("event", "") == event &&
                (kind.empty() || entry.value("kind", "") == kind)) {
                out.push_back(entry);
            }
        }
        return out;
    }

    void stopPortal() {
        if (portal_) {
            portal_->signal(SIGTERM);
            portal_->wait(std::chrono::seconds(5));
            portal_.reset();
            waitFor([&] { return !owned("org.freedesktop.portal.Desktop"); });
        }
    }

    void startPortal() {
        if (options_.rememberingControl) {
            portal_.emplace("/usr/bin/python3",
                            std::vector<std::string>{OV_FIXTURES "/portal_frontend.py"},
                            environment_, folder_ + "/portal.log");
        } else {
            portal_.emplace("/usr/libexec/xdg-desktop-portal", std::vector<std::string>{},
                            environment_, folder_ + "/portal.log");
        }
        waitFor([&] { return owned("org.freedesktop.portal.Desktop"); });
    }

    /// Whether `name` has an owner on the stand-in's bus.
    bool owned(std::string const& name) const {
        auto const result = Shell::run("/usr/bin/gdbus",
                                       {"call", "--session", "--dest", "org.freedesktop.DBus",
                                        "--object-path", "/org/freedesktop/DBus", "--method",
                                        "org.freedesktop.DBus.NameHasOwner", name},
                                       environment_, std::chrono::seconds(5));
        return result.status == 0 && result.output.find("true") != std::string::npos;
    }

  private:
    /// The portal starts the document portal, whose file system stays
    /// mounted in the runtime folder after the bus has gone.
    void unmountDocuments() const {
        // Not asked whether it is there: a dead mount answers with an error.
        Shell::run("/usr/bin/umount", {"-l", folder_ + "/run/doc"}, std::nullopt,
                   std::chrono::seconds(5));
    }

    std::string folder_;
    Options options_;
    std::string log_;
    std::string address_;
    Shell::Environment environment_;
    std::optional<Process> bus_;
    std::optional<Process> pipewire_;
    std::optional<Process> wireplumber_;
    std::optional<Process> backend_;
    std::optional<Process> portal_;
};

} // namespace Support
