// Prints the installer's SHA-256 of a file, like `openssl dgst -sha256`.

#include "installer/installer.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sha256_file FILE\n");
        return 2;
    }
    Installer installer([] {});
    std::printf("%s\n", installer.sha256(argv[1]).c_str());
}
