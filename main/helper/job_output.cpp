#include "helper/job_output.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace JobOutput {
namespace {

/// Whether the output goes where nobody keeps it for us: the manager's
/// journal (a socket), or /dev/null where the manager has no journal.
bool unkept() {
    struct stat ours {};
    if (::fstat(STDOUT_FILENO, &ours) != 0) {
        return true;
    }
    return S_ISSOCK(ours.st_mode) || (S_ISCHR(ours.st_mode) && ::isatty(STDOUT_FILENO) == 0);
}

} // namespace

void useLog(std::string const& path) {
    if (!unkept()) {
        return;
    }
    // Never through a link, and without waiting for a reader of a FIFO: what
    // the agent prints may hold the relay, and the helper must start anyway.
    int const fd = ::open(
        path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        std::fprintf(stderr,
                     "OrlaVisto: %s is not a plain file; the helper's output stays in the "
                     "service manager's journal.\n",
                     path.c_str());
        return;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    ::fchmod(fd, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // With standard output closed the log took its number: it stays open.
    if (fd > STDERR_FILENO) {
        ::close(fd);
    }
}

} // namespace JobOutput
