#include "helper/user_manager_bus.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <poll.h>

namespace UserManagerBus {
namespace {

using Clock = std::chrono::steady_clock;

struct SdBus;
struct SdMessage;
/// sd_bus_error as libsystemd lays it out.
struct SdError {
    char const* name = nullptr;
    char const* message = nullptr;
    int needFree = 0;
};

/// The operations of sd-bus used here; all of them are in libsystemd since
/// version 221 except sd_bus_is_ready (237).
struct Api {
    int (*busNew)(SdBus**);
    int (*setAddress)(SdBus*, char const*);
    int (*setBusClient)(SdBus*, int);
    int (*start)(SdBus*);
    int (*isReady)(SdBus*);
    int (*process)(SdBus*, SdMessage**);
    int (*fd)(SdBus*);
    int (*events)(SdBus*);
    void (*close)(SdBus*);
    SdBus* (*unref)(SdBus*);
    int (*newMethodCall)(SdBus*, SdMessage**, char const*, char const*, char const*, char const*);
    int (*append)(SdMessage*, char const*, ...);
    int (*call)(SdBus*, SdMessage*, uint64_t, SdError*, SdMessage**);
    int (*enterContainer)(SdMessage*, char, char const*);
    int (*readStrv)(SdMessage*, char***);
    SdMessage* (*messageUnref)(SdMessage*);
    void (*errorFree)(SdError*);
};

template <typename Function> bool bind(void* library, char const* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

std::optional<Api> load(std::string const& name) {
    // Loaded once and never unloaded: the watcher asks every few seconds.
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return std::nullopt;
    }
    Api api{};
    bool const complete =
        bind(library, "sd_bus_new", api.busNew) &&
        bind(library, "sd_bus_set_address", api.setAddress) &&
        bind(library, "sd_bus_set_bus_client", api.setBusClient) &&
        bind(library, "sd_bus_start", api.start) && bind(library, "sd_bus_is_ready", api.isReady) &&
        bind(library, "sd_bus_process", api.process) && bind(library, "sd_bus_get_fd", api.fd) &&
        bind(library, "sd_bus_get_events", api.events) &&
        bind(library, "sd_bus_close", api.close) && bind(library, "sd_bus_unref", api.unref) &&
        bind(library, "sd_bus_message_new_method_call", api.newMethodCall) &&
        bind(library, "sd_bus_message_append", api.append) &&
        bind(library, "sd_bus_call", api.call) &&
        bind(library, "sd_bus_message_enter_container", api.enterContainer) &&
        bind(library, "sd_bus_message_read_strv", api.readStrv) &&
        bind(library, "sd_bus_message_unref", api.messageUnref) &&
        bind(library, "sd_bus_error_free", api.errorFree);
    if (!complete) {
        ::dlclose(library);
        return std::nullopt;
    }
    return api;
}

/// The library of the last call, or why it could not be had; a library that
/// is missing is not looked for again every few seconds.
struct Loaded {
    std::string name;
    std::optional<Api> api;
};

/// The kept connection and the runtime folder it leads to.
struct Link {
    SdBus* bus = nullptr;
    std::string runtimeDir;
};

std::mutex guard;
Loaded loaded;
Link kept;

void drop(Api const& api, SdBus*& bus) {
    if (bus != nullptr) {
        api.close(bus);
        api.unref(bus);
        bus = nullptr;
    }
}

/// Microseconds to `deadline`, at least one: sd-bus reads 0 as its own
/// default of 25 seconds.
uint64_t microsecondsTo(Clock::time_point deadline) {
    auto const left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 1;
}

/// A D-Bus address for a socket path: bytes other than a few are written
/// %XX, as the address syntax wants.
std::string address(std::string const& path) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out = "unix:path=";
    for (unsigned char const c : path) {
        bool const plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '/' || c == '.' ||
                           c == '\\' || c == '*';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(Hex[c >> 4]);
            out.push_back(Hex[c & 0xF]);
        }
    }
    return out;
}

/// A connection whose handshake (and, on a bus, Hello) is done by
/// `deadline`; null otherwise. sd_bus_call would wait for the handshake with
/// the library's own time-out of many seconds, so it is driven here.
SdBus* open(Api const& api, std::string const& path, bool busClient, Clock::time_point deadline) {
    SdBus* bus = nullptr;
    if (api.busNew(&bus) < 0) {
        return nullptr;
    }
    if (api.setAddress(bus, address(path).c_str()) < 0 || api.setBusClient(bus, busClient) < 0 ||
        api.start(bus) < 0) {
        drop(api, bus);
        return nullptr;
    }
    while (api.isReady(bus) <= 0) {
        int const progress = api.process(bus, nullptr);
        if (progress < 0) {
            drop(api, bus);
            return nullptr;
        }
        if (progress > 0) {
            continue;
        }
        auto const left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int const events = api.events(bus);
        pollfd ready{api.fd(bus), static_cast<short>(events), 0};
        if (left <= 0 || events < 0 || ready.fd < 0 ||
            (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR)) {
            drop(api, bus);
            return nullptr;
        }
    }
    return bus;
}

