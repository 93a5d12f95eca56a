#pragma once

#include "network/network.h"

/// How the setup module reaches libOrlaVistoNetwork: the library exports one
/// table of its operations under `operationsName`.
namespace NetworkModule {

struct Operations {
    /// The product version the library was built as; it stays the first
    /// field whatever else changes. A window left open while the bundle is
    /// replaced must not call into a newer library.
    char const* version;
    bool (*validURL)(std::string const& url);
    std::string (*escaped)(std::string const& text);
    Network::Response (*get)(Network::Request const& request, size_t bodyLimit);
    Network::Response (*download)(Network::Request const& request, FILE* file,
                                  Network::Progress const& progress);
    std::optional<std::string> (*sha256)(int fd);
    void (*releaseThread)();
};

inline constexpr char const* operationsName = "orlavisto_network";

} // namespace NetworkModule
