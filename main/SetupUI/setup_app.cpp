#include "SetupUI/setup_app.h"

#include "SetupUI/glasses_code.h"
#include "SetupUI/progress_news.h"
#include "core/texts.h"

namespace {

/// At most one automatic re-install of a job that runs another copy.
constexpr double ReinstallPause = 30;

} // namespace

SetupApp::SetupApp(World world, View& view)
    : world_(std::make_shared<World const>(std::move(world))), view_(view) {}

SetupApp::~SetupApp() {
    *alive_ = false;
}

void SetupApp::Return::operator()(Work work) const {
    // The flag is read and cleared only on the main loop, where the
    // controller also dies, so a live flag means a live controller.
    world->toMain([alive = alive, work = std::move(work)] {
        if (auto const live = alive.lock(); live && *live) {
            work();
        }
    });
}

void SetupApp::begin(bool updated) {
    view_.draw(render(world_->glance()));
    preparing_ = true;
    world_->background([this, updated, back = returnPath()] {
        auto const& world = *back.world;
        // The switch alone would miss an update whose mover was killed
        // before it started this copy, or whose old window stayed open.
        if (!world.renewAgent() && (updated || world.agentReplaced()) && world.agentPid()) {
            world.restartAgent();
        }
        back([this] {
            preparing_ = false;
            poll();
        });
    });
    if (!world_->isReady()) {
        startInstall();
    }
}

void SetupApp::poll() {
    if (polling_ || removing_) {
        return;
    }
    polling_ = true;
    world_->background([this, back = returnPath()] {
        auto const snapshot = back.world->gather();
        bool const inPlace = back.world->inPlace();
        bool const gone = !inPlace && back.world->gone();
        back([this, snapshot, inPlace, gone] {
            polling_ = false;
            // A copy never comes back: once gone, this window only says so.
            state_.replaced = state_.replaced || !inPlace;
            // What stands at its place may change (a deleted copy downloaded
            // again, a move half done): the sentence follows the last look.
            if (!inPlace) {
                state_.gone = gone;
            }
            if (removing_) {
                return;
            }
            portal_ = snapshot.permissions.portal.has_value();
            // A manager that does not answer may well be running the job.
            if (snapshot.serviceAnswers) {
                keepRunning(snapshot.relay, snapshot.starts, snapshot.pid);
            }
            view_.draw(render(snapshot));
            if (pollAgain_) {
                pollAgain_ = false;
                poll();
            }
        });
    });
}

void SetupApp::changed() {
    // What the gather in flight read may be older than the change.
    if (polling_) {
        pollAgain_ = true;
        return;
    }
    poll();
}

void SetupApp::keepRunning(std::optional<std::string> const& relay, bool starts,
                           std::optional<int32_t> pid) {
    if (!world_->isReady() || state_.installing || !relay || state_.linking || preparing_ ||
        removing_ || state_.replaced) {
        return;
    }
    if (starts) {
        // One automatic start per run, and only of a helper that was not
        // running when first seen; later stops are the user's to undo.
        bool const startNow = !pid && !startedOnOpen_;
        startedOnOpen_ = true;
        if (startNow) {
            start();
        }
        return;
    }
    double const now = world_->now();
    if (now - state_.lastStart > ReinstallPause) {
        state_.lastStart = now;
        world_->background([world = world_, relay = *relay] { world->installAgent(relay); });
    }
}

void SetupApp::start() {
    if (removing_ || state_.replaced) {
        return;
    }
    state_.lastStart = world_->now();
    world_->background([world = world_] { world->startAgent(); });
    poll();
}

Drawing SetupApp::render(Snapshot const& snapshot) const {
    return drawingFor(state_, snapshot, world_->isReady(), world_->now());
}

void SetupApp::startInstall() {
    if (state_.installing || removing_ || state_.replaced) {
        return;
    }
    state_.installing = true;
    state_.installError.reset();
    state_.installProgress = Texts::starting();
    poll();
    world_->background([this, back = returnPath()] {
        ProgressNews news;
        auto const failure = back.world->install([&](std::string const& text) {
            if (!news(text)) {
                return;
            }
            back([this, text] {
                state_.installProgress = text;
                view_.showProgress(text);
            });
        });
        back([this, failure] {
            state_.installing = false;
            state_.installError = failure;
            removeWhenIdle();
            poll();
        });
    });
}

