// How keysyms are typed through the portal on the layouts people use: what
// GNOME's own keysym lookup reaches goes as the keysym, a fourth level goes
// by its key with Shift and AltGr held, and a character on no key goes by
// Unicode entry where its hex digits are unshifted, or not at all.

#include "desktop/key_plan.h"

#include <gtest/gtest.h>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace {

using KeyPlan::Step;
using KeyPlan::Way;

struct Keymaps {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{
        xkb_context_new(XKB_CONTEXT_NO_FLAGS), xkb_context_unref};

    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> of(char const* layouts) const {
        xkb_rule_names const names{"evdev", "pc105", layouts, "", ""};
        return {xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
                xkb_keymap_unref};
    }
};

Step down(uint32_t keysym) {
    return {Step::Kind::keysym, keysym, true};
}
Step up(uint32_t keysym) {
    return {Step::Kind::keysym, keysym, false};
}

TEST(KeyPlan, EachKeysymGoesTheWayTheLayoutAllows) {
    struct Case {
        char const* layouts;
        uint32_t keysym;
        Way way;
        uint32_t sent; // the keysym sent for it, 0 where it is not sent as one
    };
    Case const cases[] = {
        {"de", 'a', Way::keys, 'a'},
        {"de", 'Z', Way::keys, 'Z'},              // Shift, added by the compositor
        {"de", '@', Way::keys, '@'},              // AltGr, added by the compositor
        {"de", 0xfc, Way::keys, 0xfc},            // ü
        {"de", 0x010000fc, Way::keys, 0xfc},      // ü as a Unicode keysym
        {"de", 0x010020ac, Way::keys, 0x20ac},    // € by its name, EuroSign
        {"de", 0xff0d, Way::keys, 0xff0d},        // Return
        {"fr", 0xe7, Way::keys, 0xe7},            // ç
        {"fr", '1', Way::keys, '1'},              // Shift on AZERTY
        {"de", 0xf1, Way::unicodeEntry, 0},       // ñ
        {"de", 0x01004e2d, Way::unicodeEntry, 0}, // 中
        {"fr", 0xff, Way::unicodeEntry, 0},       // ÿ: U+00FF, its digits unshifted
        {"fr", 0xf1, Way::none, 0},               // ñ: U+00F1, and 1 is shifted on AZERTY
        {"de,us", 'a', Way::keys, 'a'},
        {"de,us", 0xfc, Way::unicodeEntry, 0}, // not in the second layout
        {"ru", 0xf1, Way::none, 0},            // no u, no a-f: no entry either
        {"ru", 0x6c8, Way::keys, 0x6c8},       // Cyrillic_ha
    };
    Keymaps keymaps;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.layouts) + " " + std::to_string(c.keysym));
        auto const keymap = keymaps.of(c.layouts);
        ASSERT_NE(nullptr, keymap);
        auto const plan = KeyPlan::plan(keymap.get(), c.keysym);
        EXPECT_EQ(c.way, plan.way);
        if (c.sent != 0) {
            EXPECT_EQ(std::vector<Step>{down(c.sent)}, plan.press);
            EXPECT_EQ(std::vector<Step>{up(c.sent)}, plan.release);
        }
    }
}

TEST(KeyPlan, AFourthLevelIsItsKeyWithShiftAndAltGrHeld) {
    Keymaps keymaps;
    auto const keymap = keymaps.of("de");
    uint32_t const sharpS = xkb_keymap_key_by_name(keymap.get(), "AE11") - 8;
    auto const plan = KeyPlan::plan(keymap.get(), 0xbf); // ¿
    EXPECT_EQ(Way::keys, plan.way);
    std::vector<Step> const press{
        down(0xffe1), down(0xfe03), {Step::Kind::keycode, sharpS, true}, up(0xfe03), up(0xffe1)};
    EXPECT_EQ(press, plan.press);
    EXPECT_EQ(std::vector<Step>{(Step{Step::Kind::keycode, sharpS, false})}, plan.release);
}

TEST(KeyPlan, UnicodeEntryTypesTheCodeAtThePress) {
    Keymaps keymaps;
    auto const keymap = keymaps.of("de");
    auto const plan = KeyPlan::plan(keymap.get(), 0x01004e2d); // 中
    std::vector<Step> const press{
        down(0xffe3), down(0xffe1), down('u'), up('u'), up(0xffe1), up(0xffe3), down('4'), up('4'),
        down('e'),    up('e'),      down('2'), up('2'), down('d'),  up('d'),    down(' '), up(' ')};
    EXPECT_EQ(press, plan.press);
    EXPECT_TRUE(plan.release.empty());
}

TEST(KeyPlan, WithoutTheKeymapTheKeysymGoesAsItIs) {
    auto const plan = KeyPlan::plan(nullptr, 0xf1);
    EXPECT_EQ(Way::unknown, plan.way);
    EXPECT_EQ(std::vector<Step>{down(0xf1)}, plan.press);
    EXPECT_EQ(std::vector<Step>{up(0xf1)}, plan.release);
}

} // namespace
