// The helper's own opening of its log: a plain file is used, created private
// where there is none; anything else at the path is refused at once.

#include "core/files.h"
#include "helper/job_output.h"
#include "support/sandbox.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

/// Runs useLog in a child, as the helper does before anything else, and has
/// it print a line: its exit status is 0 when the log was taken, 1 when not,
/// and absent when it did not end in time.
std::optional<int> useLogInAChild(std::string const& path) {
    std::fflush(nullptr); // or the child writes our buffered lines again
    pid_t const child = ::fork();
    if (child == 0) {
        bool const used = JobOutput::useLog(path);
        std::printf("a line of the helper\n");
        std::fflush(stdout);
        ::_exit(used ? 0 : 1);
    }
    int status = 0;
    if (!Support::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                          std::chrono::seconds(5))) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
}

TEST(JobOutput, TakesAPlainFileAndRefusesAnythingElseWithoutWaiting) {
    enum class Put { nothing, file, fifo, link, folder };
    struct Case {
        char const* name;
        Put put;
        bool used;
    };
    Case const Cases[] = {
        {"no log yet", Put::nothing, true},        {"an earlier log", Put::file, true},
        {"a FIFO nobody reads", Put::fifo, false}, {"a link to a file", Put::link, false},
        {"a folder", Put::folder, false},
    };
    for (auto const& [name, put, used] : Cases) {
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
        EXPECT_EQ(used ? 0 : 1, useLogInAChild(log)) << name;
        EXPECT_EQ("", Files::read(target).value_or("?")) << name;
        if (used) {
            EXPECT_EQ(std::string(put == Put::file ? "earlier\n" : "") + "a line of the helper\n",
                      Files::read(log).value_or(""))
                << name;
            struct stat info {};
            ASSERT_EQ(0, ::stat(log.c_str(), &info)) << name;
            EXPECT_EQ(0600u, info.st_mode & 0777) << name;
        }
    }
}

} // namespace
