#pragma once

#include "agent/launch_service.h"
#include "helper/permissions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/// The helper job under the service manager, the relay configuration, the
/// relay state and the glasses-code lookup. Used by the setup role only; no
/// operation throws.
namespace Agent {

/// "gui/" and the user id: launchd's domain target.
std::string domain();

/// Saves the relay and writes and restarts the job; false, with nothing
/// changed, when this copy is no longer where it started or its helper is
/// missing, for a job must never name a helper that is not there.
bool install(std::string const& relay);
/// Rewrites the installed job of this copy in today's form and restarts it,
/// when an earlier version wrote it otherwise (with the relay among its
/// arguments). Answers whether it did.
bool renewJob();
bool restart();
void stop();
void start();
std::optional<int32_t> pid();
/// The job as the service manager lists it, `answered` false when it could
/// not tell.
LaunchService::Listing listing();
bool startsThisApp();
/// Whether the job runs this copy's helper path but an older file there: an
/// update replaced the copy and nothing restarted the job since.
bool runsReplacedHelper();
/// What a removal did.
enum class Removal {
    removed,
    /// There was nothing to remove.
    nothingInstalled,
    /// Nothing was removed: the job may still run, for the service manager
    /// did not answer or the job did not stop.
    refused,
    /// Nothing was removed: the job stopped, but the service manager would
    /// not take it off what starts at login.
    stillEnabled,
    /// Everything was removed, but the service manager did not say that it
    /// has let go of the stopped job; it still lists it until it next reads
    /// its unit files.
    stillListed,
};

/// Stops the job and deletes everything the setup installed.
Removal uninstall();
/// Seconds since the job file was last written (a link, or the automatic
/// re-install); absent without one.
std::optional<double> jobAge();

/// The service manager Agent drives; tests put a stand-in in its place.
LaunchService& service();
void useService(std::unique_ptr<LaunchService> replacement);

/// The outcome of one code lookup; `relay` carries the relay text.
struct Lookup {
    enum Case { relay, unknownCode, offline };
    Case result = offline;
    std::string text;
    bool operator==(Lookup const&) const = default;
};

/// Asks the service for the relay of `code` on a thread of its own; the
/// completion runs there, exactly once.
void lookUp(std::string const& code, std::function<void(Lookup)> completion,
            std::chrono::seconds timeout = std::chrono::seconds(20));

/// The reading of a lookup answer: HTTP status (0 for none) and body.
Lookup lookupResult(long status, std::optional<std::string> const& body);

/// Whether `relay` can be handed to the job: short printable UTF-8 text. A
/// relay is a URL-like token; anything else is no usable answer.
bool usableRelay(std::string const& relay);

std::optional<std::string> savedRelay();
/// Whether the agent of the job with process id `job` has its relay
/// connection up, as its supervisor reports it; false when that is unknown.
/// Only a supervisor too old to report it leaves it to the job's log.
bool relayUp(std::optional<int32_t> job);
/// relayUp() given the supervisor's report and the log.
bool relayUpBy(Permissions::RelayReport report, std::string const& logPath);
/// The relay state from the end of a given log file, as older supervisors
/// leave it to be read.
bool relayUpIn(std::string const& logPath);

} // namespace Agent
