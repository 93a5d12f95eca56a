// Downloads, fetches and saves of the installer.

#include "core/files.h"
#include "core/texts.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "installer/settings.h"
#include "installer/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string const ServerSilent = "The download server did not answer. Try again in a minute.";
std::string const Stopped = "The download stopped. Check your internet connection and try again.";

/// The agent script is tens of kilobytes and the action table less; a body
/// far beyond that is no answer of the service's.
constexpr size_t FetchLimit = 16 * 1024 * 1024;

Transfer::Handle checkedRequest(std::string const& url, long idleLimit) {
    if (!Transfer::validURL(url)) {
        throw InstallFailure("Bad address: " + url);
    }
    auto handle = Transfer::request(url, idleLimit);
    // Give up only when nothing arrives for a while; the total time is free.
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, idleLimit);
    return handle;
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

struct DownloadState {
    FILE* file;
    CURL* handle;
    Installer::Progress const* progress;
    int64_t written = 0;
};

size_t writeToFile(char* data, size_t size, size_t count, void* context) {
    auto& state = *static_cast<DownloadState*>(context);
    size_t const bytes = size * count;
    if (std::fwrite(data, 1, bytes, state.file) != bytes) {
        return 0; // libcurl ends the transfer with a write error
    }
    state.written += static_cast<int64_t>(bytes);
    if (*state.progress) {
        curl_off_t expected = -1;
        curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        (*state.progress)(state.written, expected);
    }
    return bytes;
}

} // namespace

void Installer::download(std::string const& url, std::string const& target, Progress progress) {
    auto handle = checkedRequest(url, idleLimit);
    PartFile part(target);
    if (part.file == nullptr) {
        throw InstallFailure("Could not save the download: " +
                             std::string(std::strerror(part.error)));
    }
    DownloadState state{part.file, handle.get(), &progress};
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &state);
    CURLcode const result = curl_easy_perform(handle.get());
    long const status = Transfer::status(handle.get());

    // Only a transfer that ran to its end carries the server's verdict; one
    // cut short says nothing about the server.
    if (result != CURLE_OK) {
        throw InstallFailure(Stopped);
    }
    if (status != 200) {
        throw InstallFailure(ServerSilent);
    }
    if (int const error = part.moveTo(target); error != 0) {
        throw InstallFailure("Could not save the download: " + std::string(std::strerror(error)));
    }
}

std::string Installer::fetch(std::string const& url) {
    auto handle = checkedRequest(url, idleLimit);
    Transfer::Body body(FetchLimit);
    Transfer::collectBody(handle.get(), body);
    CURLcode const result = curl_easy_perform(handle.get());
    if (result != CURLE_OK || Transfer::status(handle.get()) != 200) {
        throw InstallFailure(Texts::unreachable(Settings::serviceHost()));
    }
    return std::move(body.text);
}

void Installer::write(std::string const& bytes, std::string const& path) {
    if (int const error = Files::replace(path, bytes, 0644); error != 0) {
        throw InstallFailure("Could not save a file: " + std::string(std::strerror(error)));
    }
}
