#include "core/settings.h"

#include <cstddef>
#include <cstdlib>

namespace Settings {
namespace {

// The pin with a label, kept whole in the executable: packaging reads it
// back from the built binaries, so that no package goes out with a pin other
// than the one its programs check downloads against.
[[gnu::used]] constexpr char PinnedDigest[] = "ov-runtime-sha256:" OV_DEFAULT_RUNTIME_SHA256;
constexpr std::size_t PinLabel = sizeof("ov-runtime-sha256:") - 1;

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
        return PinnedDigest + PinLabel;
    }
    return fromEnvironment("OV_RUNTIME_SHA256", PinnedDigest + PinLabel);
}

} // namespace Settings
