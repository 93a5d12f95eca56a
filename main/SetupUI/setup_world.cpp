/*
 * Binds the setup controller to the real machine: system() fills a SetupApp::World with calls into
 * the agent, installer, permissions and network code, and its caller supplies only the way back to
 * the main loop. SetupApp draws first from glance(), then runs gather() and install() on
 * background threads and posts their results back. The move to Applications and the failed-update
 * sentence stand outside the World and go to the relocator.
 */
#include "SetupUI/setup_world.h"

#include "SetupUI/portal_request.h"
#include "core/bundle.h"
#include "core/clock.h"
#include "core/graphical_session.h"
#include "core/paths.h"
#include "core/settings.h"
#include "helper/permissions.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "network/network.h"
#include "relocation/relocator.h"

#include <thread>

namespace SetupWorld {

Snapshot gather() {
    Snapshot snapshot;
    snapshot.relay = Agent::savedRelay();
    snapshot.starts = Agent::startsThisApp();
    auto const job = Agent::listing();
    // The pid from this one listing serves the reads below, so the permissions, their freshness
    // and the relay state describe the same job; without a pid, relayUp is not asked.
    snapshot.pid = job.pid;
    snapshot.serviceAnswers = job.answered;
    snapshot.permissions = Permissions::reported(snapshot.pid);
    snapshot.reported = Permissions::hasFreshReport(snapshot.pid);
    snapshot.connected = snapshot.pid && Agent::relayUp(snapshot.pid);
    snapshot.xorgOffered = snapshot.permissions.portal && GraphicalSession::xorgOffered();
    return snapshot;
}

// SetupApp runs this on a detached thread, where an escaping exception would end the whole
// process; the failures caught here become the message it keeps as installError.
std::optional<std::string> install(std::function<void(std::string const&)> const& report) {
    try {
        Installer installer(Agent::stop);
        installer.run(report);
    } catch (InstallFailure const& failure) {
        return failure.message;
    } catch (std::exception const& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

// Called on the main loop before the first drawing, so it skips the job listing and the helper's
// status and leaves those fields at their defaults.
Snapshot glance() {
    Snapshot snapshot;
    snapshot.relay = Agent::savedRelay();
    snapshot.starts = Agent::startsThisApp();
    return snapshot;
}

void moveToApplicationsIfNeeded(bool anotherOpen, std::function<void()> const& makeWay) {
    if (anotherOpen) {
        auto const bundle = Paths::appBundle();
        // One target holding a version that this bundle is neither newer than nor mends is enough
        // to stay put, without calling makeWay; targets with no version don't count.
        for (auto const& target : Relocator::targets()) {
            if (Relocator::version(target) && !Relocator::newer(bundle, target) &&
                !Relocator::mends(bundle, target)) {
                return;
            }
        }
    }
    Relocator::moveToApplicationsIfNeeded(makeWay);
}

std::optional<std::string> notUpdated(std::vector<std::string> const& arguments) {
    return Relocator::notUpdatedSentence(arguments);
}

SetupApp::World system(std::function<void(SetupApp::Work)> toMain) {
    return SetupApp::World{
        .now = Clock::monotonic,
        .isReady = Installer::isReady,
        .gather = gather,
        .glance = glance,
        .startAgent = Agent::start,
        .installAgent = Agent::install,
        .renewAgent = Agent::renewJob,
        .restartAgent = Agent::restart,
        .agentReplaced = Agent::runsReplacedHelper,
        .agentPid = Agent::pid,
        .uninstall = Agent::uninstall,
        .openURL = Permissions::open,
        .openScreenSettings = Permissions::openScreenSettings,
        .openInputSettings = Permissions::openInputSettings,
        .askPortal =
            [] {
                // The same pid is used for the report and the signal, so SIGUSR1 goes to the job
                // whose portal report was checked.
                auto const job = Agent::pid();
                return PortalRequest::send(job, Permissions::reported(job));
            },
        .lookUp =
            [](std::string const& code, std::function<void(Agent::Lookup)> completion) {
                Agent::lookUp(code, std::move(completion));
            },
        .damaged = Network::damaged,
        .inPlace = Bundle::inPlace,
        .gone = Bundle::gone,
        .install = install,
        // Each piece of slow work gets a thread of its own: the controller
        // keeps at most one gather, one install and one lookup in flight.
        .background = [](SetupApp::Work work) { std::thread(std::move(work)).detach(); },
        .toMain = std::move(toMain),
        .serviceHost = Settings::serviceHost(),
    };
}

} // namespace SetupWorld
