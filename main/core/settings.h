#pragma once

#include <string>

/// The two hosts the setup talks to and the runtime pin. Compiled-in defaults
/// come from the build; OV_SERVICE_HOST and OV_RUNTIME_HOST (host or
/// host:port) override them for staging and tests. The runtime digest
/// follows the runtime host: OV_RUNTIME_SHA256 counts only together with
/// OV_RUNTIME_HOST, so no one can loosen the pin for the real host.
namespace Settings {

std::string serviceHost();
std::string runtimeHost();
std::string runtimeSHA256();

} // namespace Settings
