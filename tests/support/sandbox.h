/*
 * Gives a test a scratch folder of its own and a way to wait for a condition by asking again every
 * 10 ms.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace Support {

/// A temporary folder that removes itself.
class Sandbox {
  public:
    Sandbox() {
        // mkdtemp writes unique characters over the six X's, so it needs a buffer it may change.
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Sandbox() {
        // Errors are dropped, since an exception must not leave the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    std::string const& path() const { return path_; }
    std::string operator/(std::string const& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

/// Polls `done` until it holds or `timeout` passes; answers whether it held.
inline bool waitFor(std::function<bool()> const& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    // Asked before the clock is read, so `done` runs at least once, even with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace Support
