// A program whose behaviour the process tests choose by its arguments.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

// POSIX leaves this declaration to the program; "env" walks it up to its closing null.
extern char** environ;

// "exit", "big" and "signal" read argv[2], so their callers must pass it.
int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "streams") {
        std::fputs("to stdout\n", stdout);
        // stdout is buffered on a pipe; without the flushes the two streams would not arrive in
        // the order written.
        std::fflush(stdout);
        std::fputs("to stderr\n", stderr);
        std::fflush(stderr);
        std::fputs("stdout again\n", stdout);
    } else if (mode == "exit") {
        return std::atoi(argv[2]);
    } else if (mode == "stdin") {
        char c = 0;
        std::fputs(::read(STDIN_FILENO, &c, 1) == 0 ? "eof" : "data", stdout);
    } else if (mode == "big") {
        std::string const chunk(4096, 'x');
        // The last chunk is cut to what is left: 10000 bytes go out as 4096, 4096 and 1808.
        for (long left = std::atol(argv[2]); left > 0; left -= 4096) {
            std::fwrite(chunk.data(), 1, left < 4096 ? left : 4096, stdout);
        }
    } else if (mode == "env") {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::printf("%s\n", *entry);
        }
    } else if (mode == "fds") {
        DIR* dir = ::opendir("/proc/self/fd");
        int const own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            int const fd = std::atoi(entry->d_name);
            // Skips the standard streams and the descriptor opendir itself holds, leaving the
            // inherited ones.
            if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
                std::printf("%d\n", fd);
            }
        }
        ::closedir(dir);
    } else if (mode == "bytes") {
        // The bytes 0xff and 0xfe never occur in valid UTF-8.
        std::fputs("ok \xff\xfe end\n", stdout);
    } else if (mode == "hang") {
        // A process of its own keeps the output open after this one is gone.
        pid_t const left = ::fork();
        if (left == 0) {
            ::sleep(3600);
            return 0;
        }
        // Prints the child's pid, flushed before the long sleep so the reader gets it while both
        // still run.
        std::printf("%d\n", left);
        std::fflush(stdout);
        ::sleep(3600);
    } else if (mode == "signal") {
        std::fflush(stdout);
        ::kill(::getpid(), std::atoi(argv[2]));
    }
    return 0;
}
