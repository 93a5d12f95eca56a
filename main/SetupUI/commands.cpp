#include "SetupUI/commands.h"

#include "SetupUI/drawing.h"
#include "SetupUI/glasses_code.h"
#include "SetupUI/progress_news.h"
#include "SetupUI/setup_world.h"
#include "agent/agent.h"
#include "core/clock.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/texts.h"
#include "helper/permissions.h"
#include "installer/install_failure.h"
#include "installer/installer.h"
#include "network/network.h"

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
        if (!news_(text)) {
            return;
        }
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
    ProgressNews news_;
};

char const* statusWord(StepStatus status) {
    switch (status) {
    case StepStatus::waiting:
        return "waiting";
    case StepStatus::working:
        return "working";
    case StepStatus::done:
        return "done";
    case StepStatus::needsYou:
        return "needs you";
    case StepStatus::failed:
        return "failed";
    }
    return "";
}

} // namespace

int install() {
    ReportPrinter printer;
    auto const failure = SetupWorld::install([&](std::string const& text) { printer(text); });
    printer.endLine();
    if (failure) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    std::printf("%s\n", Texts::helperInstalled);
    return 0;
}

int link(std::string const& typedCode) {
    auto const code = GlassesCode::normalised(typedCode);
    if (!code) {
        std::fprintf(stderr, "%s\n", Texts::malformedCode().c_str());
        return 1;
    }
    if (auto const damaged = Network::damaged()) {
        std::fprintf(stderr, "%s\n", damaged->c_str());
        return 1;
    }
    // A job without a complete runtime could only fail to start; the window
    // installs before it asks for a code, a terminal says so instead.
    if (!Installer::isReady()) {
        std::fprintf(stderr, "%s\n", Texts::installFirst);
        return 1;
    }
    // Shared: the lookup's thread may still be leaving set_value when we go on.
    auto const outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    // Installing the job happens where the answer arrives, as in the window.
    Agent::lookUp(*code, [outcome](Agent::Lookup lookup) {
        outcome->set_value(finishLink(lookup, Settings::serviceHost(), Agent::install));
    });
    if (auto const failure = outcome->get_future().get()) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    std::printf("%s\n", Texts::linked().c_str());
    return 0;
}

int status() {
    auto const yesNo = [](bool value) { return value ? "yes" : "no"; };
    auto const snapshot = SetupWorld::gather();
    bool const ready = Installer::isReady();
    // This process made no start request of its own; the job file's age
    // stands for the last one (a link writes it), so a helper that is just
    // starting reads as starting here as it does in the window.
    double const now = Clock::monotonic();
    SetupState state;
    if (auto const age = Agent::jobAge()) {
        state.lastStart = now - *age;
    }
    auto const drawing = drawingFor(state, snapshot, ready, now);

    std::printf("installed: %s\n", yesNo(ready));
    std::printf("linked: %s\n", yesNo(ready && snapshot.relay && snapshot.starts));
    if (snapshot.pid) {
        std::printf("running: yes, pid %d\n", *snapshot.pid);
    } else {
        std::printf("running: no\n");
    }
    std::printf("screen: %s\n", yesNo(snapshot.permissions.screen));
    std::printf("input: %s\n", yesNo(snapshot.permissions.input));
    std::printf("relay up: %s\n", yesNo(snapshot.connected));

    // The window's four rows and summary for the same state.
    std::pair<char const*, RowDrawing const*> const rows[] = {
        {Texts::installTitle, &drawing.install},
        {Texts::linkTitle, &drawing.link},
        {Texts::screenTitle, &drawing.screen},
        {Texts::inputTitle, &drawing.input},
    };
    for (auto const& [title, row] : rows) {
        std::printf("[%s] %s", statusWord(row->status), title);
        if (!row->detail.empty()) {
            std::printf(": %s", row->detail.c_str());
        }
        std::printf("\n");
    }
    if (!drawing.summary.empty()) {
        std::printf("%s\n", drawing.summary.c_str());
    }
    return 0;
}

int remove() {
    if (!Agent::uninstall()) {
        std::fprintf(stderr, "%s\n", Texts::removalRefused);
        return 1;
    }
    std::printf("%s\n", Texts::removed().c_str());
    return 0;
}

} // namespace Commands
