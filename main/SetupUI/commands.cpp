#include "SetupUI/commands.h"

#include "SetupUI/drawing.h"
#include "SetupUI/glasses_code.h"
#include "SetupUI/portal_request.h"
#include "SetupUI/progress_news.h"
#include "SetupUI/setup_world.h"
#include "agent/agent.h"
#include "core/clock.h"
#include "core/graphical_session.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/translation.h"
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

/// Whether `text` is a download's "Downloading (N of M MB)…", in whatever
/// language: it starts as that text does before its first number.
bool isDownloadProgress(std::string const& text) {
    static std::string const before = [] {
        auto const sample = Texts::downloadingOf(0, 0);
        return sample.substr(0, sample.find('0'));
    }();
    return !before.empty() && text.starts_with(before);
}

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
        bool const progress = isDownloadProgress(text);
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
        return Texts::stateWaiting();
    case StepStatus::working:
        return Texts::stateWorking();
    case StepStatus::done:
        return Texts::stateDone();
    case StepStatus::needsYou:
        return Texts::stateNeedsYou();
    case StepStatus::failed:
        return Texts::stateFailed();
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
    std::printf("%s\n", Texts::helperInstalled());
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
        std::fprintf(stderr, "%s\n", Texts::installFirst());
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
    auto const yesNo = [](bool value) { return value ? Texts::yes() : Texts::no(); };
    auto const fact = [](Texts::Text name, char const* value) {
        std::printf("%s\n", Translation::format(Texts::labelled(), name(), value).c_str());
    };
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

    fact(Texts::factInstalled, yesNo(ready));
    fact(Texts::factLinked, yesNo(ready && snapshot.relay && snapshot.starts));
    if (!snapshot.serviceAnswers) {
        fact(Texts::factRunning, Texts::unknown());
    } else if (snapshot.pid) {
        fact(Texts::factRunning, Translation::format(Texts::yesPid(), *snapshot.pid).c_str());
    } else {
        fact(Texts::factRunning, Texts::no());
    }
    // Without a fresh report of the running helper nobody knows the
    // permissions or the relay now; only a helper that is not running is
    // surely not connected.
    bool const reported = Permissions::hasFreshReport(snapshot.pid);
    char const* const unknown = Texts::unknown();
    fact(Texts::factScreen, reported ? yesNo(snapshot.permissions.screen) : unknown);
    fact(Texts::factInput, reported ? yesNo(snapshot.permissions.input) : unknown);
    bool const relayKnown =
        snapshot.connected || (snapshot.serviceAnswers && !snapshot.pid) ||
        (reported && Permissions::reportedRelay(snapshot.pid) != Permissions::RelayReport::unknown);
    fact(Texts::factRelayUp, relayKnown ? yesNo(snapshot.connected) : unknown);

    // The window's four rows and summary for the same state.
    std::pair<char const*, RowDrawing const*> const rows[] = {
        {Texts::installTitle(), &drawing.install},
        {Texts::linkTitle(), &drawing.link},
        {Texts::screenTitle(), &drawing.screen},
        {Texts::inputTitle(), &drawing.input},
    };
    for (auto const& [title, row] : rows) {
        std::printf(
            "[%s] %s\n", statusWord(row->status),
            row->detail.empty()
                ? title
                : Translation::format(Texts::labelled(), title, row->detail.c_str()).c_str());
    }
    if (!drawing.summary.empty()) {
        std::printf("%s\n", drawing.summary.c_str());
    } else if (!snapshot.serviceAnswers) {
        // The window says it once installed; a terminal says why it fails.
        std::printf("%s\n", Texts::serviceNotAnswering());
    }
    // What could not be found out is not a state to act on.
    return snapshot.serviceAnswers ? 0 : 1;
}

int allow() {
    using PortalRequest::Outcome;
    auto const said = PortalRequest::askAndWait(PortalRequest::system());
    auto const answer = [](char const* sentence, int exitStatus) {
        std::fprintf(exitStatus == 0 ? stdout : stderr, "%s\n", sentence);
        return exitStatus;
    };
    switch (said) {
    case Outcome::granted:
        return answer(Texts::allowGranted(), 0);
    case Outcome::screenOnly:
        return answer(Texts::allowScreenOnly(), 0);
    case Outcome::noPortal:
        return answer(Texts::allowX11(), 0);
    case Outcome::controlRefused:
        return answer(Texts::allowControlRefused(), 1);
    case Outcome::cancelled:
        return answer(Texts::allowCancelled(), 1);
    case Outcome::denied:
        return answer(Texts::allowDenied(), 1);
    case Outcome::interrupted:
        return answer(Texts::allowInterrupted(), 1);
    case Outcome::unsupported:
        return answer(Texts::portalUnsupported(GraphicalSession::xorgOffered()).c_str(), 1);
    case Outcome::unavailable:
        return answer(Texts::portalUnavailable(), 1);
    case Outcome::failed:
        return answer(Texts::allowFailed(), 1);
    case Outcome::notRunning:
        return answer(Texts::allowNotRunning(), 1);
    case Outcome::stopped:
        return answer(Texts::allowStopped(), 1);
    case Outcome::notReported:
        return answer(Texts::allowNotReported(), 1);
    case Outcome::noPortalNoScreen:
        return answer(Texts::screenNeeded().detail.c_str(), 1);
    }
    return 1;
}

int remove() {
    auto const outcome = Agent::uninstall();
    auto const sentence = removalSentence(outcome);
    // Removed, but not all of it as it should be: said on the error stream.
    if (outcome != Agent::Removal::removed && outcome != Agent::Removal::nothingInstalled) {
        std::fprintf(stderr, "%s\n", sentence.c_str());
        return 1;
    }
    std::printf("%s\n", sentence.c_str());
    return 0;
}

} // namespace Commands
