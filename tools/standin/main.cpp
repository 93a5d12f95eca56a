// The stand-in service: the service's code lookup and agent files, the
// runtime download host and a package index, all on 127.0.0.1 over HTTPS
// with a test CA, and misbehaviour on request under /test/.
//
// Usage: standin --state DIR [--cache DIR] [--port N]
// Prints "https://127.0.0.1:PORT ca=FILE sha256=DIGEST" once it serves.

#include "standin.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <httplib.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Set by the signal thread and polled every 100 ms by the handlers that hold a request open.
// Without it, shutting down would have to wait for such a handler to run out its two minutes,
// because the server joins its worker threads before it returns.
std::atomic<bool> stopping{false};

/// Codes the lookup knows, and what it answers for them.
struct Answer {
    int status;
    std::string body;
};
// Beside two usable answers, these bodies try a client's parsing: an empty, numeric or absent
// relay, an array, no body at all, and relays of 5000 and 200000 characters. In the raw strings
// "\r\n" stays a JSON escape, so the line break appears only once the client has decoded it.
// GONE-0000 and FAIL-0000 carry a relay under an error status, which catches a client that reads
// the body without looking at the status.
std::map<std::string, Answer> const Codes = {
    {"DEMO-2026", {200, R"({"relay":"wss://127.0.0.1/relay/demo"})"}},
    {"SPCE-0001", {200, R"({"relay":"relay with \"quotes\", spaces, % and $"})"}},
    {"EMPT-0000", {200, R"({"relay":""})"}},
    {"NUMB-0000", {200, R"({"relay":42})"}},
    {"NONE-0000", {200, R"({"other":"x"})"}},
    {"LIST-0000", {200, R"(["relay"])"}},
    {"BLNK-0000", {200, ""}},
    {"CTRL-0000", {200, R"({"relay":"wss://relay\r\nExecStartPre=/bin/evil"})"}},
    {"LONG-0000", {200, R"({"relay":")" + std::string(5000, 'r') + R"("})"}},
    {"HUGE-0000", {200, R"({"relay":")" + std::string(200'000, 'r') + R"("})"}},
    {"GONE-0000", {404, R"({"relay":"wss://ignored"})"}},
    {"NOPE-0000", {404, ""}},
    {"FAIL-0000", {500, R"({"relay":"wss://ignored"})"}},
};

// The routes that use this match \d+, so no sign or letter reaches the conversion.
size_t count(std::string const& text) {
    return static_cast<size_t>(std::stoull(text));
}

/// Sends `size` bytes of 'x' with a length, dropping the connection after
/// `stopAfter` of them to stand for a cut line.
void sendBytes(httplib::Response& res, size_t size, size_t stopAfter) {
    res.set_content_provider(
        size, "application/octet-stream",
        [stopAfter](size_t offset, size_t length, httplib::DataSink& sink) {
            static std::string const Chunk(65536, 'x');
            // Returning false makes the server give up the connection although the header promised
            // `size` bytes. With `stopAfter` equal to `size` this is not reached, since the server
            // stops asking once everything is sent.
            if (offset >= stopAfter) {
                return false;
            }
            // The smallest of the three keeps each piece within the buffer, the rest of the body
            // and the cut. For /test/cut/100000 the cut is at 50000: the first call sends 50000
            // bytes and the second, at offset 50000, drops the line. /test/bytes/100000 sends
            // 65536 and then 34464.
            sink.write(Chunk.data(), std::min({Chunk.size(), length, stopAfter - offset}));
            return true;
        });
}

void addTestRoutes(httplib::SSLServer& server) {
    server.Get(R"(/test/status/(\d+))", [](httplib::Request const& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    server.Get(R"(/test/bytes/(\d+))", [](httplib::Request const& req, httplib::Response& res) {
        size_t const size = count(req.matches[1]);
        sendBytes(res, size, size);
    });
    server.Get(R"(/test/nolength/(\d+))", [](httplib::Request const& req, httplib::Response& res) {
        size_t const size = count(req.matches[1]);
        // Chunked transfer has no Content-Length, so the client learns the size only from the end
        // mark that done() sends. For 70000 bytes the calls send 65536 and 4464, and the second
        // one ends the body.
        res.set_chunked_content_provider("application/octet-stream",
                                         [size](size_t offset, httplib::DataSink& sink) {
                                             static std::string const Chunk(65536, 'x');
                                             size_t const n = std::min(Chunk.size(), size - offset);
                                             sink.write(Chunk.data(), n);
                                             if (offset + n == size) {
                                                 sink.done();
                                             }
                                             return true;
                                         });
    });
    server.Get(R"(/test/cut/(\d+))", [](httplib::Request const& req, httplib::Response& res) {
        size_t const size = count(req.matches[1]);
        sendBytes(res, size, size / 2);
    });
    server.Get("/test/stall", [](httplib::Request const&, httplib::Response& res) {
        // Answers nothing for two minutes at most, or until the stand-in stops.
        for (int i = 0; i < 1200 && !stopping; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        res.status = 504;
    });
    // The target is taken from the query as it is, so a test can send a client to another route,
    // host or scheme.
    server.Get("/test/redirect", [](httplib::Request const& req, httplib::Response& res) {
        res.set_redirect(req.get_param_value("to"));
    });
}

void addLookup(httplib::SSLServer& server) {
    server.Get("/api/relaycode", [](httplib::Request const& req, httplib::Response& res) {
        auto const code = req.get_param_value("code");
        if (code == "SLOW-0000") {
            for (int i = 0; i < 1200 && !stopping; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        auto const answer = Codes.find(code);
        if (answer == Codes.end()) {
            res.status = 404;
            res.set_content(R"({"error":"unknown code"})", "application/json");
            return;
        }
        res.status = answer->second.status;
        res.set_content(answer->second.body, "application/json");
    });
}

/// Files under `www`, streamed so that large archives never sit in memory.
void addFiles(httplib::SSLServer& server, std::string const& www) {
    // httplib tries handlers in the order they were added, and this pattern matches every path, so
    // addFiles() has to come after the other routes or it would answer for them.
    server.Get(".*", [www](httplib::Request const& req, httplib::Response& res) {
        std::string path = req.path;
        // Refuses two dots anywhere in the path, even inside a name such as "a..b".
        if (path.find("..") != std::string::npos) {
            res.status = 400;
            return;
        }
        // Lets a package index work by folder: "/simple/mss/" is answered with
        // "/simple/mss/index.html".
        if (path.ends_with("/")) {
            path += "index.html";
        }
        int const fd = ::open((www + path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        // The check is made on the open descriptor, so the size belongs to the very file that is
        // sent even if a test swaps the path meanwhile. A folder asked for without its final slash
        // can be opened but is no regular file, and gets the 404.
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0) {
                ::close(fd);
            }
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        // The body is sent after this handler has returned, so the descriptor must stay open until
        // then. The last function given to set_content_provider() closes it, whether or not the
        // transfer succeeded.
        auto const file = std::make_shared<int>(fd);
        res.set_content_provider(
            static_cast<size_t>(info.st_size),
            path.ends_with(".html") ? "text/html" : "application/octet-stream",
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                char buffer[1 << 16];
                // Reads at the offset the server asks for, so the descriptor's own position plays
                // no part. A short read is fine: the server asks again from where it ended.
                ssize_t const n = ::pread(*file, buffer, std::min(length, sizeof buffer),
                                          static_cast<off_t>(offset));
                // Nothing left to read before the announced size means the file has shrunk or
                // failed; the promised length cannot be met, so the transfer is broken off.
                if (n <= 0) {
                    return false;
                }
                sink.write(buffer, static_cast<size_t>(n));
                return true;
            },
            [file](bool) { ::close(*file); });
    });
}

} // namespace

int main(int argc, char** argv) {
    std::string state, cache;
    int port = 0;
    // Options are read in pairs. A last option without a value is ignored, and so is an unknown
    // option together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const option = argv[i];
        if (option == "--state") {
            state = argv[i + 1];
        } else if (option == "--cache") {
            cache = argv[i + 1];
        } else if (option == "--port") {
            port = std::atoi(argv[i + 1]);
        }
    }
    if (state.empty()) {
        std::fprintf(stderr, "usage: standin --state DIR [--cache DIR] [--port N]\n");
        return 2;
    }
    // Absolute paths are needed because prepare() makes symbolic links to the cache, and a
    // relative target would be resolved from the folder of the link.
    state = std::filesystem::absolute(state);
    cache = cache.empty() ? state + "/cache" : std::filesystem::absolute(cache).string();

    Standin::Prepared prepared;
    if (auto const error = Standin::prepare(state, cache, prepared); !error.empty()) {
        std::fprintf(stderr, "standin: %s\n", error.c_str());
        return 1;
    }

    // Stop on SIGTERM or SIGINT from a thread of our own, where stop() is safe.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Threads inherit the signal mask, so this has to come before the first one is started.
    // Otherwise a signal could reach a thread that does not block it and end the process at once,
    // past the sigwait() below.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::SSLServer server(prepared.certificate.c_str(), prepared.key.c_str());
    if (!server.is_valid()) {
        std::fprintf(stderr, "standin: the certificate in %s/tls cannot be used\n", state.c_str());
        return 1;
    }
    addTestRoutes(server);
    addLookup(server);
    addFiles(server, prepared.www);

    // Both ways of binding report failure through the same check: bind_to_any_port() returns a
    // negative number, and a failed fixed port is turned into -1.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "standin: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        stopping = true;
        server.stop();
    });
    // The port is already bound and listening here, so a client that reads this line can connect
    // at once; its connection waits in the queue until the server starts accepting.
    std::printf("https://127.0.0.1:%d ca=%s sha256=%s\n", port, prepared.caFile.c_str(),
                prepared.runtimeSHA256.c_str());
    // Into a pipe stdout is buffered in blocks, and a waiting test would not see the line without
    // this.
    std::fflush(stdout);
    // Blocks until the signal thread calls stop().
    server.listen_after_bind();
    waiter.join();
    return 0;
}
