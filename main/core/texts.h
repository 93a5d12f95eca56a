#pragma once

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
Advice inputNeeded();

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
inline constexpr char const* editMenu = "Edit";
inline constexpr char const* cutItem = "Cut";
inline constexpr char const* copyItem = "Copy";
inline constexpr char const* pasteItem = "Paste";
inline constexpr char const* selectAllItem = "Select All";

/// The one line the setup prints where there is no display for its window.
inline constexpr char const* noDisplay =
    "OrlaVisto: there is no display to show the setup window on. From a terminal, use "
    "--install, --link CODE, --status or --remove.";

} // namespace Texts
