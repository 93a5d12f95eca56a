#pragma once

#include "SetupUI/drawing.h"
#include "agent/agent.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

/// The setup controller: the four steps' flags, the status gather, the
/// keep-alive rule and the user's actions, with no toolkit in sight. The
/// window gives it a View to draw on and a World that says how work leaves
/// and re-enters the main loop; tests give it synchronous ones and a clock.
/// Every method runs on the main loop.
class SetupApp {
  public:
    using Work = std::function<void()>;

    /// What the controller needs of the outside.
    struct World {
        std::function<double()> now; ///< seconds, monotonic
        std::function<bool()> isReady;
        std::function<Snapshot()> gather;
        /// The saved relay and whether the job runs this copy: what a first
        /// drawing can show before the first gather.
        std::function<Snapshot()> glance;
        std::function<void()> startAgent;
        std::function<bool(std::string const& relay)> installAgent;
        /// Rewrites a job an earlier version wrote; answers whether it did
        /// (which restarts it).
        std::function<bool()> renewAgent;
        std::function<bool()> restartAgent;
        /// Whether the running job is a helper this copy's update replaced.
        std::function<bool()> agentReplaced;
        std::function<std::optional<int32_t>()> agentPid;
        std::function<Agent::Removal()> uninstall;
        std::function<void(std::string const& url)> openURL;
        std::function<void()> openScreenSettings;
        std::function<void()> openInputSettings;
        /// Has the running supervisor put the desktop's sharing question;
        /// answers whether it was told.
        std::function<bool()> askPortal;
        std::function<void(std::string const& code, std::function<void(Agent::Lookup)>)> lookUp;
        /// Why this copy can make no transfers; absent when it can.
        std::function<std::optional<std::string>()> damaged;
        /// Whether this copy still stands where it was started from.
        std::function<bool()> inPlace;
        /// Whether nothing stands there any more: deleted or moved away
        /// rather than replaced.
        std::function<bool()> gone;
        /// Runs an install; answers the failure's message, absent on success.
        std::function<std::optional<std::string>(std::function<void(std::string const&)> report)>
            install;
        std::function<void(Work)> background; ///< off the main loop
        std::function<void(Work)> toMain;     ///< back onto it, in the order posted
        std::string serviceHost;
    };

    /// What the controller asks of its window.
    class View {
      public:
        virtual ~View() = default;
        virtual void draw(Drawing const& drawing) = 0;
        /// The install row's live progress, between two drawings.
        virtual void showProgress(std::string const& text) = 0;
        virtual void clearCode() = 0;
        /// A removal is under way: show it working, take no more actions.
        virtual void removing() = 0;
        /// The removal is done: say `sentence`; the view quits after that.
        virtual void removed(std::string const& sentence) = 0;
        /// Nothing was removed: say `sentence`, which tells why; the window
        /// is usable again.
        virtual void notRemoved(std::string const& sentence) = 0;
    };

    SetupApp(World world, View& view);
    ~SetupApp();
    SetupApp(SetupApp const&) = delete;
    SetupApp& operator=(SetupApp const&) = delete;

    /// The start-up order: a first drawing from quick reads; an install, or
    /// a poll once a job an earlier version wrote is renewed and, after an
    /// update (`updated`, or a running helper whose file was replaced), a
    /// running helper restarted on the new copy.
    void begin(bool updated);
    /// An update could not replace this copy: the install row says why.
    /// Called before `begin`.
    void notUpdated(std::string sentence) { state_.updateError = std::move(sentence); }

    /// Starts a gather unless one is in flight; its completion applies the
    /// keep-alive rule and draws.
    void poll();
    /// Something the gather reads changed on disk (the status file, the
    /// job's log): gather now, or again right after the gather in flight.
    void changed();
    void keepRunning(std::optional<std::string> const& relay, bool starts,
                     std::optional<int32_t> pid);
    /// Asks the job to start (the Start button, or the one automatic start).
    void start();
    /// The drawing rule for this controller's flags, now.
    Drawing render(Snapshot const& snapshot) const;

    void startInstall();
    void link(std::string const& typed);
    /// The link row's "Change code".
    void changeCode();
    void openAccountPage();
    void openScreenSettings();
    void openInputSettings();
    /// The Screen Recording and Accessibility rows' buttons: where the
    /// desktop's portal grants both, they have it ask ("Allow…"); elsewhere
    /// they open the settings.
    void screenAction();
    void inputAction();
    /// Has the desktop ask, off the main loop; the gathers that follow show
    /// the question and its answer.
    void allow();

    /// Removes everything the setup installed, once the install or link in
    /// flight has ended: work that finishes after a removal must not bring
    /// back what it removed.
    void remove();

    SetupState const& state() const { return state_; }
    bool polling() const { return polling_; }
    bool removing() const { return removing_; }
    /// A confirmed removal has not ended yet: the window must stay until it
    /// has, or the files stay half-deleted.
    bool removalUnderWay() const { return removing_ && !removed_; }
    bool startedOnOpen() const { return startedOnOpen_; }

  private:
    /// A way back onto the main loop that worker threads can keep: it holds
    /// the World and only a weak hold on the controller, so work posted after
    /// the controller is gone is dropped.
    struct Return {
        std::shared_ptr<World const> world;
        std::weak_ptr<bool> alive;
        void operator()(Work work) const;
    };
    Return returnPath() const { return {world_, alive_}; }

    void removeWhenIdle();

    std::shared_ptr<World const> world_;
    View& view_;
    SetupState state_;
    bool startedOnOpen_ = false;
    bool polling_ = false;
    bool pollAgain_ = false;
    /// The job is being renewed or restarted at start-up: no keep-alive yet.
    bool preparing_ = false;
    bool removing_ = false;
    bool removalStarted_ = false;
    bool removed_ = false;
    /// The last gather found a portal report: the rows' buttons ask.
    bool portal_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// Whether a removal took everything away (the window then quits), and the
/// sentence that says what it did. The window and `--remove` both use them.
bool removalDone(Agent::Removal outcome);
std::string removalSentence(Agent::Removal outcome);

/// Completes a link with the lookup's answer: a found relay becomes the
/// helper job through `installAgent`. Answers the sentence that says why the
/// computer is not linked, absent when it is. The window and `--link` both
/// use it, so they say the same.
std::optional<std::string>
finishLink(Agent::Lookup const& lookup, std::string const& serviceHost,
           std::function<bool(std::string const& relay)> const& installAgent);
