/*
 * Runs the helper as a launchd job: launchctl and tccutil are started as child processes, and the
 * job's property list is written and read through libplist. writeJob only changes the file;
 * launchd takes it up when load bootstraps it, so a changed job needs writeJob, unload and load in
 * that order. Questions are answered afresh from launchctl or the file, with nothing cached here.
 */
#include "agent/launchd_service.h"

#include "agent/agent.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/role.h"
#include "core/shell.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <plist/plist.h>
#include <regex>
#include <unistd.h>

namespace {

using Plist = std::unique_ptr<void, decltype(&plist_free)>;

// The array takes ownership of each string node, and the caller owns the array until it is put
// into a dictionary.
plist_t stringArray(std::vector<std::string> const& texts) {
    plist_t array = plist_new_array();
    for (auto const& text : texts) {
        plist_array_append_item(array, plist_new_string(text.c_str()));
    }
    return array;
}

} // namespace

LaunchdService::LaunchdService(std::string launchctl, std::string tccutil)
    : launchctl_(std::move(launchctl)), tccutil_(std::move(tccutil)) {}

// For user id 501 this is "gui/501/" followed by the label.
std::string LaunchdService::serviceTarget() const {
    return Agent::domain() + "/" + Paths::label;
}

// A line `"PID" = 512;` gives 512. A loaded job without a process has no such line and gives
// nothing, as does a number too large for int32_t.
std::optional<int32_t> LaunchdService::pidIn(std::string const& listOutput) {
    static std::regex const Line("\"PID\" = (\\d+);");
    std::smatch match;
    if (!std::regex_search(listOutput, match, Line)) {
        return std::nullopt;
    }
    auto const digits = match[1].str();
    int32_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

LaunchService::Listing LaunchdService::list() {
    auto const result = Shell::run(launchctl_, {"list", Paths::label});
    if (result.status != 0) {
        // A launchctl that could not run, or died, said nothing of the job.
        Listing listing;
        // Status 113 means launchctl ran and does not know the job: answered, not loaded. Status
        // 137 or a negative one leaves the state unknown.
        listing.answered = result.status > 0 && result.status < 128;
        return listing;
    }
    return {true, pidIn(result.output)};
}

// The job may still be listed when this returns, which is why a restart polls list() before it
// loads again.
void LaunchdService::unload() {
    Shell::run(launchctl_, {"bootout", serviceTarget()});
}

// Bootstrapping fails while the label is still loaded, so unload has to have finished first.
bool LaunchdService::load() {
    return Shell::run(launchctl_, {"bootstrap", Agent::domain(), Paths::plist()}).status == 0;
}

// Without -k, kickstart leaves a process that is already running alone.
void LaunchdService::start() {
    Shell::run(launchctl_, {"kickstart", serviceTarget()});
}

void LaunchdService::resetPermissions() {
    Shell::run(tccutil_, {"reset", "All", Role::helperID});
}

bool LaunchdService::writeJob(JobDefinition const& job) {
    // Nodes set into a dictionary belong to it, so freeing the root frees the whole tree on every
    // return.
    Plist root(plist_new_dict(), plist_free);
    plist_t dict = root.get();
    plist_dict_set_item(dict, "Label", plist_new_string(Paths::label));
    plist_dict_set_item(dict, "ProgramArguments", stringArray(job.programArguments));
    // Bootstrapping alone therefore starts the helper; no kickstart has to follow.
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(1));
    // launchd restarts the helper after a crash or a non-zero exit, while an exit with 0 leaves it
    // stopped.
    plist_t keepAlive = plist_new_dict();
    plist_dict_set_item(keepAlive, "SuccessfulExit", plist_new_bool(0));
    plist_dict_set_item(dict, "KeepAlive", keepAlive);
    plist_dict_set_item(dict, "ProcessType", plist_new_string("Interactive"));
    plist_dict_set_item(dict, "AssociatedBundleIdentifiers",
                        stringArray({Role::appID, Role::helperID}));
    plist_dict_set_item(dict, "StandardOutPath", plist_new_string(Paths::log().c_str()));
    plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(Paths::log().c_str()));

    std::error_code ignored; // a missing folder shows up as a failed write
    std::filesystem::create_directories(std::filesystem::path(Paths::plist()).parent_path(),
                                        ignored);
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    if (xml == nullptr) {
        return false;
    }
    // The buffer is libplist's, so it is copied and then released with libplist's own call.
    std::string const text(xml, length);
    plist_to_xml_free(xml);
    Files::removeLeftovers(Paths::plist());
    // Private all the same: an earlier version put the relay in there.
    return Files::replace(Paths::plist(), text, 0600) == 0;
}

std::optional<std::vector<std::string>> LaunchdService::installedArguments() {
    constexpr size_t PlistLimit = 1 << 20; // ours is well under a kilobyte
    auto const content = Files::read(Paths::plist(), PlistLimit);
    if (!content || content->empty()) {
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_memory(content->data(), static_cast<uint32_t>(content->size()), &parsed);
    // Owned before the checks, so the early returns below free it too; the nodes fetched from it
    // are borrowed.
    Plist root(parsed, plist_free);
    if (parsed == nullptr || plist_get_node_type(parsed) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t arguments = plist_dict_get_item(parsed, "ProgramArguments");
    if (arguments == nullptr || plist_get_node_type(arguments) != PLIST_ARRAY ||
        plist_array_get_size(arguments) == 0) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
        plist_t item = plist_array_get_item(arguments, i);
        // One entry that is no string makes the whole list absent, rather than shifting the
        // others.
        if (plist_get_node_type(item) != PLIST_STRING) {
            return std::nullopt;
        }
        char* text = nullptr;
        plist_get_string_val(item, &text);
        texts.emplace_back(text != nullptr ? text : "");
        std::free(text);
    }
    return texts;
}

bool LaunchdService::removeJob() {
    // launchd reads the file only when a job is loaded: once it is gone, the
    // job no longer starts at login.
    Files::removeAll(Paths::plist());
    // The file's absence decides, so removing a job that was never installed succeeds too.
    return ::access(Paths::plist().c_str(), F_OK) != 0;
}

std::string LaunchdService::jobFile() const {
    return Paths::plist();
}
