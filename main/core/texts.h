#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// Every sentence and title the setup shows, in one place. Where a text names
/// this machine it says "Mac" on macOS and "computer" elsewhere; that word
/// changes here and nowhere else.
namespace Texts {

/// What the user calls this machine.
char const* machine();

// The window's header and rows.
std::string windowTitle();
std::string heading();
std::string subheading();
inline constexpr char const* installTitle = "Install the helper";
inline constexpr char const* linkTitle = "Link your OrlaVisto account";
inline constexpr char const* screenTitle = "Allow Screen Recording";
inline constexpr char const* inputTitle = "Allow Accessibility";

// Install row.
inline constexpr char const* starting = "Starting…";
std::string installed();
inline constexpr char const* tryAgain = "Try again";
inline constexpr char const* waitingForInstall = "Waiting for another installation…";
inline constexpr char const* removing = "Removing OrlaVisto…";
// Install steps and failures. Failures that carry a detail put it after
// ": " (a system error) or after the sentence (the end of a program's output).
inline constexpr char const* downloading = "Downloading…";
/// "Downloading (N of M MB)…" in whole megabytes, or `downloading` when
/// the size is not known.
std::string downloadingOf(int64_t megabytesWritten, int64_t megabytesExpected);
inline constexpr char const* unpacking = "Unpacking…";
inline constexpr char const* installingParts = "Installing the screen and control parts…";
inline constexpr char const* addingVideo = "Adding live video…";
inline constexpr char const* gettingHelper = "Getting the helper…";
inline constexpr char const* serverSilent =
    "The download server did not answer. Try again in a minute.";
inline constexpr char const* downloadStopped =
    "The download stopped. Check your internet connection and try again.";
inline constexpr char const* downloadMissing = "The download is missing.";
inline constexpr char const* downloadDamaged =
    "The download did not arrive intact. Check your connection and try again.";
inline constexpr char const* cannotUnpack = "Could not unpack the download.";
inline constexpr char const* partFailed = "Could not install a required part.";
inline constexpr char const* badAddress = "Bad address";
inline constexpr char const* cannotSaveDownload = "Could not save the download";
inline constexpr char const* cannotSaveFile = "Could not save a file";
inline constexpr char const* cannotPlaceFiles = "Could not put the files in place";
std::string helperNotReturned(std::string const& serviceHost);
/// What `--install` says when it is done.
inline constexpr char const* helperInstalled = "The helper is installed.";
// A copy that can make no transfers, whatever the network does.
inline constexpr char const* damagedCopy =
    "This copy of OrlaVisto is damaged. Download OrlaVisto again and open the new copy.";
inline constexpr char const* updatedWhileOpen =
    "OrlaVisto was updated while it was open. Quit OrlaVisto and open it again.";

// Link row and code entry.
inline constexpr char const* checkingCode = "Checking your code…";
inline constexpr char const* typeCodeLater =
    "You will type the glasses code from your account page.";
inline constexpr char const* typeCode =
    "Type the glasses code from your OrlaVisto account page, then choose Link.";
std::string linked();
inline constexpr char const* changeCode = "Change code";
inline constexpr char const* codePlaceholder = "W3HT-9ZNB";
inline constexpr char const* codeFieldName = "Glasses code";
inline constexpr char const* linkButton = "Link";
inline constexpr char const* whereIsMyCode = "Where is my code?";
std::string malformedCode();
std::string unknownCode(std::string const& serviceHost);
std::string unreachable(std::string const& serviceHost);
std::string linkedButNotStarted();

// Permission rows before the helper runs.
std::string screenPurpose();
inline constexpr char const* inputPurpose =
    "So your glasses can move the pointer and type. Optional.";
inline constexpr char const* screenWhileRunning = "Checked while the helper is running.";
inline constexpr char const* inputWhileRunning = "Checked while the helper is running. Optional.";
inline constexpr char const* allowed = "Allowed.";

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

// Summary under the rows.
inline constexpr char const* startingHelper = "Starting OrlaVisto…";
inline constexpr char const* stopped =
    "OrlaVisto is stopped. Choose Start OrlaVisto to run it again.";
/// The summary while the screen cannot be read.
std::string screenMissing();
std::string ready();
inline constexpr char const* connecting = "OrlaVisto is running and connecting to your account…";

// Footer, dialogs and menus.
inline constexpr char const* removeButton = "Remove OrlaVisto…";
inline constexpr char const* startButton = "Start OrlaVisto";
inline constexpr char const* doneButton = "Done";
std::string removeQuestion();
std::string removeExplanation();
inline constexpr char const* removeConfirm = "Remove";
inline constexpr char const* cancel = "Cancel";
inline constexpr char const* ok = "OK";
std::string removed();
inline constexpr char const* quitItem = "Quit OrlaVisto Setup";
/// What a screen reader and the tooltip call the header bar's menu button.
inline constexpr char const* mainMenu = "Main Menu";

/// The one line the setup prints where there is no display for its window.
inline constexpr char const* noDisplay =
    "OrlaVisto: there is no display to show the setup window on. From a terminal, use "
    "--install, --link CODE, --status or --remove.";
/// The same where the display that the environment names cannot be opened.
inline constexpr char const* displayUnusable =
    "OrlaVisto: the display to show the setup window on cannot be opened. From a terminal, use "
    "--install, --link CODE, --status or --remove.";
/// The one line for a command the setup does not know.
inline constexpr char const* usage =
    "Usage: OrlaVisto [--install | --link CODE | --status | --remove]";
/// What `--link` says before anything is installed, or after a failed install.
inline constexpr char const* installFirst =
    "The helper must be installed first: run OrlaVisto --install, then link again.";
/// Removal could not stop the job, so it took nothing away.
inline constexpr char const* removalRefused =
    "OrlaVisto could not stop its helper, so nothing was removed. Try again in a minute; if "
    "this keeps happening, log out and in, then try again.";

} // namespace Texts
