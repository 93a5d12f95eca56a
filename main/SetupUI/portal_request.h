#pragma once

#include "helper/permissions.h"

#include <cstdint>
#include <functional>
#include <optional>

/// Has the running supervisor put the desktop's sharing question, and waits
/// for the answer through the status file it writes. The window's "Allow…"
/// and `--allow` both go through here.
namespace PortalRequest {

/// Sends the ask to the supervisor `job`, but only when its status
/// (`reported`) carries a portal report: only a supervisor that writes one
/// understands the signal, which would end an older one. Answers whether it
/// was sent.
bool send(std::optional<int32_t> job, Permissions::State const& reported);

/// How a question ended, as far as the requester could tell.
enum class Outcome {
    granted,         ///< the screen, and control where the desktop offers it
    screenOnly,      ///< the screen; the desktop offers no control
    controlRefused,  ///< the screen, but control was cancelled or denied
    cancelled,       ///< the question was closed without an answer
    denied,          ///< the desktop, or the user, said no
    interrupted,     ///< the desktop's side failed before the user's answer
    unsupported,     ///< the desktop shares no screen
    unavailable,     ///< the desktop's portal service is not running
    failed,          ///< anything else
    notRunning,      ///< no helper runs, or it reports nothing fresh
    stopped,         ///< the helper stopped, or went silent, while waiting
    notReported,     ///< on Wayland, a helper that has not reported yet
    noPortal,        ///< an X11 session: nothing to ask, the screen is readable
    noPortalNoScreen ///< an X11 session whose screen the helper cannot read
};

/// What the requester reads and how it waits; `pause` sleeps one period.
struct Sources {
    std::function<std::optional<int32_t>()> job;
    std::function<Permissions::State(std::optional<int32_t> job)> status;
    std::function<bool(int32_t job)> signal;
    std::function<void()> pause;
    /// Whether the requester itself runs in a Wayland session; unset reads
    /// as no.
    std::function<bool()> wayland;
};

/// The real ones: the job from the service manager, its status file, kill()
/// and 200 ms.
Sources system();

/// How a finished report reads, for `--allow`.
Outcome outcome(Permissions::State const& state);

/// Asks and waits while the supervisor keeps reporting, until a question
/// finishes after the ask (more questions finished than before, and none
/// open). A screen granted without the control the desktop offers, and no
/// refusal, may be the moment between two questions and is waited out for
/// a few seconds. Ends early, with `stopped`, when the job goes or its
/// status goes stale.
Outcome askAndWait(Sources const& sources);

} // namespace PortalRequest
