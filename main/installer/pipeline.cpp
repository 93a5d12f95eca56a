// The install run: runtime (when the marker says it is not current), then the
// agent script, then the action table when it is missing.

#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "installer/settings.h"

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace {

constexpr size_t MinimumScript = 8000;

std::string archivePath() {
    return Paths::agentDir() + "/runtime-download.tgz";
}
std::string stagingPath() {
    return Paths::agentDir() + "/runtime-new";
}

/// Removes the archive and then the staging folder on every way out.
struct RuntimeLeftovers {
    ~RuntimeLeftovers() {
        Files::removeAll(archivePath());
        Files::removeAll(stagingPath());
    }
};

bool scriptLooksRight(std::string const& bytes) {
    if (bytes.size() < MinimumScript) {
        return false;
    }
    auto const text = Utf8::repaired(bytes);
    return text.find("Orlavisto") != std::string::npos &&
           text.find("def pump") != std::string::npos;
}

} // namespace

std::string downloadText(int64_t written, int64_t expected) {
    if (expected <= 0) {
        return "Downloading…";
    }
    return "Downloading (" + std::to_string(written / 1'000'000) + " of " +
           std::to_string(expected / 1'000'000) + " MB)…";
}

Installer::Installer(std::function<void()> stopHelper) : stopHelper_(std::move(stopHelper)) {}

std::string Installer::runtimeBase() {
    return "https://" + Settings::runtimeHost() +
           "/astral-sh/python-build-standalone/releases/download/20261110/";
}

std::string Installer::agentBase() {
    return "https://" + Settings::serviceHost() + "/agent/";
}

void Installer::installRuntime(Report const& report) {
    RuntimeLeftovers const cleanUp;
    auto const archive = archivePath();
    auto const staging = stagingPath();

    report("Downloading…");
    download(runtimeBase() + runtimeFile, archive,
             [&](int64_t written, int64_t expected) { report(downloadText(written, expected)); });
    verify(archive);
    report("Unpacking…");
    unpack(archive, staging);

    auto const interpreter = staging + "/python/bin/python3";
    report("Installing the screen and control parts…");
    auto const result = pip(interpreter, required);
    if (result.status != 0) {
        throw InstallFailure("Could not install a required part. " + outputTail(result.output));
    }
    report("Adding live video…");
    pip(interpreter, liveVideo); // optional: the agent runs without live video

    // No helper may run from the folder that is about to go.
    stopHelper_();
    Files::removeAll(Paths::runtimeDir());
    if (::rename(staging.c_str(), Paths::runtimeDir().c_str()) != 0) {
        throw InstallFailure("Could not put the files in place: " +
                             std::string(std::strerror(errno)));
    }
    nlohmann::json const marker = {{"runtime", runtimeID}, {"packages", packagesID}};
    Files::replace(Paths::ready(),
                   marker.dump()); // a missing marker only means a new install next time
}

void Installer::run(Report const& report) {
    std::error_code ignored;
    std::filesystem::create_directories(Paths::agentDir(), ignored);
    if (!runtimeReady()) {
        installRuntime(report);
    }

    report("Getting the helper…");
    auto const script = fetch(agentBase() + "orlavisto.py");
    if (!scriptLooksRight(script)) {
        throw InstallFailure(Settings::serviceHost() +
                             " did not return the helper. Try again in a minute.");
    }
    write(script, Paths::agentScript());
    if (::access(Paths::actions().c_str(), F_OK) != 0) {
        write(fetch(agentBase() + "actions.json"), Paths::actions());
    }
}
