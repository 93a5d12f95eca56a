#include "helper/desktop.h"

#include "core/bundle.h"
#include "core/files.h"
#include "core/paths.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace Desktop {
namespace {

constexpr char const* ModuleName = "libOrlaVistoDesktop.so";

std::mutex loading;
/// Set once, after the module started; read without the lock.
std::atomic<DesktopModule::Operations const*> operations{nullptr};
/// The last start() failed: the module or the bus is not there.
std::atomic<bool> unreachable{false};
std::atomic<uint32_t> unansweredAsks{0};

DesktopModule::Operations const* load() {
    // The job runs the helper bundle nested in the app; the module is the app's.
    std::string const path = Paths::appBundle() + "/Contents/Frameworks/" + ModuleName;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto const* table = handle == nullptr ? nullptr
                                          : static_cast<DesktopModule::Operations const*>(
                                                ::dlsym(handle, DesktopModule::operationsName));
    if (table == nullptr) {
        std::fprintf(stderr, "OrlaVisto: the desktop part is missing or broken (%s).\n",
                     path.c_str());
        return nullptr;
    }
    // A job left running while an update replaced the bundle: the new
    // module may not match the supervisor that loads it.
    if (std::strcmp(table->version, OV_VERSION) != 0) {
        std::fprintf(stderr, "OrlaVisto: %s is not from this version of OrlaVisto.\n",
                     path.c_str());
        return nullptr;
    }
    return table;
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
    static auto const* const table = load();
    if (table == nullptr) {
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
    bool const started = table->start(&config);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (started) {
        operations = table;
    }
    unreachable = !started;
    return started;
}

bool loaded() {
    return operations.load() != nullptr;
}

void ask() {
    if (auto const* table = operations.load()) {
        table->ask();
    } else {
        // Whoever asked waits for the count to grow: this question is over.
        ++unansweredAsks;
    }
}

DesktopModule::Grant grant() {
    if (auto const* table = operations.load()) {
        auto grant = table->grant();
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
    auto const* table = operations.load();
    return table != nullptr ? table->agentChannel() : DesktopModule::Channel{};
}

void agentEnded(uint32_t channel) {
    if (auto const* table = operations.load(); table != nullptr && channel != 0) {
        table->agentEnded(channel);
    }
}

std::string busAddress(std::string const& address) {
    if (!address.empty()) {
        return address;
    }
    char const* runtime = std::getenv("XDG_RUNTIME_DIR");
    return "unix:path=" +
           (runtime != nullptr && *runtime == '/' ? std::string(runtime)
                                                  : "/run/user/" + std::to_string(::getuid())) +
           "/bus";
}

} // namespace Desktop
