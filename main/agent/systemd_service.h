#pragma once

#include "agent/launch_service.h"

/// The systemd user manager: the job is a user unit built from the same job
/// data, driven with `systemctl --user`.
class SystemdService : public LaunchService {
  public:
    explicit SystemdService(std::string systemctl = "/usr/bin/systemctl");

    Listing list() override;
    void unload() override;
    bool load() override;
    void start() override;
    void resetPermissions() override;
    bool writeJob(JobDefinition const& job) override;
    std::optional<std::string> installedProgram() override;
    void removeJob() override;

    /// The unit file's text for `job`.
    static std::string unitText(JobDefinition const& job);
    /// One ExecStart= argument, quoted so systemd passes it on unchanged.
    static std::string quoteArgument(std::string const& argument);
    /// The first argument of an ExecStart= line, unquoted.
    static std::optional<std::string> firstArgument(std::string const& execStart);

  private:
    std::string unitName() const;

    std::string systemctl_;
};
