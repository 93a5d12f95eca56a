#include "helper/python_host.h"

#include "core/arguments.h"
#include "core/paths.h"
#include "helper/supervisor.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace PythonHost {

void run() {
    if (Supervisor::wanted()) {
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
    std::exit(bytesMain(Arguments::count(), Arguments::vector()));
}

} // namespace PythonHost
