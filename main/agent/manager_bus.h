#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The systemd user manager's D-Bus API (org.freedesktop.systemd1), reached
/// as systemctl --user reaches it: on the manager's private socket, else
/// through the session bus. One connection, opened at first use and again
/// when the manager it led to has gone. Every call blocks until the manager
/// has answered or its time limit has passed, and answers failures with a
/// value.
class ManagerBus {
  public:
    /// How long a manager may take: to finish the handshake of a new
    /// connection, to answer a question, to answer a change. A manager
    /// that takes longer counts as not answering.
    struct Limits {
        std::chrono::milliseconds connect{5'000};
        std::chrono::milliseconds query{5'000};
        std::chrono::milliseconds change{5'000};
    };

    ManagerBus();
    explicit ManagerBus(Limits limits);
    ~ManagerBus();
    ManagerBus(ManagerBus const&) = delete;
    ManagerBus& operator=(ManagerBus const&) = delete;

    struct UnitState {
        std::string activeState;
        uint32_t mainPid = 0;
    };

    /// The unit's ActiveState and MainPID; absent when no manager answers.
    std::optional<UnitState> unitState(std::string const& unit);
    /// Queue a start or a stop of the unit and wait until the manager has
    /// carried it out; true when that job ended "done".
    bool startUnit(std::string const& unit);
    bool stopUnit(std::string const& unit);
    bool enableUnit(std::string const& unit);
    bool disableUnit(std::string const& unit);
    /// daemon-reload: the manager reads its unit files again.
    bool reload();
    /// "NAME=value" entries into the manager's environment for jobs.
    bool setEnvironment(std::vector<std::string> const& assignments);

    /// The object path systemd gives a unit of that name.
    static std::string unitPath(std::string const& unit);
    /// The D-Bus address of the manager's private socket in `runtimeDir`.
    static std::string privateAddress(std::string const& runtimeDir);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
