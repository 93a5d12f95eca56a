// The helper's own opening of its log: a plain file is used, created private
// where there is none; anything else at the path is refused at once and left
// as it is; output that already goes to a file stays there.

#include "core/files.h"
#include "helper/job_output.h"
#include "support/sandbox.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

/// Runs useLog in a child whose output goes to `output`, as the helper does
/// before anything else, and has it print a line. Answers whether the child
/// ended in time.
bool useLogInAChild(std::string const& path, int output) {
    std::fflush(nullptr); // or the child writes our buffered lines again
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        JobOutput::useLog(path);
        std::printf("a line of the helper\n");
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    if (!Support::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                          std::chrono::seconds(5))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
    }
    return true;
}

TEST(JobOutput, TakesAPlainFileAndRefusesAnythingElseWithoutWaiting) {
    enum class Put { nothing, file, fifo, link, folder };
    enum class Output { journal, nowhere, file };
    struct Case {
        char const* name;
        Put put;
        Output output;
        bool used;
    };
    Case const Cases[] = {
        {"no log yet", Put::nothing, Output::journal, true},
        {"an earlier log", Put::file, Output::journal, true},
        {"no journal either", Put::nothing, Output::nowhere, true},
        {"a FIFO nobody reads", Put::fifo, Output::journal, false},
        {"a link to a file", Put::link, Output::journal, false},
        {"a folder", Put::folder, Output::nowhere, false},
        {"output kept in a file already", Put::nothing, Output::file, false},
    };
    for (auto const& [name, put, output, used] : Cases) {
        Support::Sandbox sandbox;
        auto const log = sandbox / "agent.log";
        auto const target = sandbox / "elsewhere";
        Files::replace(target, "");
        switch (put) {
        case Put::nothing:
            break;
        case Put::file:
            Files::replace(log, "earlier\n", 0644);
            break;
        case Put::fifo:
            ASSERT_EQ(0, ::mkfifo(log.c_str(), 0600));
            break;
        case Put::link:
            fs::create_symlink(target, log);
            break;
        case Put::folder:
            fs::create_directory(log);
            break;
        }
        int ends[2] = {-1, -1};
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        auto const kept = sandbox / "kept";
        int const fd = output == Output::journal ? ends[0]
                       : output == Output::nowhere
                           ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                           : ::open(kept.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(useLogInAChild(log, fd)) << name;
        if (fd != ends[0]) {
            ::close(fd);
        }
        ::close(ends[0]);
        ::close(ends[1]);
        EXPECT_EQ("", Files::read(target).value_or("?")) << name;
        if (used) {
            EXPECT_EQ(std::string(put == Put::file ? "earlier\n" : "") + "a line of the helper\n",
                      Files::read(log).value_or(""))
                << name;
            struct stat info {};
            ASSERT_EQ(0, ::stat(log.c_str(), &info)) << name;
            EXPECT_EQ(0600u, info.st_mode & 0777) << name;
            continue;
        }
        struct stat info {};
        switch (put) {
        case Put::nothing:
            EXPECT_FALSE(fs::exists(log)) << name;
            EXPECT_EQ("a line of the helper\n", Files::read(kept).value_or("")) << name;
            break;
        case Put::fifo:
            ASSERT_EQ(0, ::lstat(log.c_str(), &info)) << name;
            EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
            break;
        case Put::link:
            EXPECT_TRUE(fs::is_symlink(log)) << name;
            break;
        default:
            break;
        }
    }
}

} // namespace
