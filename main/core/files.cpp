#include "core/files.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Files {

std::optional<std::string> read(std::string const& path, size_t limit) {
    // Without O_NONBLOCK a FIFO put at the path would hold the reader until
    // someone writes to it; whatever is not a plain file is none of ours.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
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

// POSIX calls rather than std::filesystem: the latter brings the C++ locale
// machinery into the executable, and every probe process pays to load it.
void removeAll(std::string const& path) {
    auto const removeEntry = [](char const* entry, struct stat const*, int, FTW*) {
        ::remove(entry);
        return 0; // go on past what cannot be removed
    };
    // Depth first, so folders are empty by the time they go; links are
    // removed, never followed.
    ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void removeLeftovers(std::string const& path, std::string_view separator) {
    auto const slash = path.rfind('/');
    std::string const folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string const prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(separator);
    auto const isTemporaryName = [&](std::string_view name) {
        constexpr size_t MkstempLetters = 6;
        if (name.size() != prefix.size() + MkstempLetters || !name.starts_with(prefix)) {
            return false;
        }
        return std::all_of(
            name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
                // mkstemp's letters, in any locale
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
    };
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) {
        return;
    }
    while (dirent const* entry = ::readdir(entries)) {
        if (isTemporaryName(entry->d_name)) {
            ::unlinkat(::dirfd(entries), entry->d_name, 0);
        }
    }
    ::closedir(entries);
}

} // namespace Files
