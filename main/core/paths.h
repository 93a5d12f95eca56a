#pragma once

#include <string>

/// Every file location the two roles share. Values built from the home folder
/// are fixed at first use (a later change of HOME has no effect); the bundle
/// paths follow the running bundle on every call.
namespace Paths {

const std::string& home();
const std::string& agentDir();
const std::string& agentScript();
const std::string& actions();
const std::string& status();
const std::string& runtimeDir();
const std::string& pythonHome();
const std::string& pythonBin();
const std::string& libPython();
const std::string& ready();
const std::string& config();
const std::string& plist();
/// The systemd user unit that stands where launchd's property list would.
const std::string& unit();

inline constexpr const char* log = "/tmp/orlavisto-agent.log";
inline constexpr const char* label = "com.orlavisto.agent";

std::string appBundle();
std::string helperExecutable();

} // namespace Paths
