#pragma once

#include <string>
#include <sys/types.h>

/// The job's log, kept under a fixed size. The service manager appends the
/// job's output to one file for as long as the computer runs, and on Linux
/// that file lies in the user's runtime folder, which is memory shared with
/// the whole session. So the agent writes into a pipe, and the supervisor
/// copies what comes out into the log and cuts the log back to its tail
/// whenever it passes the limit.
namespace AgentLog {

/// 8 MiB holds days of an agent's ordinary lines, yet stays a small share of
/// the smallest runtime folders (10% of the memory of a 1 GiB machine).
inline constexpr off_t Limit = 8 << 20;
/// What a cut keeps: far more than the 64 KiB the relay state is read from,
/// so a cut never changes it, and a few hours of history for a person.
inline constexpr off_t Kept = 2 << 20;
/// What a cut keeps when the folder is short of room: still twice what the
/// relay state is read from.
inline constexpr off_t KeptWhenShort = 128 << 10;
/// Room the log leaves free in its folder for the rest of the session; below
/// it the log is cut early.
inline constexpr off_t Reserve = 1 << 20;

/// Takes the log over when this process's standard output is the file at
/// `path`: answers where the agent's output should go from now on, or -1 to
/// leave it on ours (a job started by hand, or a log we cannot see).
///
/// From then on the log stays within its bound whatever happens to it: a
/// full folder costs history but never the relay state, and a log deleted or
/// moved away is opened again at `path`. Where earlier lines had to go, the
/// new log starts with a line that carries the agent's last relay word.
int takeOver(std::string const& path);

} // namespace AgentLog
