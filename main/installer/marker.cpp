// The readiness marker: which runtime build and package set are installed.

#include "core/files.h"
#include "core/paths.h"
#include "installer/installer.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

bool Installer::runtimeReady() {
    if (::access(Paths::pythonBin().c_str(), X_OK) != 0) {
        return false;
    }
    auto const content = Files::read(Paths::ready());
    if (!content) {
        return false;
    }
    auto const marker = nlohmann::json::parse(*content, nullptr, false);
    if (!marker.is_object()) {
        return false;
    }
    for (auto const& [key, value] : marker.items()) {
        if (!value.is_string()) {
            return false;
        }
    }
    return marker.value("runtime", "") == runtimeID && marker.value("packages", "") == packagesID;
}

bool Installer::isReady() {
    return runtimeReady() && ::access(Paths::agentScript().c_str(), F_OK) == 0;
}
