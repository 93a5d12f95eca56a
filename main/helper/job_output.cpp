#include "helper/job_output.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace JobOutput {

bool useLog(std::string const& path) {
    // A unit written by an earlier version has the manager open the log: the
    // output is there already.
    struct stat ours {};
    struct stat named {};
    if (::fstat(STDOUT_FILENO, &ours) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        S_ISREG(ours.st_mode) && ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
        return true;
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
        return false;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    ::fchmod(fd, 0600);
    std::fflush(nullptr);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return true;
}

} // namespace JobOutput
