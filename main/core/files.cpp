#include "core/files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Files {

std::optional<std::string> read(std::string const& path, size_t limit) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        if (static_cast<size_t>(n) > limit - content.size()) {
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

int replace(std::string const& path, std::string_view bytes, mode_t mode) {
    std::string temp = path + ".XXXXXX";
    int const fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    // mkstemp makes 0600; widen only when asked, and before any byte lands.
    if (::fchmod(fd, mode) != 0) {
        return fail(errno);
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    if (::close(fd) != 0) {
        int const error = errno;
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int const error = errno;
        ::unlink(temp.c_str());
        return error;
    }
    return 0;
}

void removeAll(std::string const& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void removeLeftovers(std::string const& path, std::string_view separator) {
    auto const target = std::filesystem::path(path);
    std::string const prefix = target.filename().string() + std::string(separator);
    auto const isTemporaryName = [&](std::string const& name) {
        constexpr size_t MkstempLetters = 6;
        if (name.size() != prefix.size() + MkstempLetters || !name.starts_with(prefix)) {
            return false;
        }
        return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                           [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    std::error_code error;
    std::filesystem::directory_iterator entries(target.parent_path(), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (isTemporaryName(entries->path().filename().string())) {
            std::error_code ignored;
            std::filesystem::remove(entries->path(), ignored);
        }
    }
}

} // namespace Files