void SetupApp::link(std::string const& typed) {
    if (state_.linking || removing_ || state_.replaced) {
        return;
    }
    auto const code = GlassesCode::normalised(typed);
    if (!code) {
        state_.linkError = Texts::malformedCode();
        poll();
        return;
    }
    if (auto const damaged = world_->damaged()) {
        state_.linkError = damaged;
        poll();
        return;
    }
    state_.linking = true;
    state_.linkError.reset();
    poll();
    world_->lookUp(*code, [this, back = returnPath()](Agent::Lookup lookup) {
        // On the lookup's own thread, where the job is installed too.
        auto const message = finishLink(lookup, back.world->serviceHost, back.world->installAgent);
        back([this, message] {
            state_.linking = false;
            removeWhenIdle();
            state_.linkError = message;
            if (!message) {
                state_.editingCode = false;
                view_.clearCode();
                state_.lastStart = world_->now();
            }
            poll();
        });
    });
}

void SetupApp::changeCode() {
    if (state_.replaced) {
        return;
    }
    state_.editingCode = true;
    poll();
}

void SetupApp::openAccountPage() {
    world_->openURL("https://" + world_->serviceHost + "/studio/account");
}

void SetupApp::openScreenSettings() {
    world_->openScreenSettings();
}

void SetupApp::openInputSettings() {
    world_->openInputSettings();
}

void SetupApp::screenAction() {
    portal_ ? allow() : openScreenSettings();
}

void SetupApp::inputAction() {
    portal_ ? allow() : openInputSettings();
}

void SetupApp::allow() {
    if (removing_) {
        return;
    }
    world_->background([this, back = returnPath()] {
        bool const told = back.world->askPortal();
        // The supervisor rewrites its status as the question opens, which
        // the window watches; a gather now shows at least what it had.
        back([this, told] {
            if (told) {
                changed();
            }
        });
    });
}

void SetupApp::remove() {
    // A question answered after the copy was replaced removes nothing.
    if (removing_ || state_.replaced) {
        return;
    }
    removing_ = true;
    view_.removing();
    removeWhenIdle();
}

void SetupApp::removeWhenIdle() {
    // An install or a link in flight finishes first, so that nothing it
    // writes lands after the removal; their completions come back here.
    if (!removing_ || removalStarted_ || state_.installing || state_.linking) {
        return;
    }
    removalStarted_ = true;
    world_->background([this, back = returnPath()] {
        auto const outcome = back.world->uninstall();
        back([this, outcome] {
            auto const sentence = removalSentence(outcome);
            if (removalDone(outcome)) {
                removed_ = true;
                view_.removed(sentence);
                return;
            }
            // Nothing was taken away: the window goes on as it was.
            removing_ = false;
            removalStarted_ = false;
            view_.notRemoved(sentence);
            poll();
        });
    });
}

bool removalDone(Agent::Removal outcome) {
    using enum Agent::Removal;
    return outcome == removed || outcome == nothingInstalled || outcome == stillListed;
}

std::string removalSentence(Agent::Removal outcome) {
    switch (outcome) {
    case Agent::Removal::removed:
        return Texts::removed();
    case Agent::Removal::nothingInstalled:
        return Texts::notInstalled();
    case Agent::Removal::refused:
        return Texts::removalRefused();
    case Agent::Removal::stillEnabled:
        return Texts::removalStillEnabled();
    case Agent::Removal::stillListed:
        return Texts::removedStillListed();
    }
    return Texts::removalRefused();
}

std::optional<std::string>
finishLink(Agent::Lookup const& lookup, std::string const& serviceHost,
           std::function<bool(std::string const& relay)> const& installAgent) {
    switch (lookup.result) {
    case Agent::Lookup::unknownCode:
        return Texts::unknownCode(serviceHost);
    case Agent::Lookup::offline:
        return Texts::unreachable(serviceHost);
    case Agent::Lookup::relay:
        if (!installAgent(lookup.text)) {
            return Texts::linkedButNotStarted();
        }
        break;
    }
    return std::nullopt;
}
