// One executable, two roles, told apart by the bundle it was started from.

#include "core/arguments.h"
#include "core/bundle.h"
#include "core/paths.h"
#include "core/role.h"
#include "core/setup_module.h"
#include "core/translation.h"
#include "helper/permissions.h"
#include "helper/python_host.h"

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    Arguments::capture(argc, argv);

    if (!Role::isHelper()) {
        Translation::useUserLanguage();
        SetupModule::run(argc, argv);
    }
    if (argc >= 2) {
        if (std::string_view(argv[1]) == "--ov-permissions") {
            Permissions::printAndExit();
        }
        PythonHost::run();
    }
    // Opened by hand: the helper has no window of its own, so bring up the
    // outer application instead.
    Bundle::open(Paths::appBundle(), {});
    return EXIT_SUCCESS;
}
