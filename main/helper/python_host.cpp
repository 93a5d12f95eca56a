#include "helper/python_host.h"

#include "core/arguments.h"
#include "core/paths.h"
#include "core/relay_config.h"
#include "helper/desktop_import.h"
#include "helper/job_output.h"
#include "helper/supervisor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string_view>

namespace PythonHost {
namespace {

/// The interpreter's command line: ours, and the relay from the private
/// configuration. The relay stays out of every process's command line, which
/// any local user can read; Python only copies these into sys.argv. A job
/// written by an earlier version still carries the relay itself.
std::vector<char*> interpreterArguments() {
    std::vector<char*> argv(Arguments::vector(), Arguments::vector() + Arguments::count());
    bool const carried = std::any_of(
        argv.begin(), argv.end(), [](char const* a) { return std::string_view(a) == "--relay"; });
    if (!carried) {
        auto const relay = RelayConfig::relay();
        if (!relay) {
            std::fprintf(stderr,
                         "OrlaVisto: this computer is not linked (no relay in %s). Open OrlaVisto "
                         "to link it.\n",
                         Paths::config().c_str());
            std::exit(70);
        }
        // Python keeps pointers into argv for the process's life: so do we.
        argv.push_back(::strdup("--relay"));
        argv.push_back(::strdup(relay->c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

} // namespace

void run() {
    if (Supervisor::wanted()) {
        // Before anything is printed, so that all of it lands in the log.
        JobOutput::useLog(Paths::log());
        Supervisor::run();
    }
    ::setenv("PYTHONHOME", Paths::pythonHome().c_str(), 1);
    ::setenv("PYTHONUNBUFFERED", "1", 1);
    ::unsetenv("PYTHONPATH");

    // RTLD_GLOBAL: extension modules resolve the interpreter's symbols through
    // the global scope and fail to import with RTLD_LOCAL.
    void* library = ::dlopen(Paths::libPython().c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
        std::fprintf(stderr,
                     "OrlaVisto: its Python is missing (%s). Open OrlaVisto from Applications to "
                     "repair it.\n",
                     Paths::libPython().c_str());
        std::exit(70);
    }
    using BytesMain = int (*)(int, char**);
    auto const bytesMain = reinterpret_cast<BytesMain>(::dlsym(library, "Py_BytesMain"));
    if (bytesMain == nullptr) {
        std::fprintf(stderr, "OrlaVisto: Py_BytesMain not found in %s\n",
                     Paths::libPython().c_str());
        std::exit(70);
    }
    DesktopImport::registerWith(library);
    auto argv = interpreterArguments();
    std::exit(bytesMain(static_cast<int>(argv.size() - 1), argv.data()));
}

} // namespace PythonHost
