#pragma once

#include <string>
#include <vector>

namespace Support {

/// What an agent types with `type_text` on a desktop whose keyboard layout
/// is `layout`: capitals, AltGr symbols, the layout's own letters and some it
/// lacks. `open` says why a case does not arrive yet ("" when it must).
struct TypingCase {
    char const* layout;
    std::string text;
    char const* open;
};

/// Headless mutter keeps the "us" layout whatever org.gnome.desktop.input-
/// sources (or XKB_DEFAULT_LAYOUT) says: GNOME Shell applies the input
/// sources, and the desktop tests run mutter without it. (GNOME Shell 48
/// runs headless only with a system bus, and its overview then keeps the
/// keyboard's focus from a new window.)
inline constexpr char const* layoutNeedsTheShell =
    "mutter without GNOME Shell does not apply org.gnome.desktop.input-sources";

/// GNOME 48 drops a keysym sent through NotifyKeyboardKeysym that its layout
/// lacks, and answers the call as if it had typed it.
inline constexpr char const* offLayoutDropped =
    "the desktop drops keysyms its layout lacks without saying so";

inline std::vector<TypingCase> const& typingCases() {
    static std::vector<TypingCase> const cases{
        {"us", "Hello, World! ~`!@#$%^&*()_+{}|:\"<>?\n", ""},
        {"us", "Zoë: 5 € ñ 中\n", offLayoutDropped},
        {"de", "Grüße: Zoë @€{}[]\\|~ ÄÖÜß ñ 中\n", layoutNeedsTheShell},
        {"fr", "Ça coûte 5 € à Noël; AZERTY & 123 @{} ß ñ\n", layoutNeedsTheShell},
    };
    return cases;
}

} // namespace Support
