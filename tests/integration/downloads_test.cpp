// Downloads, fetches and saves against the stand-in service over HTTPS.

#include "core/files.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "support/install_failure.h"
#include "support/standin.h"

#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Support::failureOf;

// Expected when the server answers with an error status; a transfer that breaks off or cannot
// start gets the other message.
std::string const ServerSilent = "The download server did not answer. Try again in a minute.";
// Expected when the transfer itself fails: a body cut short, a refused certificate, a redirect to
// plain HTTP or a server that stays silent.
std::string const Stopped = "The download stopped. Check your internet connection and try again.";

class Downloads : public ::testing::Test {
  protected:
    Downloads() : standin(sandbox), installer([] {}) { standin.useInThisProcess(); }

    // Answers the failure message, or "" when the download succeeded, so one comparison checks
    // both the outcome and the wording.
    std::string download(std::string const& path, std::string const& target) {
        return failureOf(
            [&] { installer.download(standin.url(path), target, progressRecorder()); });
    }

    // The callback holds this fixture's address and appends to the shared list. Two downloads in
    // one test run together there unless the list is cleared between them.
    Installer::Progress progressRecorder() {
        return
            [this](int64_t written, int64_t expected) { progress.emplace_back(written, expected); };
    }

    // Catches partial or temporary files left beside the target. An empty folder also answers
    // true, so tests that need the target check its content or size separately.
    bool onlyTarget(std::string const& name) const {
        for (auto const& entry : std::filesystem::directory_iterator(sandbox / "out")) {
            if (entry.path().filename() != name) {
                return false;
            }
        }
        return true;
    }

    Support::Sandbox sandbox;
    Support::Standin standin;
    Installer installer;
    std::vector<std::pair<int64_t, int64_t>> progress;
};

TEST_F(Downloads, ProgressCountsBytesAgainstTheLengthWhenThereIsOne) {
    std::filesystem::create_directory(sandbox / "out");
    auto const target = sandbox / "out/archive";
    ASSERT_EQ("", download("/test/bytes/3000000", target));
    EXPECT_EQ(3000000u, std::filesystem::file_size(target));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(std::make_pair(int64_t{3000000}, int64_t{3000000}), progress.back());
    // Strictly greater: a report that repeats the previous byte count fails as well as one that
    // goes backwards.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i].first, progress[i - 1].first);
    }

    // Without this the 3000000 entries of the first download would stay in the list and fail the
    // check below that no length was announced.
    progress.clear();
    ASSERT_EQ("", download("/test/nolength/300000", target)); // replaces the earlier file
    EXPECT_EQ(300000u, std::filesystem::file_size(target));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(300000, progress.back().first);
    // With no length declared the total is zero or negative in every report, so code that shows a
    // percentage must not divide by it.
    for (auto const& [written, expected] : progress) {
        EXPECT_LE(expected, 0);
    }
    EXPECT_TRUE(onlyTarget("archive"));
}

TEST_F(Downloads, FailuresLeaveThePreviousTargetWhole) {
    std::filesystem::create_directory(sandbox / "out");
    auto const target = sandbox / "out/archive";
    // Written once, before the loop: each case therefore also shows that the failures before it
    // left the file alone.
    Files::replace(target, "previous");
    std::pair<char const*, std::string> const Cases[] = {
        {"/test/status/404", ServerSilent},
        {"/test/status/500", ServerSilent},
        {"/no/such/file", ServerSilent},
        {"/test/cut/2000000", Stopped},
    };
    for (auto const& [path, message] : Cases) {
        EXPECT_EQ(message, download(path, target)) << path;
        EXPECT_EQ("previous", Files::read(target)) << path;
        EXPECT_TRUE(onlyTarget("archive")) << path;
    }
}

TEST_F(Downloads, RedirectsAreFollowedWithinHttpsOnly) {
    std::filesystem::create_directory(sandbox / "out");
    auto const target = sandbox / "out/archive";
    EXPECT_EQ("", download("/test/redirect?to=/test/bytes/1000", target));
    EXPECT_EQ(1000u, std::filesystem::file_size(target));

    // The same host and a valid path, so only the change of scheme can be the reason for the
    // refusal.
    auto const plain = "http://" + standin.host() + "/test/bytes/10";
    // A target of its own: if the refused redirect created even an empty "other", the folder check
    // that follows would find it.
    EXPECT_EQ(Stopped, download("/test/redirect?to=" + plain, sandbox / "out/other"));
    EXPECT_TRUE(onlyTarget("archive"));
}

