/*
 * Keeps the grant as a small JSON object and the login mark as a file whose mere existence counts.
 * Reading is lenient: a field that is missing or of the wrong type gets a fallback value, and only
 * an unreadable file or a non-object gives no grant at all.
 */
#include "desktop/grant_store.h"

#include "core/files.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace GrantStore {
namespace {

/// A grant file is a few hundred bytes; anything much larger is not ours.
constexpr size_t SizeLimit = 64 * 1024;

// An empty string counts as no token.
std::optional<std::string> text(nlohmann::json const& object, char const* key) {
    auto const value = object.find(key);
    if (value == object.end() || !value->is_string() || value->get<std::string>().empty()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

} // namespace

std::optional<Grant> read(std::string const& path) {
    auto const content = Files::read(path, SizeLimit);
    if (!content) {
        return std::nullopt;
    }
    // Parsing without exceptions turns bad text into a discarded value, which the object check
    // also refuses.
    auto const json = nlohmann::json::parse(*content, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    Grant grant;
    grant.restoreToken = text(json, "restore_token");
    grant.screenToken = text(json, "screen_token");
    auto const granted = json.find("granted");
    grant.granted = granted != json.end() && granted->is_boolean() && granted->get<bool>();
    auto const control = json.find("control");
    // A missing field means true, one of the wrong type false.
    grant.control = control == json.end() || (control->is_boolean() && control->get<bool>());
    return grant;
}

bool write(std::string const& path, Grant const& grant) {
    nlohmann::json json = {{"granted", grant.granted}, {"control", grant.control}};
    // An absent token leaves its key out, which read() turns back into absent.
    if (grant.restoreToken) {
        json["restore_token"] = *grant.restoreToken;
    }
    if (grant.screenToken) {
        json["screen_token"] = *grant.screenToken;
    }
    // The tokens let anyone running as this user share the screen silently.
    return Files::replace(path, json.dump(), 0600) == 0;
}

bool marked(std::string const& loginMark) {
    return ::access(loginMark.c_str(), F_OK) == 0;
}

void mark(std::string const& loginMark) {
    // Without O_EXCL, marking twice succeeds. A failure is not reported, and marked() then stays
    // false.
    int const fd = ::open(loginMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
}

} // namespace GrantStore
