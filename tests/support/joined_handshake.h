#pragma once

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Support {

/// A relay in front of a D-Bus server's Unix socket that hands the server a
/// client's "BEGIN" line and the client's next bytes in one write, so that
/// the server reads the end of the handshake and the first message in one
/// go, every time. Everything else passes through unchanged, both ways.
class JoinedHandshake {
  public:
    JoinedHandshake(std::string listenPath, std::string serverPath)
        : serverPath_(std::move(serverPath)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto const address = addressOf(listenPath);
        ::unlink(listenPath.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            return;
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~JoinedHandshake() {
        if (stop_[1] >= 0) {
            char const byte = 0;
            (void)::write(stop_[1], &byte, 1);
        }
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::lock_guard guard(lock_);
        for (auto& relay : relays_) {
            relay.join();
        }
        for (int const fd : {listener_, stop_[0], stop_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    JoinedHandshake(JoinedHandshake const&) = delete;
    JoinedHandshake& operator=(JoinedHandshake const&) = delete;

    bool ready() const { return acceptor_.joinable(); }
    /// Connections whose "BEGIN" reached the server together with a message.
    int joined() const { return joined_; }

  private:
    static sockaddr_un addressOf(std::string const& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    static bool writeAll(int fd, char const* data, size_t size) {
        while (size > 0) {
            auto const written = ::write(fd, data, size);
            if (written <= 0) {
                return false;
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
                return;
            }
            int const client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::lock_guard guard(lock_);
            relays_.emplace_back([this, client] { relay(client); });
        }
    }

    void relay(int client) {
        int const server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto const address = addressOf(serverPath_);
        if (::connect(server, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        // The handshake goes on as it comes, up to its "BEGIN" line, which
        // waits for the first message: a client that sends its whole
        // handshake in one write still gets the server's answers to it.
        std::string held;
        bool begun = false;
        char buffer[65536];
        for (bool open = true; open;) {
            pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 || (fds[2].revents & POLLIN) != 0) {
                break;
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                auto const got = ::read(server, buffer, sizeof buffer);
                open = got > 0 && writeAll(client, buffer, static_cast<size_t>(got));
            }
            if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                auto const got = ::read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                held.append(buffer, static_cast<size_t>(got));
                auto passed = held.size();
                if (!begun) {
                    auto const begin = held.find("BEGIN\r\n");
                    if (begin != std::string::npos && held.size() > begin + 7) {
                        begun = true;
                        ++joined_;
                    } else if (begin != std::string::npos) {
                        passed = begin;
                    }
                }
                open = writeAll(server, held.data(), passed);
                held.erase(0, passed);
            }
        }
        ::close(server);
        ::close(client);
    }

    std::string serverPath_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> joined_{0};
    std::mutex lock_;
    std::vector<std::thread> relays_;
    std::thread acceptor_;
};

} // namespace Support
