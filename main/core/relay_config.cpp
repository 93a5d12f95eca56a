/*
 * Nothing is cached here, and every failure in read() ends as an empty object, so relay() needs no
 * error path of its own.
 */
#include "core/relay_config.h"

#include "core/files.h"
#include "core/paths.h"

namespace RelayConfig {
namespace {

constexpr size_t Limit = 1 << 20; // ours is a few hundred bytes

} // namespace

nlohmann::json read() {
    auto const content = Files::read(Paths::config(), Limit);
    if (content) {
        // With exceptions off, malformed text gives a discarded value, which is_object() rejects
        // like an array or a number.
        auto parsed = nlohmann::json::parse(*content, nullptr, false);
        if (parsed.is_object()) {
            return parsed;
        }
    }
    return nlohmann::json::object();
}

std::optional<std::string> relay() {
    auto const config = read();
    auto const found = config.find("relay");
    if (found == config.end() || !found->is_string() || found->get<std::string>().empty()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace RelayConfig
