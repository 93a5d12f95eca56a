/*
 * Keeps the process's argument vector twice, as the raw pointers and as copied strings; capture()
 * fills both, the other functions return them.
 */
#include "core/arguments.h"

namespace Arguments {
namespace {

int rawCount = 0;
char** rawVector = nullptr;
std::vector<std::string> texts;

} // namespace

void capture(int argc, char** argv) {
    rawCount = argc;
    rawVector = argv;
    texts.assign(argv, argv + argc);
}

std::vector<std::string> const& list() {
    return texts;
}
int count() {
    return rawCount;
}
char** vector() {
    return rawVector;
}

} // namespace Arguments
