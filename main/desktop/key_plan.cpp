#include "desktop/key_plan.h"

#include <cstdio>
#include <optional>
#include <xkbcommon/xkbcommon.h>

namespace KeyPlan {

namespace {

constexpr uint32_t ShiftL = XKB_KEY_Shift_L;
constexpr uint32_t ControlL = XKB_KEY_Control_L;
constexpr uint32_t LevelThree = XKB_KEY_ISO_Level3_Shift;
/// xkb key codes are evdev's plus 8, the X11 offset.
constexpr uint32_t EvdevOffset = 8;

struct Spot {
    xkb_keycode_t keycode;
    xkb_level_index_t level;
};

/// Where the compositor finds `keysym` in `layout`: the first key, lowest
/// key code first, that has it on any level, as mutter looks.
std::optional<Spot> find(xkb_keymap* keymap, xkb_layout_index_t layout, uint32_t keysym) {
    auto const last = xkb_keymap_max_keycode(keymap);
    for (auto keycode = xkb_keymap_min_keycode(keymap); keycode < last; ++keycode) {
        auto const levels = xkb_keymap_num_levels_for_key(keymap, keycode, layout);
        for (xkb_level_index_t level = 0; level < levels; ++level) {
            xkb_keysym_t const* syms = nullptr;
            auto const count =
                xkb_keymap_key_get_syms_by_level(keymap, keycode, layout, level, &syms);
            for (int i = 0; i < count; ++i) {
                if (syms[i] == keysym) {
                    return Spot{keycode, level};
                }
            }
        }
    }
    return std::nullopt;
}

/// Whether `spot`'s level is the one its index says: none, Shift, AltGr,
/// Shift and AltGr (xkb's Mod5 is the third level in every layout shipped).
bool plainLevel(xkb_keymap* keymap, xkb_layout_index_t layout, Spot spot) {
    auto const shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    auto const mod5 = xkb_keymap_mod_get_index(keymap, "Mod5");
    if (shift == XKB_MOD_INVALID || mod5 == XKB_MOD_INVALID || spot.level > 3) {
        return false;
    }
    xkb_mod_mask_t const wanted =
        (spot.level & 1 ? 1u << shift : 0) | (spot.level & 2 ? 1u << mod5 : 0);
    xkb_mod_mask_t masks[16];
    auto const count =
        xkb_keymap_key_get_mods_for_level(keymap, spot.keycode, layout, spot.level, masks, 16);
    for (size_t i = 0; i < count; ++i) {
        if (masks[i] == wanted) {
            return true;
        }
    }
    return false;
}

/// The one spot `keysym` has in every layout the keymap holds: the current
/// one cannot be known from outside the focused application. None where it
/// is missing from one, or where the layouts put it on different keys or
/// levels past what the compositor's own keysym lookup handles.
std::optional<Spot> everywhere(xkb_keymap* keymap, uint32_t keysym, bool* byKeysym) {
    auto const layouts = xkb_keymap_num_layouts(keymap);
    std::optional<Spot> first;
    *byKeysym = true;
    for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
        auto const spot = find(keymap, layout, keysym);
        if (!spot || !plainLevel(keymap, layout, *spot)) {
            return std::nullopt;
        }
        if (spot->level > 2) {
            *byKeysym = false;
            if (first && (first->keycode != spot->keycode || first->level != spot->level)) {
                return std::nullopt;
            }
        }
        if (!first || spot->level > 2) {
            first = spot;
        }
    }
    return first;
}

bool byKeysym(xkb_keymap* keymap, uint32_t keysym) {
    bool direct = false;
    return everywhere(keymap, keysym, &direct).has_value() && direct;
}

Step down(uint32_t keysym) {
    return {Step::Kind::keysym, keysym, true};
}
Step up(uint32_t keysym) {
    return {Step::Kind::keysym, keysym, false};
}

std::optional<Plan> byKeys(xkb_keymap* keymap, uint32_t keysym) {
    bool direct = false;
    auto const spot = everywhere(keymap, keysym, &direct);
    if (!spot) {
        return std::nullopt;
    }
    if (direct) {
        return Plan{Way::keys, {down(keysym)}, {up(keysym)}};
    }
    // Mutter presses no modifier for a fourth level and types the first
    // level's character instead: Shift and AltGr are held here around the
    // key itself, which stays down until the agent lets go.
    if (!byKeysym(keymap, ShiftL) || !byKeysym(keymap, LevelThree)) {
        return std::nullopt;
    }
    uint32_t const code = spot->keycode - EvdevOffset;
    return Plan{Way::keys,
                {down(ShiftL),
                 down(LevelThree),
                 {Step::Kind::keycode, code, true},
                 up(LevelThree),
                 up(ShiftL)},
                {{Step::Kind::keycode, code, false}}};
}

} // namespace

Plan plan(xkb_keymap* keymap, uint32_t keysym) {
    if (keymap == nullptr) {
        return Plan{Way::unknown, {down(keysym)}, {up(keysym)}};
    }
    // A character has two keysyms where X11 named it (U+20AC and EuroSign)
    // and layouts use the name: the compositor compares keysyms, not text.
    auto const character = xkb_keysym_to_utf32(keysym);
    for (uint32_t const candidate :
         {keysym, character != 0 ? xkb_utf32_to_keysym(character) : keysym,
          character != 0 ? 0x01000000 + character : keysym}) {
        if (auto found = byKeys(keymap, candidate)) {
            return *found;
        }
    }
    if (character == 0 || character < 0x20 || character == 0x7f) {
        return Plan{};
    }
    // Each hex digit must be on the first level: GTK ends the entry when
    // Shift is let go, and the compositor lets go the Shift it added for a
    // second level (AZERTY's digits) right after the key.
    std::vector<Step> entry{down(ControlL), down(ShiftL), down('u'),
                            up('u'),        up(ShiftL),   up(ControlL)};
    char digits[9];
    std::snprintf(digits, sizeof(digits), "%x", character);
    for (char const* digit = digits; *digit != '\0'; ++digit) {
        entry.insert(entry.end(), {down(uint32_t(*digit)), up(uint32_t(*digit))});
    }
    entry.insert(entry.end(), {down(' '), up(' ')});
    for (auto const& step : entry) {
        bool direct = false;
        auto const spot = everywhere(keymap, step.value, &direct);
        bool const digit = step.value >= '0' && step.value <= 'f';
        if (!spot || !direct || (digit && spot->level != 0)) {
            return Plan{};
        }
    }
    return Plan{Way::unicodeEntry, entry, {}};
}

} // namespace KeyPlan
