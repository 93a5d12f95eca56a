#pragma once

#include "agent/launch_service.h"

/// launchd through its command-line tools, exactly as the job is driven on
/// macOS. The tool paths can point at stand-ins.
class LaunchdService : public LaunchService {
  public:
    explicit LaunchdService(std::string launchctl = "/bin/launchctl",
                            std::string tccutil = "/usr/bin/tccutil");

    Listing list() override;
    void unload() override;
    bool load() override;
    void start() override;
    void resetPermissions() override;
    bool writeJob(JobDefinition const& job) override;
    std::optional<std::vector<std::string>> installedArguments() override;
    bool removeJob() override;
    std::string jobFile() const override;

    /// The pid in `launchctl list LABEL` output: `"PID" = 123;`.
    static std::optional<int32_t> pidIn(std::string const& listOutput);

  private:
    std::string serviceTarget() const;

    std::string launchctl_;
    std::string tccutil_;
};
