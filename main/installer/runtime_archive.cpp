// Proving the runtime archive is the published one, and unpacking it.

#include "core/settings.h"
#include "core/shell.h"
#include "core/texts.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "network/network.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> nonEmptyLines(std::string const& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t const end = std::min(text.find('\n', start), text.size());
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string outputTail(std::string const& output) {
    auto const lines = nonEmptyLines(output);
    std::string tail;
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
        tail += (tail.empty() ? "" : " ") + lines[i];
    }
    return tail;
}

std::string Installer::sha256(std::string const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw InstallFailure(Texts::downloadMissing());
    }
    auto const digest = Network::sha256(fd);
    ::close(fd);
    // A file that cannot be read to its end is no intact download.
    return digest.value_or("");
}

void Installer::verify(std::string const& archive) {
    if (sha256(archive) != Settings::runtimeSHA256()) {
        throw InstallFailure(Texts::downloadDamaged());
    }
}

void Installer::unpack(std::string const& archive, std::string const& staging) {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
    std::filesystem::create_directories(staging); // its error is the platform's, passed on as it is
    auto const tar = Shell::run("/usr/bin/tar", {"-xzf", archive, "-C", staging});
    if (tar.status != 0 || ::access((staging + "/python/bin/python3").c_str(), X_OK) != 0) {
        throw InstallFailure(std::string(Texts::cannotUnpack()) + " " + outputTail(tar.output));
    }
}
