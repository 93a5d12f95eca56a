// Downloads, fetches and saves of the installer.

#include "core/files.h"
#include "core/settings.h"
#include "core/texts.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "network/network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

/// The agent script is tens of kilobytes and the action table less; a body
/// far beyond that is no answer of the service's.
constexpr size_t FetchLimit = 16 * 1024 * 1024;

Network::Request checkedRequest(std::string const& url, long idleLimit) {
    if (!Network::validURL(url)) {
        throw InstallFailure(std::string(Texts::badAddress()) + ": " + url);
    }
    return {url, Installer::userAgent, idleLimit, idleLimit, 0};
}

/// Where a download lands until it is complete.
struct PartFile {
    explicit PartFile(std::string const& target) : path(target + ".part-XXXXXX") {
        int const fd = ::mkostemp(path.data(), O_CLOEXEC);
        file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        if (file == nullptr) {
            error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    ~PartFile() {
        if (file != nullptr) {
            std::fclose(file);
        }
        if (!kept) {
            ::unlink(path.c_str());
        }
    }
    PartFile(PartFile const&) = delete;
    PartFile& operator=(PartFile const&) = delete;

    /// Flushes and renames onto `target`; 0 or the errno that stopped it.
    /// No fsync: a download is checked by its digest and used at once, and one
    /// lost to a power cut is simply fetched again, so syncing hundreds of
    /// megabytes would buy nothing.
    int moveTo(std::string const& target) {
        int result = 0;
        if (std::fflush(file) != 0) {
            result = errno;
        }
        std::fclose(file);
        file = nullptr;
        if (result == 0 && ::rename(path.c_str(), target.c_str()) != 0) {
            result = errno;
        }
        kept = result == 0;
        return result;
    }

    std::string path;
    FILE* file = nullptr;
    int error = 0;
    bool kept = false;
};

} // namespace

void Installer::download(std::string const& url, std::string const& target, Progress progress) {
    auto const request = checkedRequest(url, idleLimit);
    PartFile part(target);
    if (part.file == nullptr) {
        throw InstallFailure(std::string(Texts::cannotSaveDownload()) + ": " +
                             std::strerror(part.error));
    }
    auto const response = Network::download(request, part.file, progress);

    // Only a transfer that ran to its end carries the server's verdict; one
    // cut short says nothing about the server.
    if (!response.completed) {
        throw InstallFailure(Texts::downloadStopped());
    }
    if (response.status != 200) {
        throw InstallFailure(Texts::serverSilent());
    }
    if (int const error = part.moveTo(target); error != 0) {
        throw InstallFailure(std::string(Texts::cannotSaveDownload()) + ": " +
                             std::strerror(error));
    }
}

std::string Installer::fetch(std::string const& url) {
    auto response = Network::get(checkedRequest(url, idleLimit), FetchLimit);
    if (!response.completed || response.status != 200) {
        throw InstallFailure(Texts::unreachable(Settings::serviceHost()));
    }
    return std::move(response.body);
}

void Installer::write(std::string const& bytes, std::string const& path) {
    if (int const error = Files::replace(path, bytes, 0644); error != 0) {
        throw InstallFailure(std::string(Texts::cannotSaveFile()) + ": " + std::strerror(error));
    }
}