TEST_F(Downloads, AServerNotSignedByATrustedCAIsRefused) {
    // The machine's own CAs know nothing of the stand-in's test CA.
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    EXPECT_EQ(Stopped, download("/test/bytes/10", sandbox / "archive"));
    EXPECT_FALSE(std::filesystem::exists(sandbox / "archive"));
    // The same refused certificate reads differently here: fetch names the host it could not
    // reach, while download speaks of a stopped transfer.
    EXPECT_EQ("Could not reach " + standin.host() +
                  ". Check your internet connection and try again.",
              failureOf([&] { installer.fetch(standin.url("/agent/actions.json")); }));
}

TEST_F(Downloads, FetchAnswersTheBodyOfA200Only) {
    // A start value that no answer contains, so an empty body can be told from a fetch that never
    // assigned one.
    std::string body = "unset";
    EXPECT_EQ("", failureOf([&] { body = installer.fetch(standin.url("/test/bytes/0")); }));
    EXPECT_EQ("", body);
    EXPECT_EQ(Files::read(standin.www() + "/agent/actions.json"),
              installer.fetch(standin.url("/agent/actions.json")));

    std::string const unreachable =
        "Could not reach " + standin.host() + ". Check your internet connection and try again.";
    // Unlike download, fetch gives an error status and a broken transfer the same message.
    EXPECT_EQ(unreachable, failureOf([&] { installer.fetch(standin.url("/test/status/500")); }));
    EXPECT_EQ(unreachable, failureOf([&] { installer.fetch(standin.url("/test/status/404")); }));
    EXPECT_EQ(unreachable, failureOf([&] { installer.fetch(standin.url("/test/cut/100000")); }));
    EXPECT_EQ("Bad address: not an address", failureOf([&] { installer.fetch("not an address"); }));

    // No agent file is anywhere near 16 MiB: a larger body is cut off, with or
    // without a declared length, before it fills the memory.
    EXPECT_EQ(unreachable,
              failureOf([&] { installer.fetch(standin.url("/test/bytes/17000000")); }));
    // With no declared length there is nothing to refuse in advance, so the limit has to hold on
    // the bytes as they arrive.
    EXPECT_EQ(unreachable,
              failureOf([&] { installer.fetch(standin.url("/test/nolength/17000000")); }));
    // 16 MiB is 16777216 bytes: 16000000 stays below it and arrives whole, 17000000 goes over.
    EXPECT_EQ(16'000'000u, installer.fetch(standin.url("/test/nolength/16000000")).size());
}

TEST_F(Downloads, AHostThatAcceptsAndNeverAnswersIsGivenUpOnInTime) {
    // The kernel completes the connection from the listen queue; nobody ever
    // reads from it, so the TLS handshake never ends.
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname reads back
    // which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 8));
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string const silent = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Has to be set before the calls below, since it bounds how long each may wait without data.
    // Both waits together must fit into the ten seconds checked at the end.
    installer.idleLimit = 1;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(Stopped, failureOf([&] { installer.download(silent + "/a", sandbox / "a", {}); }));
    EXPECT_EQ("Could not reach " + standin.host() +
                  ". Check your internet connection and try again.",
              failureOf([&] { installer.fetch(silent + "/b"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ::close(listener);
}

// The second write goes over an existing file. The last one aims at a folder that does not exist:
// write does not create it, and the system's own error text ends up in the message.
TEST_F(Downloads, WriteReplacesWholeOrSaysWhy) {
    auto const target = sandbox / "script.py";
    installer.write("first", target);
    installer.write("second", target);
    EXPECT_EQ("second", Files::read(target));
    EXPECT_EQ("Could not save a file: No such file or directory",
              failureOf([&] { installer.write("x", sandbox / "missing/script.py"); }));
}

} // namespace
