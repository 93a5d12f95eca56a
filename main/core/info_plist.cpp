/*
 * Finds a string value in an XML property list by plain text search, then turns its entities back
 * into characters. An unreadable file, a missing key or a value of another type all give an absent
 * result.
 */
#include "core/info_plist.h"

#include "core/files.h"

#include <cstring>

namespace InfoPlist {
namespace {

// One pass from left to right, so replaced text is not read again: "&amp;lt;" becomes "&lt;", not
// "<". An unknown entity is copied as it stands.
std::string unescape(std::string_view text) {
    static constexpr std::pair<char const*, char> Entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (auto const& [entity, ch] : Entities) {
                if (text.substr(i).starts_with(entity)) {
                    out += ch;
                    i += std::strlen(entity);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) {
            out += text[i++];
        }
    }
    return out;
}

} // namespace

std::optional<std::string> string(std::string const& plistPath, std::string const& key) {
    auto const content = Files::read(plistPath);
    if (!content) {
        return std::nullopt;
    }
    std::string const keyTag = "<key>" + key + "</key>";
    auto pos = content->find(keyTag);
    if (pos == std::string::npos) {
        return std::nullopt;
    }
    pos = content->find_first_not_of(" \t\r\n", pos + keyTag.size());
    static constexpr std::string_view Open = "<string>";
    // The value must follow its key with only whitespace between; otherwise the search could
    // return the string of a later key.
    if (pos == std::string::npos || content->compare(pos, Open.size(), Open) != 0) {
        return std::nullopt;
    }
    pos += Open.size();
    auto const end = content->find("</string>", pos);
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return unescape(std::string_view(*content).substr(pos, end - pos));
}

} // namespace InfoPlist
