// The install run: runtime (when the marker says it is not current), then the
// agent script, then the action table when it is missing.

#include "core/file_lock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/utf8.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "network/network.h"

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

/// What a run that was killed may have left; only called with the install
/// lock held, when no other run can be writing them.
void clearLeftovers() {
    Files::removeLeftovers(archivePath(), ".part-");
    Files::removeAll(archivePath());
    Files::removeAll(stagingPath());
    for (auto const& path : {Paths::agentScript(), Paths::actions(), Paths::ready()}) {
        Files::removeLeftovers(path);
    }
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
        return Texts::downloading();
    }
    return Texts::downloadingOf(written / 1'000'000, expected / 1'000'000);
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

    report(Texts::downloading());
    download(runtimeBase() + runtimeFile, archive,
             [&](int64_t written, int64_t expected) { report(downloadText(written, expected)); });
    verify(archive);
    report(Texts::unpacking());
    unpack(archive, staging);

    auto const interpreter = staging + "/python/bin/python3";
    report(Texts::installingParts());
    auto const result = pip(interpreter, required);
    if (result.status != 0) {
        throw InstallFailure(std::string(Texts::partFailed()) + " " + outputTail(result.output));
    }
    report(Texts::addingVideo());
    pip(interpreter, liveVideo); // optional: the agent runs without live video

    // No helper may run from the folder that is about to go.
    stopHelper_();
    // The marker goes first: a run killed halfway through the removal must
    // not leave a marker vouching for a half-deleted runtime.
    ::unlink(Paths::ready().c_str());
    Files::removeAll(Paths::runtimeDir());
    if (::rename(staging.c_str(), Paths::runtimeDir().c_str()) != 0) {
        throw InstallFailure(std::string(Texts::cannotPlaceFiles()) + ": " + std::strerror(errno));
    }
    nlohmann::json const marker = {{"runtime", runtimeID}, {"packages", packagesID}};
    Files::replace(Paths::ready(),
                   marker.dump()); // a missing marker only means a new install next time
}

void Installer::run(Report const& report) {
    // A copy whose network part is gone would fail every download as if
    // offline, and "Try again" would never help.
    if (auto const damaged = Network::damaged()) {
        throw InstallFailure(*damaged);
    }
    std::error_code ignored;
    std::filesystem::create_directories(Paths::agentDir(), ignored);
    // One run at a time per home folder: two would share the archive and the
    // staging folder and put a half-built runtime in place. The window and a
    // terminal can both start one, so the second waits, then finds done what
    // the first did.
    FileLock const held(Paths::installLock(), [&] { report(Texts::waitingForInstall()); });
    clearLeftovers();
    if (!runtimeReady()) {
        installRuntime(report);
    }

    report(Texts::gettingHelper());
    auto const script = fetch(agentBase() + "orlavisto.py");
    if (!scriptLooksRight(script)) {
        throw InstallFailure(Texts::helperNotReturned(Settings::serviceHost()));
    }
    write(script, Paths::agentScript());
    if (::access(Paths::actions().c_str(), F_OK) != 0) {
        write(fetch(agentBase() + "actions.json"), Paths::actions());
    }
}
