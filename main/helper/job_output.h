#pragma once

#include <string>

/// Where the job's own output goes. The service manager could open the log
/// for the job (`append:` in the unit), but it opens whatever stands at the
/// path and waits there: a FIFO at the log's path held the job inside the
/// manager's start, before the helper ran at all, while the manager reported
/// it running. So the helper opens its log itself, refusing anything that is
/// not a plain file.
namespace JobOutput {

/// Makes the regular file at `path` this process's standard output and
/// error, appending, and creates it private to the user where there is none;
/// but only where the output would otherwise go to the manager's journal or
/// nowhere. Output that already goes to a file, a terminal or a pipe stays
/// there (a unit of an earlier version, launchd, a person or a test).
///
/// A link, FIFO, socket, device or folder at the path is refused and left as
/// it is: the output then stays where the manager sends it.
void useLog(std::string const& path);

} // namespace JobOutput
