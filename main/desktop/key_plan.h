#pragma once

#include <cstdint>
#include <vector>

struct xkb_keymap;

/// How a keysym is typed through the portal's keyboard, on a compositor that
/// presses the key of its own layout for a keysym (NotifyKeyboardKeysym) as
/// GNOME's does: it looks in the current layout only, adds Shift or AltGr
/// for the second and third level, and drops what it does not find. What it
/// cannot reach that way is planned here from its keymap: a fourth level
/// (Shift and AltGr) by key code, and a character on no key through GTK's
/// Unicode entry (Ctrl+Shift+U, hex digits, space), which only applications
/// reading keys through GTK (or IBus, which offers the same) understand.
namespace KeyPlan {

/// One portal call.
struct Step {
    enum class Kind : uint8_t { keysym, keycode };
    Kind kind;
    uint32_t value; ///< the keysym, or the evdev key code
    bool pressed;
    bool operator==(Step const&) const = default;
};

/// How a keysym reaches the desktop; the agent's side repeats the numbers.
enum class Way : uint8_t {
    none = 0,         ///< the layout lacks it and it cannot be entered
    keys = 1,         ///< by the layout's keys, in every application
    unicodeEntry = 2, ///< by Unicode entry: GTK applications only
    unknown = 3,      ///< the compositor's keymap is not known: sent as it is
};

struct Plan {
    Way way = Way::none;
    std::vector<Step> press;   ///< sent when the agent presses the keysym
    std::vector<Step> release; ///< sent when it releases it
};

/// The plan for `keysym` on `keymap`, the compositor's own; a null keymap
/// gives `unknown` with the keysym passed on unchanged.
Plan plan(xkb_keymap* keymap, uint32_t keysym);

} // namespace KeyPlan
