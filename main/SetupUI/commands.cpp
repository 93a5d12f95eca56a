#include "SetupUI/commands.h"

#include "SetupUI/glasses_code.h"
#include "SetupUI/texts.h"
#include "agent/agent.h"
#include "core/paths.h"
#include "helper/permissions.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "installer/settings.h"

#include <cstdio>
#include <future>
#include <memory>
#include <unistd.h>

namespace Commands {
namespace {

/// Progress of a download rewrites one line on a terminal; elsewhere every
/// report is a line of its own.
class ReportPrinter {
  public:
    ReportPrinter() : terminal_(::isatty(STDOUT_FILENO) != 0) {}
    ~ReportPrinter() { endLine(); }

    void operator()(std::string const& text) {
        // Downloads report every block; a line says something only when it changes.
        if (text == last_) {
            return;
        }
        last_ = text;
        bool const progress = text.starts_with("Downloading (");
        if (terminal_ && progress) {
            std::printf("\r%s\033[K", text.c_str());
            open_ = true;
        } else {
            endLine();
            std::printf("%s\n", text.c_str());
        }
        std::fflush(stdout);
    }

    void endLine() {
        if (open_) {
            std::printf("\n");
            open_ = false;
        }
    }

  private:
    bool terminal_;
    bool open_ = false;
    std::string last_;
};

} // namespace

int install() {
    ReportPrinter printer;
    try {
        Installer installer(Agent::stop);
        installer.run([&](std::string const& text) { printer(text); });
    } catch (InstallFailure const& failure) {
        printer.endLine();
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return 1;
    } catch (std::exception const& error) {
        printer.endLine();
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    printer.endLine();
    std::printf("The helper is installed.\n");
    return 0;
}

int link(std::string const& typedCode) {
    auto const code = GlassesCode::normalised(typedCode);
    if (!code) {
        std::fprintf(stderr, "%s\n", Texts::malformedCode().c_str());
        return 1;
    }
    // Shared: the lookup's thread may still be leaving set_value when we go on.
    auto const outcome = std::make_shared<std::promise<std::string>>();
    // Installing the job happens where the answer arrives, as in the window.
    Agent::lookUp(*code, [outcome](Agent::Lookup lookup) {
        switch (lookup.result) {
        case Agent::Lookup::unknownCode:
            outcome->set_value(Texts::unknownCode(Settings::serviceHost()));
            break;
        case Agent::Lookup::offline:
            outcome->set_value(Texts::unreachable(Settings::serviceHost()));
            break;
        case Agent::Lookup::relay:
            outcome->set_value(Agent::install(lookup.text) ? std::string()
                                                           : Texts::linkedButNotStarted());
            break;
        }
    });
    auto const message = outcome->get_future().get();
    if (!message.empty()) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    std::printf("This %s is linked to your account.\n", Texts::machine());
    return 0;
}

int status() {
    auto const yesNo = [](bool value) { return value ? "yes" : "no"; };
    auto const relay = Agent::savedRelay();
    auto const pid = Agent::pid();
    auto const permissions = Permissions::reported(pid);
    bool const connected = pid && Agent::relayUp();
    std::printf("installed: %s\n", yesNo(Installer::isReady()));
    std::printf("linked: %s\n", yesNo(relay.has_value()));
    if (pid) {
        std::printf("running: yes, pid %d\n", *pid);
    } else {
        std::printf("running: no\n");
    }
    std::printf("screen: %s\n", yesNo(permissions.screen));
    std::printf("input: %s\n", yesNo(permissions.input));
    std::printf("relay up: %s\n", yesNo(connected));

    // The window's summary sentence for the same state.
    char const* summary = "";
    if (relay && !pid) {
        summary = "OrlaVisto is stopped. Choose Start OrlaVisto to run it again.";
    } else if (relay && !permissions.screen) {
        summary = "One more step: allow Screen Recording.";
    } else if (relay && connected) {
        static std::string const ready =
            std::string("Ready. On your glasses, open OrlaVisto and choose Connect. "
                        "The helper starts by itself whenever this ") +
            Texts::machine() + " is on.";
        summary = ready.c_str();
    } else if (relay) {
        summary = "OrlaVisto is running and connecting to your account…";
    }
    if (*summary != '\0') {
        std::printf("%s\n", summary);
    }
    return 0;
}

int remove() {
    Agent::uninstall();
    std::printf("%s\n", Texts::removed().c_str());
    return 0;
}

} // namespace Commands
