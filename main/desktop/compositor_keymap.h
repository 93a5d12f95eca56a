#pragma once

#include <memory>

struct xkb_keymap;

/// The keymap the compositor hands its Wayland clients, which is the one it
/// presses keys of for the portal's keysyms: read as a client of the display
/// in WAYLAND_DISPLAY, and kept up to date as the user changes layouts. Not
/// locked: its owner guards it.
class CompositorKeymap {
  public:
    CompositorKeymap();
    ~CompositorKeymap();
    CompositorKeymap(CompositorKeymap const&) = delete;
    CompositorKeymap& operator=(CompositorKeymap const&) = delete;

    /// The keymap now, valid until the next call; null where there is no
    /// display or it offers no keyboard.
    xkb_keymap* current();

  private:
    struct State;
    std::unique_ptr<State> state_;
};
