// Copies a bundle into place the way the app moves itself (staging copy
// beside the target, then a rename, or an exchange of names with an older
// copy), as a whole process to time against `cp -a` (bench/relocation.sh).

#include "relocation/relocator.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: relocate_bundle BUNDLE TARGET\n");
        return 2;
    }
    return Relocator::copyInto(argv[1], argv[2]).done ? 0 : 1;
}