/// One call to the manager with what is left of the time; its reply, or
/// null for an error, a time-out or a lost connection.
SdMessage* call(Api const& api, SdBus* bus, char const* interface, char const* member,
                Clock::time_point deadline, bool withArguments) {
    // Replies to calls that timed out, and the bus's greeting, would pile up
    // in the connection's queue: nothing else reads them.
    while (api.process(bus, nullptr) > 0) {
    }
    SdMessage* message = nullptr;
    if (api.newMethodCall(bus, &message, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                          interface, member) < 0) {
        return nullptr;
    }
    if (withArguments &&
        api.append(message, "ss", "org.freedesktop.systemd1.Manager", "Environment") < 0) {
        api.messageUnref(message);
        return nullptr;
    }
    SdError error;
    SdMessage* reply = nullptr;
    int const result = api.call(bus, message, microsecondsTo(deadline), &error, &reply);
    api.messageUnref(message);
    api.errorFree(&error);
    if (result < 0 && reply != nullptr) {
        api.messageUnref(reply);
        reply = nullptr;
    }
    return reply;
}

/// On the private socket a first call that arrives in one read with the
/// handshake's end is left unread until the client writes again (systemd
/// 252): a Ping that gets no answer soon is followed by another, which
/// brings both in.
bool answersPing(Api const& api, SdBus* bus, Clock::time_point deadline) {
    for (auto const wait :
         {Clock::duration(std::chrono::milliseconds(100)), Clock::duration::max()}) {
        auto const until =
            wait == Clock::duration::max() ? deadline : std::min(deadline, Clock::now() + wait);
        if (SdMessage* reply = call(api, bus, "org.freedesktop.DBus.Peer", "Ping", until, false)) {
            api.messageUnref(reply);
            return true;
        }
        if (Clock::now() >= deadline) {
            break;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> environmentOn(Api const& api, SdBus* bus,
                                                      Clock::time_point deadline) {
    SdMessage* reply = call(api, bus, "org.freedesktop.DBus.Properties", "Get", deadline, true);
    if (reply == nullptr) {
        return std::nullopt;
    }
    char** entries = nullptr;
    bool const read =
        api.enterContainer(reply, 'v', "as") >= 0 && api.readStrv(reply, &entries) >= 0;
    api.messageUnref(reply);
    if (!read) {
        return std::nullopt;
    }
    std::vector<std::string> found;
    for (char** entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        found.emplace_back(*entry);
        std::free(*entry);
    }
    std::free(entries);
    return found;
}

} // namespace

std::optional<std::vector<std::string>> environment(std::string const& runtimeDir,
                                                    std::chrono::milliseconds limit,
                                                    std::string const& library) {
    auto const deadline = Clock::now() + limit;
    std::lock_guard hold(guard);
    if (loaded.name != library) {
        if (loaded.api) {
            drop(*loaded.api, kept.bus);
        }
        loaded = {library, load(library)};
    }
    if (!loaded.api) {
        return std::nullopt;
    }
    Api const& api = *loaded.api;
    if (kept.bus != nullptr && kept.runtimeDir == runtimeDir) {
        if (auto found = environmentOn(api, kept.bus, deadline)) {
            return found;
        }
    }
    // A manager that went away or restarted, or another runtime folder: a
    // new connection.
    drop(api, kept.bus);
    if (runtimeDir.empty()) {
        return std::nullopt;
    }
    // The user's bus first: there the manager is one client among others and
    // its private socket's handshake is not involved. The private socket
    // serves where no bus runs.
    for (bool const direct : {false, true}) {
        SdBus* bus =
            open(api, runtimeDir + (direct ? "/systemd/private" : "/bus"), !direct, deadline);
        if (bus == nullptr) {
            continue;
        }
        if (!direct || answersPing(api, bus, deadline)) {
            if (auto found = environmentOn(api, bus, deadline)) {
                kept = {bus, runtimeDir};
                return found;
            }
        }
        drop(api, bus);
    }
    return std::nullopt;
}

} // namespace UserManagerBus
