// Inside the setup module, the network operations forward to
// libOrlaVistoNetwork, which is loaded the first time one of them is called.
// Until then, the window has not paid for mapping libcurl and OpenSSL.

#include "core/bundle.h"
#include "core/bundle_module.h"
#include "core/texts.h"
#include "network/network_module.h"

#include <cstdio>

namespace {

struct Loaded {
    NetworkModule::Operations const* table = nullptr;
    /// The sentence for the user when there is no table.
    std::string why;
};

/// The library's table, or why there is none; said once on stderr too.
Loaded const& load() {
    static Loaded const loaded = []() -> Loaded {
        // Whatever lies at our place now belongs to the copy that replaced
        // ours, even when its version number is the same.
        if (!Bundle::inPlace()) {
            std::fprintf(stderr, "OrlaVisto: this copy was replaced or moved while it was open. "
                                 "Quit OrlaVisto and open it again.\n");
            return {nullptr,
                    Bundle::gone() ? Texts::removedWhileOpen() : Texts::updatedWhileOpen()};
        }
        auto const module = BundleModule::open(Bundle::path() + "/Contents/Frameworks/" +
                                                   Bundle::networkModuleName(),
                                               NetworkModule::operationsName, "network");
        auto const* table = static_cast<NetworkModule::Operations const*>(module.operations);
        if (table == nullptr) {
            // An otherVersion module is a window left open while an update
            // replaced the bundle.
            return {nullptr, module.opened == BundleModule::Opened::otherVersion
                                 ? Texts::updatedWhileOpen()
                                 : Texts::damagedCopy()};
        }
        return {table, {}};
    }();
    return loaded;
}

NetworkModule::Operations const* operations() {
    return load().table;
}

} // namespace

namespace Network {

std::optional<std::string> damaged() {
    auto const& loaded = load();
    return loaded.table != nullptr ? std::nullopt : std::optional(loaded.why);
}

bool validURL(std::string const& url) {
    // Without the library no address can be judged; the transfer that
    // follows fails, and that is the failure the user is told of.
    auto const* table = operations();
    return table == nullptr || table->validURL(url);
}

std::string escaped(std::string const& text) {
    auto const* table = operations();
    return table != nullptr ? table->escaped(text) : std::string();
}

Response get(Request const& request, size_t bodyLimit) {
    auto const* table = operations();
    return table != nullptr ? table->get(request, bodyLimit) : Response{};
}

Response download(Request const& request, FILE* file, Progress const& progress) {
    auto const* table = operations();
    return table != nullptr ? table->download(request, file, progress) : Response{};
}

std::optional<std::string> sha256(int fd) {
    auto const* table = operations();
    return table != nullptr ? table->sha256(fd) : std::nullopt;
}

void releaseThread() {
    if (auto const* table = operations(); table != nullptr) {
        table->releaseThread();
    }
}

} // namespace Network
