// The user manager's environment as `systemctl show-environment` prints it,
// $'…' values included.

#include "helper/manager_environment.h"

#include <gtest/gtest.h>

namespace {

TEST(ManagerEnvironment, PrintedValuesAreReadAsTheShellReadsThem) {
    const std::pair<std::string_view, std::optional<std::string>> Cases[] = {
        {":0", ":0"},
        {"", ""},
        {"/home/zo\xC3\xAB/.Xauthority", "/home/zo\xC3\xAB/.Xauthority"},
        {"a=b", "a=b"},
        {"$''", ""},
        {"$'with space'", "with space"},
        {"$'it\\'s'", "it's"},
        {"$'back\\\\slash'", "back\\slash"},
        {"$'$HOME; `x` \"q\" *?['", "$HOME; `x` \"q\" *?["},
        {"$'tab\\tnew\\nline'", "tab\tnew\nline"},
        {"$'\\a\\b\\e\\E\\f\\r\\v\\\"\\?'", "\a\b\x1B\x1B\f\r\v\"?"},
        // Bytes: control characters, and bytes that are no UTF-8.
        {"$'ctl\\001x'", "ctl\x01x"},
        {"$'/home/zo\\303\\253 b/.Xauthority'", "/home/zo\xC3\xAB b/.Xauthority"},
        {"$'\\12\\1234'", "\nS4"},
        {"$'\\xc3\\xAB\\x7'", "\xC3\xAB\x07"},
        {"$'\\u00eb\\U0001F600'", "\xC3\xAB\xF0\x9F\x98\x80"},
        {"$'\\cA'", "\x01"},
        // What bash leaves as written.
        {"$'\\q\\x'", "\\q\\x"},
        // No value a manager prints, nor one an environment holds.
        {"$'", std::nullopt},
        {"$'open", std::nullopt},
        {"$'a'b'", std::nullopt},
        {"$'nul\\000'", std::nullopt},
        {"$'\\ud800'", std::nullopt},
        {"$'\\U00110000'", std::nullopt},
    };
    for (auto const& [printed, expected] : Cases) {
        EXPECT_EQ(expected, ManagerEnvironment::value(printed)) << printed;
    }
}

TEST(ManagerEnvironment, OnlyTheSessionsVariablesThatCanBeReadAreTaken) {
    auto const listing = "HOME=/home/zo\xC3\xAB\n"
                         "DISPLAY=:1\n"
                         "XAUTHORITY=$'/home/zo\xC3\xAB b/.Xauthority'\n"
                         "WAYLAND_DISPLAY=$'broken\n"
                         "no equals sign\n"
                         "XDG_SESSION_TYPE=x11";
    EXPECT_EQ((Shell::Environment{{"DISPLAY", ":1"},
                                  {"XAUTHORITY", "/home/zo\xC3\xAB b/.Xauthority"},
                                  {"XDG_SESSION_TYPE", "x11"}}),
              ManagerEnvironment::sessionVariables(listing));
}

// The bus gives the block as it is: nothing to decode, and a value may hold
// anything but a NUL.
TEST(ManagerEnvironment, EntriesFromTheBusAreTakenAsTheyAre) {
    std::vector<std::string> const entries{
        "HOME=/home/zo\xC3\xAB", "DISPLAY=:1",  "XAUTHORITY=$'/a b'\n\"q\"=it's",
        "WAYLAND_DISPLAY=",      "DISPLAYS=:2", "XDG_SESSION_TYPE"};
    EXPECT_EQ((Shell::Environment{{"DISPLAY", ":1"},
                                  {"XAUTHORITY", "$'/a b'\n\"q\"=it's"},
                                  {"WAYLAND_DISPLAY", ""}}),
              ManagerEnvironment::sessionVariables(entries));
}

} // namespace
