/*
 * Turns this process into the setup program by loading the bundle's module, handing it the command
 * line and exiting with its result.
 */
#include "core/setup_module.h"

#include "core/bundle.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace SetupModule {

void run(int argc, char** argv) {
    std::string const module = Bundle::path() + "/Contents/Frameworks/" + Bundle::setupModuleName();
    // RTLD_NOW resolves the module's functions here, so a missing one ends in the message below
    // and not in mid-run.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "OrlaVisto: the setup part is missing or broken (%s).\n",
                     module.c_str());
        std::exit(70);
    }
    auto const entry = reinterpret_cast<Entry>(::dlsym(handle, entryName));
    if (entry == nullptr) {
        std::fprintf(stderr, "OrlaVisto: the setup part %s has no %s.\n", module.c_str(),
                     entryName);
        std::exit(70);
    }
    std::exit(entry(argc, argv));
}

} // namespace SetupModule
