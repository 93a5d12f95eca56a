#include "helper/screen_access.h"

#include "core/bundle_module.h"
#include "core/files.h"
#include "core/paths.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace ScreenAccess {
namespace {

constexpr char const* ModuleName = "libOrlaVistoDesktop.so";

std::mutex loading;
/// Set once, after the module started; read without the lock.
std::atomic<DesktopModule::Operations const*> operations{nullptr};
/// The last start() failed: the module is not there.
std::atomic<bool> unreachable{false};
std::atomic<uint32_t> unansweredAsks{0};

/// The module's table, loaded once; call with `loading` held.
DesktopModule::Operations const* table() {
    // The job runs the helper bundle nested in the app; the module is the app's.
    static auto const* const loaded = static_cast<DesktopModule::Operations const*>(
        BundleModule::open(Paths::appBundle() + "/Contents/Frameworks/" + ModuleName,
                           DesktopModule::operationsName, "desktop")
            .operations);
    return loaded;
}

} // namespace

bool granted() {
    auto const content = Files::read(Paths::portalGrant(), 64 * 1024);
    if (!content) {
        return false;
    }
    auto const json = nlohmann::json::parse(*content, nullptr, false);
    auto const flag = json.is_object() ? json.find("granted") : json.end();
    return json.is_object() && flag != json.end() && flag->is_boolean() && flag->get<bool>();
}

bool start(std::string const& busAddress, void (*changed)()) {
    std::lock_guard guard(loading);
    if (operations.load() != nullptr) {
        return true;
    }
    auto const* const module = table();
    if (module == nullptr) {
        unreachable = true;
        return false;
    }
    // The module keeps these for its life; so do we.
    static std::string address, grantFile, loginMark;
    address = busAddress;
    grantFile = Paths::portalGrant();
    loginMark = Paths::portalLoginMark();
    DesktopModule::Config const config{address.c_str(), grantFile.c_str(), loginMark.c_str(),
                                       changed};
    // The threads the module starts (its own, GIO's, PipeWire's) inherit
    // this mask: SIGTERM must reach only the supervisor's main thread, which
    // holds it off while it starts a child.
    sigset_t termination, before;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, &before);
    bool const started = module->start(&config);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) {
        operations = module;
    }
    unreachable = !started;
    return started;
}

bool loaded() {
    return operations.load() != nullptr;
}

void ask() {
    if (auto const* module = operations.load()) {
        module->ask();
    } else {
        // Whoever asked waits for the count to grow: this question is over.
        ++unansweredAsks;
    }
}

DesktopModule::Grant grant() {
    if (auto const* module = operations.load()) {
        auto grant = module->grant();
        grant.asks += unansweredAsks;
        return grant;
    }
    DesktopModule::Grant none;
    none.asks = unansweredAsks;
    if (unreachable) {
        none.answer = DesktopModule::Answer::unavailable;
    }
    return none;
}

DesktopModule::Channel agentChannel() {
    auto const* module = operations.load();
    return module != nullptr ? module->agentChannel() : DesktopModule::Channel{};
}

void agentEnded(uint32_t channel) {
    if (auto const* module = operations.load(); module != nullptr && channel != 0) {
        module->agentEnded(channel);
    }
}

bool forget(std::string const& busAddress) {
    // Nothing stored, nothing the desktop was let remember: GIO stays unmapped.
    if (::access(Paths::portalGrant().c_str(), F_OK) != 0) {
        return true;
    }
    DesktopModule::Operations const* module = nullptr;
    {
        std::lock_guard guard(loading);
        module = table();
    }
    return module != nullptr && module->forget(busAddress.c_str(), Paths::portalGrant().c_str());
}

std::string busAddress(std::string const& address) {
    if (!address.empty()) {
        return address;
    }
    return "unix:path=" + Paths::runtimeFolder() + "/bus";
}

} // namespace ScreenAccess
