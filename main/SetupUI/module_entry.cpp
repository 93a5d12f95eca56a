// The setup role's one entry, loaded by the executable with dlopen.

#include "core/setup_module.h"

#include <cstdio>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int orlavisto_setup_main(int, char**) {
    std::fputs("OrlaVisto: the setup window is not built yet.\n", stderr);
    return 1;
}

// The executable looks the entry up by this name.
static_assert(std::is_same_v<decltype(&orlavisto_setup_main), SetupModule::Entry>);
