#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

/// The one place that starts processes with posix_spawn, for Shell, Bundle and
/// the supervisor:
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

struct Options {
    int outputFd = -1;            ///< standard output and error; -1 for /dev/null
    bool newSession = false;      ///< detached from our session and terminal
    bool newProcessGroup = false; ///< leads a group, so that it and all it starts can be signalled
    int channelFd = -1;           ///< becomes the child's descriptor 3; -1 for none
};

struct Started {
    pid_t pid = -1;
    int error = 0; ///< errno of a failed start; 0 when pid is valid
};

/// Starts `program` with the whole argument vector `argv` (argv[0] included).
Started start(std::string const& program, std::vector<std::string> const& argv,
              char* const* environment, Options const& options);

/// Starts `program` in its own session with every standard stream on /dev/null
/// and does not wait for it.
void detached(std::string const& program, std::vector<std::string> const& arguments);

/// "NAME=value" entries, for an envp, of the variables in `variables`.
std::vector<std::string> entries(std::map<std::string, std::string> const& variables);

} // namespace Spawn
