// The setup role's one entry, loaded by the executable with dlopen.

#include "SetupUI/commands.h"
#include "SetupUI/gtk/setup_window.h"
#include "core/setup_module.h"
#include "core/texts.h"
#include "relocation/relocator.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <type_traits>

extern "C" __attribute__((visibility("default"))) int orlavisto_setup_main(int argc, char** argv) {
    std::string_view const command = argc >= 2 ? argv[1] : "";
    if (command == "--install") {
        return Commands::install();
    }
    if (command == "--link" && argc >= 3) {
        return Commands::link(argv[2]);
    }
    if (command == "--status") {
        return Commands::status();
    }
    if (command == "--allow") {
        return Commands::allow();
    }
    if (command == "--remove") {
        return Commands::remove();
    }
    // A mistyped command must not open the window as if nothing was asked.
    // The switches of our own go on: a moved copy is started with
    // --ov-updated, a copy an update could not replace with
    // --ov-not-updated=REASON, and --ov-permissions is the helper's, which
    // the setup role ignores.
    if (command.starts_with('-') && command != "--ov-updated" && command != "--ov-permissions" &&
        !command.starts_with(Relocator::notUpdatedSwitch)) {
        std::fprintf(stderr, "%s\n", Texts::usage());
        return 2;
    }
    // GTK aborts without a display; say what works instead.
    auto const set = [](char const* name) {
        char const* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s\n", Texts::noDisplay());
        return 1;
    }
    return SetupWindow::run(argc, argv);
}

// The executable looks the entry up by this name.
static_assert(std::is_same_v<decltype(&orlavisto_setup_main), SetupModule::Entry>);
