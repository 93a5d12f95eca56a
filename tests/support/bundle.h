#pragma once

#include "support/sandbox.h"

#include <filesystem>
#include <string>

namespace Support {

/// A private copy of the built bundle, so tests can change it freely.
struct BundleCopy {
    explicit BundleCopy(Sandbox const& sandbox) : app(sandbox / "OrlaVisto.app") {
        std::filesystem::copy(OV_BUILT_BUNDLE, app,
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::copy_symlinks);
    }
    std::string app;
    std::string outer() const { return app + "/Contents/MacOS/OrlaVisto"; }
    std::string helper() const {
        return app + "/Contents/Helpers/OrlaVistoHelper.app/Contents/MacOS/OrlaVistoHelper";
    }
    std::string module() const { return app + "/Contents/Frameworks/libOrlaVistoSetup.so"; }
};

/// A runtime folder under `home` whose Python is Debian's: the library under
/// the runtime's file name and the standard library beside it.
inline std::string makePythonRuntime(std::string const& home) {
    std::string const python = home + "/.orlavisto/runtime/python";
    std::filesystem::create_directories(python + "/lib");
    std::filesystem::create_symlink(OV_SYSTEM_LIBPYTHON, python + "/lib/libpython3.14.so.1.0");
    std::filesystem::create_directory_symlink(OV_SYSTEM_PYTHON_STDLIB, python + "/lib/python3.11");
    return python;
}

} // namespace Support
