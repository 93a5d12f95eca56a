// Downloads a URL to a file with the installer's download, like `curl -o`.

#include "installer/install_failure.h"
#include "installer/installer.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: download_file URL FILE\n");
        return 2;
    }
    Installer installer([] {});
    try {
        installer.download(argv[1], argv[2], [](int64_t, int64_t) {});
    } catch (InstallFailure const& failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return 1;
    }
}
