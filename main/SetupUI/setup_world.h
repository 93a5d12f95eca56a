#pragma once

#include "SetupUI/setup_app.h"

/// The real outside of the setup controller: the agent, the installer, the
/// service, worker threads and the monotonic clock.
namespace SetupWorld {

/// The helper's live state: saved relay, whether the job runs this copy, its
/// pid, the permissions it reported and, while it runs, the relay state.
Snapshot gather();

/// Moves this copy into an Applications folder and starts the copy there,
/// when it runs from anywhere else (which may end the process); `makeWay`
/// runs first when the move replaced an older copy or could not. With a
/// window open (`anotherOpen`) and a copy of the same or a later version in
/// place, nothing moves: the window takes over.
void moveToApplicationsIfNeeded(bool anotherOpen, std::function<void()> const& makeWay);

/// The sentence for an update that could not replace this copy, when the
/// copy was started with the switch that says so.
std::optional<std::string> notUpdated(std::vector<std::string> const& arguments);

/// One install run; answers the failure's message, absent on success.
std::optional<std::string> install(std::function<void(std::string const&)> const& report);

/// The world for a controller whose main loop takes work through `toMain`.
SetupApp::World system(std::function<void(SetupApp::Work)> toMain);

} // namespace SetupWorld
