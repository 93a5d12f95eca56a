#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

/// The job's log, kept under a fixed size. The service manager appends the
/// job's output to one file for as long as the computer runs, and on Linux
/// that file lies in the user's runtime folder, which is memory shared with
/// the whole session. So the agent writes into a pipe, and the supervisor
/// copies what comes out into the log and cuts the log back to its tail
/// whenever it passes the limit. On the way it reads the agent's relay words,
/// which it publishes in the status file.
namespace AgentLog {

/// 8 MiB holds days of an agent's ordinary lines, yet stays a small share of
/// the smallest runtime folders (10% of the memory of a 1 GiB machine).
inline constexpr off_t Limit = 8 << 20;
/// What a cut keeps: far more than the 64 KiB that setups before the status
/// file's relay state read it from, and a few hours of history for a person.
inline constexpr off_t Kept = 2 << 20;
/// What a cut keeps when the folder is short of room: still twice what
/// earlier setups read the relay state from.
inline constexpr off_t KeptWhenShort = 128 << 10;
/// Room the log leaves free in its folder for the rest of the session; below
/// it the log is cut early.
inline constexpr off_t Reserve = 1 << 20;

/// Starts passing the agents' output on to this process's standard output
/// and following each agent's relay words. When that output is the file at
/// `path`, the log is also taken over: from then on it stays within its bound
/// whatever happens to it: a full folder costs history but never the newest
/// lines, and a log deleted or moved away is opened again at `path`. Where
/// earlier lines had to go, the new log starts with a line that carries the
/// relay state. `relayChanged` runs on the passing thread whenever relayUp()
/// changes by the agent's words. Answers false when nothing can be passed on;
/// the agents then write on our output, and their relay state is unknown.
bool takeOver(std::string const& path, std::function<void()> relayChanged);

/// The writing end of a pipe of its own for the next agent child, or -1 for
/// our own output; the caller closes it once the child holds it. From now on
/// only this child's words count: what earlier children, or what they
/// started, still write is passed on but tells nothing of the relay.
int childOutput();

/// The child of the last childOutput() ended: the relay is down until the
/// next child says otherwise.
void childEnded();

/// Whether the running child's last relay word is "relay up": false while no
/// child runs or it has said neither word, absent while its output passes
/// elsewhere.
std::optional<bool> relayUp();

} // namespace AgentLog
