#include "core/settings.h"

#include <cstdlib>

namespace Settings {
namespace {

std::string fromEnvironment(char const* name, char const* fallback) {
    char const* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace

std::string serviceHost() {
    return fromEnvironment("OV_SERVICE_HOST", OV_DEFAULT_SERVICE_HOST);
}

std::string runtimeHost() {
    return fromEnvironment("OV_RUNTIME_HOST", OV_DEFAULT_RUNTIME_HOST);
}

std::string runtimeSHA256() {
    char const* host = std::getenv("OV_RUNTIME_HOST");
    if (host == nullptr || *host == '\0') {
        return OV_DEFAULT_RUNTIME_SHA256;
    }
    return fromEnvironment("OV_RUNTIME_SHA256", OV_DEFAULT_RUNTIME_SHA256);
}

} // namespace Settings
