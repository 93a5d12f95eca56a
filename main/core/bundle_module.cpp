#include "core/bundle_module.h"

#include <cstdio>
#include <cstring>
#include <dlfcn.h>

namespace BundleModule {
namespace {

/// What every table starts with.
struct Versioned {
    char const* version;
};

} // namespace

Table open(std::string const& path, char const* symbol, char const* part) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto const* table =
        handle == nullptr ? nullptr : static_cast<Versioned const*>(::dlsym(handle, symbol));
    if (table == nullptr) {
        std::fprintf(stderr, "OrlaVisto: the %s part is missing or broken (%s).\n", part,
                     path.c_str());
        return {nullptr, Opened::missing};
    }
    // A process left running while an update replaced the bundle: the new
    // module may not match the code that loads it.
    if (std::strcmp(table->version, OV_VERSION) != 0) {
        std::fprintf(stderr, "OrlaVisto: %s is not from this version of OrlaVisto.\n",
                     path.c_str());
        return {nullptr, Opened::otherVersion};
    }
    return {table, Opened::loaded};
}

} // namespace BundleModule
