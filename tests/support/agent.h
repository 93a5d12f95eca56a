#pragma once

#include "core/files.h"
#include "support/bundle.h"
#include "support/process.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

namespace Support {

/// A home folder with Debian's Python as the runtime and the stand-in agent
/// script installed, plus a bundle copy to run it from.
struct AgentHome {
    explicit AgentHome(Sandbox const& sandbox)
        : home(sandbox.path()), bundle(sandbox), script(home + "/.orlavisto/orlavisto.py"),
          runs(home + "/runs.jsonl"), log(home + "/agent.log"), runtime(home + "/runtime") {
        pythonHome = makePythonRuntime(home);
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        std::filesystem::copy_file(std::string(OV_FIXTURES) + "/agent.py", script);
    }

    /// Our environment with this home, the run record and the given mode, and
    /// nothing that would make the helper supervise or find a display.
    std::map<std::string, std::string> environment(std::string const& mode) const {
        auto env = Support::environment();
        for (auto const* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XPC_SERVICE_NAME",
              "OV_AGENT_CHILD", "PYTHONHOME", "PYTHONPATH"}) {
            env.erase(name);
        }
        env["HOME"] = home;
        // A runtime folder with no user manager in it: the helper asks none.
        env["XDG_RUNTIME_DIR"] = runtime;
        env["FIXTURE_RUNS"] = runs;
        env["FIXTURE_MODE"] = mode;
        return env;
    }

    std::vector<std::string> jobArguments(std::string const& relay = "relay-1") const {
        return {script, "--tray", "--relay", relay};
    }

    /// One JSON object per run of the script, in order.
    std::vector<nlohmann::json> runRecords() const {
        std::vector<nlohmann::json> records;
        std::istringstream lines(Files::read(runs).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            auto record = nlohmann::json::parse(line, nullptr, false);
            if (!record.is_discarded()) {
                records.push_back(std::move(record));
            }
        }
        return records;
    }

    std::string home;
    BundleCopy bundle;
    std::string script;
    std::string runs;
    std::string log;
    std::string runtime;
    std::string pythonHome;
};

} // namespace Support
