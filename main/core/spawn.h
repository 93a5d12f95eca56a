#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

/// The one place that starts processes with posix_spawn for Shell and Bundle:
/// standard input from /dev/null, no descriptor of ours but the ones asked for,
/// an empty signal mask and default signal actions.
namespace Spawn {

/// A NULL-terminated array of C strings that owns its texts, for argv and envp.
class CStrings {
  public:
    explicit CStrings(std::vector<std::string> texts);
    CStrings(CStrings const&) = delete;
    CStrings& operator=(CStrings const&) = delete;
    char* const* data() const { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

struct Started {
    pid_t pid = -1;
    int error = 0; ///< errno of a failed start; 0 when pid is valid
};

/// Starts `program` (argv[0] is the program path). Standard output and error go
/// to `outputFd`, or to /dev/null when it is -1. `newSession` detaches the child
/// from our session and terminal.
Started start(std::string const& program, std::vector<std::string> const& arguments,
              char* const* environment, int outputFd, bool newSession);

/// Starts `program` in its own session with every standard stream on /dev/null
/// and does not wait for it.
void detached(std::string const& program, std::vector<std::string> const& arguments);

/// "NAME=value" entries of this process's environment.
std::vector<std::string> environment();

} // namespace Spawn
