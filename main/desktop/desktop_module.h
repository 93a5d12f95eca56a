#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

/// The desktop module, libOrlaVistoDesktop beside the setup module: the
/// portal grant on Wayland and the handover of frames and input to the agent.
/// The supervisor loads it on first use, so that on an X11 session, or before
/// the user ever asked, it maps none of GIO and PipeWire.
namespace DesktopModule {

/// What became of the last question to the desktop, or of the silent restore.
enum class Answer : int32_t {
    none,        ///< nothing asked yet in this run
    asking,      ///< the desktop's question is open
    granted,     ///< shared (and, where offered, control allowed)
    cancelled,   ///< the user closed the question
    denied,      ///< the desktop refused without a question, or the user said no
    interrupted, ///< the question ended without an answer: the desktop's side failed
    unsupported, ///< the portal has no screen sharing
    unavailable, ///< no portal on the session bus, or it went away
    failed,      ///< anything else went wrong
};

/// The answers' names in the status file, which the window and --allow read
/// back; the one list of them.
inline constexpr std::pair<Answer, char const*> answerNames[] = {
    {Answer::none, "none"},
    {Answer::asking, "asking"},
    {Answer::granted, "granted"},
    {Answer::cancelled, "cancelled"},
    {Answer::denied, "denied"},
    {Answer::interrupted, "interrupted"},
    {Answer::unsupported, "unsupported"},
    {Answer::unavailable, "unavailable"},
    {Answer::failed, "failed"},
};

constexpr char const* nameOf(Answer answer) {
    for (auto const& [value, name] : answerNames) {
        if (value == answer) {
            return name;
        }
    }
    return "failed";
}

constexpr std::optional<Answer> answerNamed(std::string_view name) {
    for (auto const& [value, known] : answerNames) {
        if (name == known) {
            return value;
        }
    }
    return std::nullopt;
}

/// The grant as the status file reports it.
struct Grant {
    bool screen = false; ///< a started session with a stream
    bool input = false;  ///< pointer and keyboard devices granted
    Answer answer = Answer::none;
    uint32_t asks = 0;           ///< questions finished since the module started
    bool controlOffered = false; ///< the portal has RemoteDesktop
    bool controlRemembered =
        false; ///< RemoteDesktop 2 and later: control comes back with the screen
    /// Control was allowed on another monitor than the one shared, and let
    /// go: the user is asked again.
    bool controlElsewhere = false;
};

/// An agent child's channel: the child's end, and the name agentEnded() takes.
struct Channel {
    int32_t fd = -1; ///< -1 when none could be made
    uint32_t id = 0;
};

struct Config {
    char const* busAddress; ///< the desktop's session bus
    char const* grantFile;  ///< the stored restore tokens, private to the user
    char const* loginMark;  ///< in the runtime folder: what was asked in this login already
    void (*changed)();      ///< called on the module's thread whenever grant() changed
};

/// The module's one exported symbol. Calls other than start() may come from
/// any thread.
struct Operations {
    char const* version;
    /// Connects and restores a stored grant silently, in the background: it
    /// never waits for the bus. False when the module cannot run at all
    /// (grant() then says why).
    bool (*start)(Config const* config);
    /// Opens the desktop's question unless one is open.
    void (*ask)();
    Grant (*grant)();
    /// A new channel for an agent child: the child's end, which the caller
    /// passes on and closes.
    Channel (*agentChannel)();
    /// At removal: takes back from the desktop's permission store what the
    /// grant file's tokens let it remember. Needs no start(); waits a few
    /// seconds at most. False when the store could not be reached.
    bool (*forget)(char const* busAddress, char const* grantFile);
    /// The agent child given `channel` ended: its channel goes, whoever
    /// still holds the other end (a descendant that escaped its group).
    void (*agentEnded)(uint32_t channel);
};

inline constexpr char const* operationsName = "orlavisto_desktop_operations";

} // namespace DesktopModule
