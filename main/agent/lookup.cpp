// The glasses code to relay lookup at the service.

#include "agent/agent.h"

#include "core/settings.h"
#include "installer/installer.h"
#include "network/network.h"

#include <nlohmann/json.hpp>
#include <thread>

namespace Agent {
namespace {

/// A relay answer is a few hundred bytes; nothing near this is an answer.
constexpr size_t BodyLimit = 64 * 1024;
constexpr long ConnectLimit = 20;

} // namespace

Lookup lookupResult(long status, std::optional<std::string> const& body) {
    // No body at all means the transfer failed; an empty one is an answer.
    if (status == 0 || !body) {
        return {Lookup::offline, {}};
    }
    if (status == 200) {
        auto const parsed = nlohmann::json::parse(*body, nullptr, false);
        if (parsed.is_object()) {
            auto const relay = parsed.find("relay");
            // A relay the job could not carry is no usable relay either.
            if (relay != parsed.end() && relay->is_string() &&
                usableRelay(relay->get<std::string>())) {
                return {Lookup::relay, relay->get<std::string>()};
            }
        }
        return {Lookup::unknownCode, {}};
    }
    return {status == 404 ? Lookup::unknownCode : Lookup::offline, {}};
}

void lookUp(std::string const& code, std::function<void(Lookup)> completion,
            std::chrono::seconds timeout) {
    std::string const url =
        "https://" + Settings::serviceHost() + "/api/relaycode?code=" + Network::escaped(code);
    std::thread([url, completion = std::move(completion), timeout] {
        auto const response = Network::get(
            {url, Installer::userAgent, ConnectLimit, 0, static_cast<long>(timeout.count())},
            BodyLimit);
        // A transfer that failed (an answer over the limit included) has no
        // complete answer to read.
        Lookup answer = response.completed ? lookupResult(response.status, response.body)
                                           : Lookup{Lookup::offline, {}};
        // OpenSSL's state for this thread is gone before the caller hears
        // back: a caller that then ends the process leaves nothing half torn
        // down.
        Network::releaseThread();
        completion(std::move(answer));
    }).detach();
}

} // namespace Agent
