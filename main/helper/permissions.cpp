#include "helper/permissions.h"

#include "core/clock.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/shell.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace Permissions {
namespace {

constexpr double Freshness = 150;
/// A probe takes a few milliseconds; one whose X server is stopped or stuck
/// would wait for it for good, and reads as nothing granted.
constexpr std::chrono::seconds ProbeLimit{5};

/// The "portal" key: present only while the supervisor runs in a Wayland
/// session. An answer this reader does not know reads as failed, so that a
/// newer supervisor never makes the window claim a grant it cannot see.
std::optional<PortalReport> portalReport(nlohmann::json const& status) {
    auto const portal = status.find("portal");
    if (portal == status.end() || !portal->is_object()) {
        return std::nullopt;
    }
    PortalReport report;
    auto const answer = portal->find("answer");
    auto const known = answer != portal->end() && answer->is_string()
                           ? DesktopModule::answerNamed(answer->get_ref<std::string const&>())
                           : std::nullopt;
    report.answer = known.value_or(PortalAnswer::failed);
    auto const asks = portal->find("asks");
    if (asks != portal->end() && asks->is_number_unsigned() &&
        asks->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
        report.asks = static_cast<uint32_t>(asks->get<uint64_t>());
    }
    auto const flag = [&](char const* key) {
        auto const value = portal->find(key);
        return value != portal->end() && value->is_boolean() && value->get<bool>();
    };
    report.controlOffered = flag("control");
    report.controlRemembered = flag("remembered");
    report.controlElsewhere = flag("elsewhere");
    return report;
}

} // namespace

void printAndExit() {
    auto const state = current();
    std::printf("screen=%d input=%d\n", state.screen ? 1 : 0, state.input ? 1 : 0);
    std::fflush(stdout);
    std::exit(EXIT_SUCCESS);
}

State fromOutput(std::string const& output) {
    return {output.find("screen=1") != std::string::npos,
            output.find("input=1") != std::string::npos, std::nullopt};
}

State probe() {
    return probe(Shell::environment());
}

State probe(Shell::Environment const& environment) {
    return fromOutput(
        Shell::run(Paths::helperExecutable(), {"--ov-permissions"}, environment, ProbeLimit)
            .output);
}

State reported(std::optional<int32_t> job) {
    return readStatus(Paths::status(), job, Clock::wall());
}

namespace {

/// The status file when it is the report of the running supervisor `job`:
/// a file left by an earlier supervisor, by anyone else, or too old to tell
/// the present, does not count.
std::optional<nlohmann::json> trustedStatus(std::string const& statusPath,
                                            std::optional<int32_t> job, double now) {
    if (!job) {
        return std::nullopt;
    }
    auto const content = Files::read(statusPath);
    if (!content) {
        return std::nullopt;
    }
    auto status = nlohmann::json::parse(*content, nullptr, false);
    if (!status.is_object()) {
        return std::nullopt;
    }
    auto const supervisor = status.find("supervisor");
    if (supervisor == status.end() || !supervisor->is_number_integer() ||
        supervisor->get<int64_t>() != *job) {
        return std::nullopt;
    }
    auto const time = status.find("time");
    if (time == status.end() || !time->is_number() || now - time->get<double>() >= Freshness) {
        return std::nullopt;
    }
    return status;
}

} // namespace

State readStatus(std::string const& statusPath, std::optional<int32_t> job, double now) {
    auto const status = trustedStatus(statusPath, job, now);
    if (!status) {
        return {};
    }
    auto const flag = [&](char const* key) {
        auto const value = status->find(key);
        return value != status->end() && value->is_boolean() && value->get<bool>();
    };
    return {flag("screen"), flag("input"), portalReport(*status)};
}

bool hasFreshReport(std::optional<int32_t> job) {
    return trustedStatus(Paths::status(), job, Clock::wall()).has_value();
}

RelayReport reportedRelay(std::optional<int32_t> job) {
    return readRelay(Paths::status(), job, Clock::wall());
}

RelayReport readRelay(std::string const& statusPath, std::optional<int32_t> job, double now) {
    auto const status = trustedStatus(statusPath, job, now);
    if (!status) {
        return RelayReport::unknown;
    }
    auto const relay = status->find("relay");
    if (relay == status->end()) {
        return RelayReport::unpublished;
    }
    // Null, or anything this reader does not know, tells nothing.
    if (!relay->is_boolean()) {
        return RelayReport::unknown;
    }
    return relay->get<bool>() ? RelayReport::up : RelayReport::down;
}

} // namespace Permissions
