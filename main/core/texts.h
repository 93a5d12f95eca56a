#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Every sentence and title the setup shows, in one place, in English. The
/// English is also the sentence's message id in the translations (po/, see
/// the README): a text is read in the user's language by calling it,
/// `Texts::tryAgain()`. A sentence declared here as a `Text` is translated
/// without further work; one made in texts*.cpp goes through `tr`,
/// `counted` or `format` (core/translation.h).
///
/// Where a text names this machine it says "Mac" on macOS and "computer"
/// elsewhere. Those sentences are written out whole in texts_linux.cpp and
/// texts_macos.cpp, because a translation cannot put a word into a sentence
/// of another language.
///
/// A comment that starts with "TRANSLATORS:" right above a declaration
/// reaches the translators with its sentence.
namespace Texts {

/// A sentence, constant in English; calling it gives it in the user's
/// language (the English where there is no translation).
struct Text {
    consteval Text(char const* english) : english(english) {}
    char const* operator()() const;
    char const* english;
};

// The window's header and rows.
/// The product's name, the same in every language.
std::string windowTitle();
std::string heading();
std::string subheading();
// TRANSLATORS: the helper is the small background program this window
// installs and keeps running; "OrlaVisto" is the product's name everywhere.
inline constexpr Text installTitle = "Install the helper";
inline constexpr Text linkTitle = "Link your OrlaVisto account";
// TRANSLATORS: the two permissions the helper needs, as steps: reading the
// screen, and moving the pointer and typing (named after the permission a
// Mac calls Accessibility; use the desktop's own word for it).
inline constexpr Text screenTitle = "Allow Screen Recording";
inline constexpr Text inputTitle = "Allow Accessibility";

// Install row.
// TRANSLATORS: progress texts end with the single character "…".
inline constexpr Text starting = "Starting…";
std::string installed();
// TRANSLATORS: a button beside a failed step; keep it short.
inline constexpr Text tryAgain = "Try again";
inline constexpr Text waitingForInstall = "Waiting for another installation…";
inline constexpr Text removing = "Removing OrlaVisto…";
// Install steps and failures. Failures that carry a detail put it after
// ": " (a system error) or after the sentence (the end of a program's output).
inline constexpr Text downloading = "Downloading…";
/// "Downloading (N of M MB)…" in whole megabytes, or `downloading` when
/// the size is not known.
std::string downloadingOf(int64_t megabytesWritten, int64_t megabytesExpected);
// TRANSLATORS: the screen and control parts are Python packages; live video
// is one of them.
inline constexpr Text unpacking = "Unpacking…";
inline constexpr Text installingParts = "Installing the screen and control parts…";
inline constexpr Text addingVideo = "Adding live video…";
inline constexpr Text gettingHelper = "Getting the helper…";
inline constexpr Text serverSilent = "The download server did not answer. Try again in a minute.";
inline constexpr Text downloadStopped =
    "The download stopped. Check your internet connection and try again.";
inline constexpr Text downloadMissing = "The download is missing.";
inline constexpr Text downloadDamaged =
    "The download did not arrive intact. Check your connection and try again.";
// TRANSLATORS: the last lines of the failed program's output follow the next
// two sentences, after a space.
inline constexpr Text cannotUnpack = "Could not unpack the download.";
inline constexpr Text partFailed = "Could not install a required part.";
// TRANSLATORS: the next four are followed by ": " and the system's own
// description of the error (or, for the first, the address).
inline constexpr Text badAddress = "Bad address";
inline constexpr Text cannotSaveDownload = "Could not save the download";
inline constexpr Text cannotSaveFile = "Could not save a file";
inline constexpr Text cannotPlaceFiles = "Could not put the files in place";
std::string helperNotReturned(std::string const& serviceHost);
/// What `--install` says when it is done.
inline constexpr Text helperInstalled = "The helper is installed.";
// A copy that can make no transfers, whatever the network does.
inline constexpr Text damagedCopy =
    "This copy of OrlaVisto is damaged. Download OrlaVisto again and open the new copy.";
inline constexpr Text updatedWhileOpen =
    "OrlaVisto was updated while it was open. Quit OrlaVisto and open it again.";
// A newer download that could not replace the copy installed in an
// Applications folder; that copy stays and opens.
inline constexpr Text updateNoRoom =
    "The update could not be installed because there is not enough free space on the disk.";
inline constexpr Text updateNotAllowed =
    "The update could not be installed because you may not change the installed copy.";
inline constexpr Text updateNotReplaceable =
    "The update could not be installed because the installed copy cannot be replaced where it is.";
// A window whose copy was deleted or moved away: there is nothing to open
// again where it was.
inline constexpr Text removedWhileOpen =
    "OrlaVisto was removed from its folder while it was open. To go on, open OrlaVisto from "
    "where it is now, or download it again.";

// Link row and code entry.
// TRANSLATORS: the glasses show a code of two groups of four letters and
// digits; the user types it here to link this computer to the account.
inline constexpr Text checkingCode = "Checking your code…";
inline constexpr Text typeCodeLater = "You will type the glasses code from your account page.";
inline constexpr Text typeCode =
    "Type the glasses code from your OrlaVisto account page, then choose Link.";
std::string linked();
inline constexpr Text changeCode = "Change code";
// TRANSLATORS: an example of a glasses code; keep it exactly.
inline constexpr Text codePlaceholder = "W3HT-9ZNB";
inline constexpr Text codeFieldName = "Glasses code";
// TRANSLATORS: the button that links this computer with the typed code;
// "choose Link" in the sentences above names it.
inline constexpr Text linkButton = "Link";
inline constexpr Text whereIsMyCode = "Where is my code?";
std::string malformedCode();
std::string unknownCode(std::string const& serviceHost);
std::string unreachable(std::string const& serviceHost);
std::string linkedButNotStarted();

// Permission rows before the helper runs.
std::string screenPurpose();
inline constexpr Text inputPurpose = "So your glasses can move the pointer and type. Optional.";
inline constexpr Text screenWhileRunning = "Checked while the helper is running.";
inline constexpr Text inputWhileRunning = "Checked while the helper is running. Optional.";
inline constexpr Text allowed = "Allowed.";

/// What a permission row that needs the user says, and the title of the
/// button that helps, where this platform has one (macOS opens the privacy
/// pane; an X session grants nothing per application, so Linux explains what
/// does help instead).
struct Advice {
    std::string detail;
    std::optional<std::string> button;
};
Advice screenNeeded();
/// `screenReadable`: whether the helper reaches the screen at all, without
/// which it cannot tell whether it could move the pointer either.
Advice inputNeeded(bool screenReadable);

// Permission rows where the desktop's portal grants the screen and remote
// control: one question of the desktop's own covers both.
// TRANSLATORS: the button that has the desktop ask whether to share the
// screen; "choose Allow…" in the sentences below names it.
inline constexpr Text allowButton = "Allow…";
inline constexpr Text portalNotAsked =
    "Choose Allow…: the desktop will ask whether to share the screen and allow remote control.";
inline constexpr Text portalInputWithScreen =
    "Optional. The desktop asks for remote control together with the screen.";
inline constexpr Text portalAsking = "Answer the question the desktop shows on the screen.";
inline constexpr Text portalCancelled =
    "The desktop's question was closed without an answer. Choose Allow… to be asked again.";
inline constexpr Text portalDenied =
    "The desktop did not allow sharing the screen. Choose Allow… to be asked again.";
/// The question ended without the user's answer: the desktop's part that
/// shows it failed (it crashed right after Share, for one).
inline constexpr Text portalInterrupted =
    "The desktop's screen sharing failed before it could take your answer. Choose Allow… to "
    "be asked again.";
/// The desktop's portal has no screen sharing; `portalUnsupported()` adds what helps.
inline constexpr Text portalNoSharing = "This desktop does not share its screen with apps.";
inline constexpr Text portalUnavailable =
    "The desktop's screen sharing service is not running. Log out and log in again; if that "
    "does not help, install xdg-desktop-portal and the portal for your desktop.";
inline constexpr Text portalFailed =
    "The desktop could not share the screen. Choose Allow… to try again; if this keeps "
    "happening, log out and log in again.";
inline constexpr Text portalNoControl =
    "Optional. This desktop lets your glasses show the screen but not control it.";
inline constexpr Text portalControlForgotten =
    "Optional. This desktop forgets remote control at logout and asks again once after each "
    "login. Choose Allow… to allow it now.";
inline constexpr Text portalControlRefused =
    "Optional. Remote control was not allowed. Choose Allow… to be asked again.";
/// Control was allowed on another monitor than the one the glasses show.
inline constexpr Text portalControlElsewhere =
    "Optional. Remote control was allowed on another monitor than the one shared: choose Allow… "
    "and pick the same monitor.";
inline constexpr Text portalControlAsk =
    "Optional. Choose Allow…: the desktop will ask whether to allow remote control.";
/// What a desktop without screen sharing leaves the user: where an Xorg
/// session is installed (`xorgOffered`), choosing it at the login screen.
std::string portalUnsupported(bool xorgOffered);
// The summary while the portal has not shared the screen.
inline constexpr Text portalOneMoreStep =
    "One more step: choose Allow… and answer the desktop's question.";
inline constexpr Text portalWaiting = "Waiting for your answer to the desktop's question…";
inline constexpr Text portalServiceStopped = "The desktop's screen sharing service is not running.";

// Summary under the rows.
inline constexpr Text startingHelper = "Starting OrlaVisto…";
/// The helper runs, but no report of it younger than 150 seconds tells its
/// permissions and connection.
inline constexpr Text notReported = "OrlaVisto is running but has not reported its state yet.";
// TRANSLATORS: "Start OrlaVisto" names the button below.
inline constexpr Text stopped = "OrlaVisto is stopped. Choose Start OrlaVisto to run it again.";
/// The service manager that runs the helper gave no answer: whether the
/// helper runs is not known.
inline constexpr Text serviceNotAnswering =
    "The service manager is not answering, so it is unknown whether OrlaVisto is running. Try "
    "again in a minute; if this keeps happening, log out and in.";
/// The summary while the screen cannot be read.
std::string screenMissing();
std::string ready();
inline constexpr Text connecting = "OrlaVisto is running and connecting to your account…";

// Footer, dialogs and menus.
inline constexpr Text removeButton = "Remove OrlaVisto…";
inline constexpr Text startButton = "Start OrlaVisto";
// TRANSLATORS: closes the window; the helper keeps running.
inline constexpr Text doneButton = "Done";
std::string removeQuestion();
std::string removeExplanation();
// TRANSLATORS: the removal question's buttons.
inline constexpr Text removeConfirm = "Remove";
inline constexpr Text cancel = "Cancel";
inline constexpr Text ok = "OK";
std::string removed();
// TRANSLATORS: the main menu; "OrlaVisto Setup" is this window's application.
inline constexpr Text quitItem = "Quit OrlaVisto Setup";
/// What a screen reader and the tooltip call the header bar's menu button.
inline constexpr Text mainMenu = "Main Menu";

// What a screen reader says for each step's mark.
inline constexpr Text markWaiting = "Waiting";
inline constexpr Text markWorking = "In progress";
// TRANSLATORS: a finished step (the same word as the Done button may do).
inline constexpr Text markDone = "Done";
inline constexpr Text markNeedsYou = "Needs you";
inline constexpr Text markFailed = "Failed";

// `--status` at a terminal: one line a fact, then the window's rows, each as
// "[STATE] TITLE: DETAIL".
// TRANSLATORS: a fact's name and its answer ("running: yes"), or a step's
// title and its detail, as --status prints them; French puts a space before
// the colon.
inline constexpr Text labelled = "%s: %s";
// TRANSLATORS: the facts' names and answers, printed as "NAME: yes".
inline constexpr Text factInstalled = "installed";
inline constexpr Text factLinked = "linked";
inline constexpr Text factRunning = "running";
inline constexpr Text factScreen = "screen";
inline constexpr Text factInput = "input";
// TRANSLATORS: whether the helper's connection to the service (its relay) is up.
inline constexpr Text factRelayUp = "relay up";
inline constexpr Text yes = "yes";
inline constexpr Text no = "no";
// TRANSLATORS: after "running: ", when the service manager does not answer.
inline constexpr Text unknown = "unknown";
// TRANSLATORS: after "running: ", the helper's process id.
inline constexpr Text yesPid = "yes, pid %d";
// TRANSLATORS: the rows' states in brackets, in lower case.
inline constexpr Text stateWaiting = "waiting";
inline constexpr Text stateWorking = "working";
inline constexpr Text stateDone = "done";
inline constexpr Text stateNeedsYou = "needs you";
inline constexpr Text stateFailed = "failed";

// What `--allow` says when it ends.
inline constexpr Text allowGranted = "The desktop shares the screen and allows remote control.";
inline constexpr Text allowScreenOnly =
    "The desktop shares the screen but does not allow remote control: your glasses can show "
    "the screen but not control it.";
inline constexpr Text allowControlRefused =
    "The desktop shares the screen, but remote control was not allowed. Run this again to be "
    "asked again.";
inline constexpr Text allowCancelled =
    "The desktop's question was closed without an answer. Nothing was shared.";
inline constexpr Text allowDenied = "The desktop did not allow sharing the screen.";
inline constexpr Text allowInterrupted =
    "The desktop's screen sharing failed before it could take your answer. Run OrlaVisto --allow "
    "to be asked again.";
// TRANSLATORS: "OrlaVisto --status" is a command; keep it exactly.
inline constexpr Text allowFailed =
    "The desktop could not share the screen. Run OrlaVisto --status to see more.";
inline constexpr Text allowNotRunning =
    "The helper is not running. Open OrlaVisto to set it up or start it, then try again.";
inline constexpr Text allowStopped = "The helper stopped before the desktop answered.";
inline constexpr Text allowNotReported = "The helper has not reported yet. Try again in a moment.";
inline constexpr Text allowX11 =
    "This desktop session lets the helper read the screen without asking.";

/// The one line the setup prints where there is no display for its window.
// TRANSLATORS: the words after "use" are commands; keep them exactly.
inline constexpr Text noDisplay =
    "OrlaVisto: there is no display to show the setup window on. From a terminal, use "
    "--install, --link CODE, --status, --allow or --remove.";
/// The same where the display that the environment names cannot be opened.
// TRANSLATORS: the words after "use" are commands; keep them exactly.
inline constexpr Text displayUnusable =
    "OrlaVisto: the display to show the setup window on cannot be opened. From a terminal, use "
    "--install, --link CODE, --status, --allow or --remove.";
/// The one line for a command the setup does not know.
// TRANSLATORS: keep the options exactly; CODE is what the user types.
inline constexpr Text usage =
    "Usage: OrlaVisto [--install | --link CODE | --status | --allow | --remove]";
/// What `--link` says before anything is installed, or after a failed install.
// TRANSLATORS: "OrlaVisto --install" is a command; keep it exactly.
inline constexpr Text installFirst =
    "The helper must be installed first: run OrlaVisto --install, then link again.";
/// Removal could not stop the job, so it took nothing away.
inline constexpr Text removalRefused =
    "OrlaVisto could not stop its helper, so nothing was removed. Try again in a minute; if "
    "this keeps happening, log out and in, then try again.";
/// Removal stopped the job, but the service manager kept it among what
/// starts at login, so it took nothing away.
inline constexpr Text removalStillEnabled =
    "OrlaVisto stopped its helper, but the service manager did not take it off the programs "
    "that start at login, so nothing was removed. Try again in a minute.";
/// Removal took everything away, but the service manager did not confirm
/// that it let go of the stopped job.
inline constexpr Text removedStillListed =
    "OrlaVisto was removed, but the service manager did not confirm it: it may list the "
    "stopped helper until you log in again.";
/// What `--remove` says where there was nothing to remove.
inline constexpr Text notInstalled = "OrlaVisto is not installed, so there was nothing to remove.";

} // namespace Texts
