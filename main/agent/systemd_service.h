#pragma once

#include "agent/launch_service.h"
#include "agent/manager_bus.h"

/// The systemd user manager: the job is a user unit built from the same job
/// data, driven through the manager's D-Bus API.
class SystemdService : public LaunchService {
  public:
    explicit SystemdService(ManagerBus::Limits limits = {});

    Listing list() override;
    void unload() override;
    bool load() override;
    void start() override;
    void resetPermissions() override;
    bool writeJob(JobDefinition const& job) override;
    std::optional<std::vector<std::string>> installedArguments() override;
    bool jobIsCurrent(JobDefinition const& job) override;
    bool removeJob() override;
    std::string jobFile() const override;

    /// The unit file's text for `job`.
    static std::string unitText(JobDefinition const& job);
    /// One ExecStart= argument, quoted so systemd passes it on unchanged.
    static std::string quoteArgument(std::string const& argument);
    /// The executable's path as the first word of ExecStart=.
    static std::string quoteExecutable(std::string const& path);
    /// Whether a unit can carry `job` unchanged; a path with quotes or a
    /// backslash cannot be the executable, and no argument may hold bytes
    /// that are not UTF-8 or control characters other than newline and tab.
    static bool canHold(JobDefinition const& job);
    /// The unit's ActiveState and MainPID as a listing.
    static Listing listing(std::string const& activeState, uint32_t mainPid);
    /// The arguments of an ExecStart= line, unquoted; absent when a quote
    /// is left open.
    static std::optional<std::vector<std::string>> execArguments(std::string const& execStart);

  private:
    std::string unitName() const;

    ManagerBus manager_;
};
