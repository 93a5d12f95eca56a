/*
 * Connects to the Wayland display as an ordinary client and compiles the keymap its keyboard
 * announces with xkbcommon. Data arrives through a chain of listeners that share one State: the
 * registry leads to a seat, the seat to a keyboard, the keyboard to the keymap. connect() drives
 * that chain with round trips under a deadline, catchUp() takes in later events without waiting,
 * and current() chooses between them. No thread runs here, so events are handled, and the keymap
 * changes, only during a call to current().
 */
#include "desktop/compositor_keymap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

namespace {

using Clock = std::chrono::steady_clock;

// A compositor answers in milliseconds; one that took the connection and
// stays silent must not hold up every agent's input for longer than this,
// nor again before the pause is over. The pause doubles while it stays
// silent, since each try leaves a connection it has not taken.
constexpr auto answerWithin = std::chrono::seconds(2);
// Successive silences pause for 30 s, then 1, 2, 4, 8 and 16 minutes, and stay at 16.
constexpr auto firstPause = std::chrono::seconds(30);
constexpr auto longestPause = std::chrono::minutes(16);

} // namespace

struct CompositorKeymap::State {
    xkb_context* context = nullptr;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;
    xkb_keymap* keymap = nullptr;
    // Starts at the clock's epoch, so the first connection is not held back.
    Clock::time_point silentUntil{};
    Clock::duration silentPause = firstPause;

    ~State() { disconnect(); }

    // Objects go before the display they belong to. Each pointer is nulled, so a second call does
    // nothing, and the keymap goes too, which ends any pointer current() gave out. The pause
    // fields stay, or a silent compositor would be tried again at once.
    void disconnect() {
        if (keyboard != nullptr) {
            wl_keyboard_destroy(keyboard);
        }
        if (seat != nullptr) {
            wl_seat_destroy(seat);
        }
        if (registry != nullptr) {
            wl_registry_destroy(registry);
        }
        if (display != nullptr) {
            wl_display_disconnect(display);
        }
        keyboard = nullptr;
        seat = nullptr;
        registry = nullptr;
        display = nullptr;
        if (keymap != nullptr) {
            xkb_keymap_unref(keymap);
            keymap = nullptr;
        }
    }

    // The descriptor belongs to the receiver, so every path ends in closing it, also for an
    // unknown format or a failed mapping.
    static void keymapGiven(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto& state = *static_cast<State*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                // The text ends in a NUL within `size`.
                auto* fresh = xkb_keymap_new_from_buffer(
                    state.context, static_cast<char const*>(text),
                    ::strnlen(static_cast<char const*>(text), size), XKB_KEYMAP_FORMAT_TEXT_V1,
                    XKB_KEYMAP_COMPILE_NO_FLAGS);
                ::munmap(text, size);
                // A text that does not compile leaves the previous keymap in use.
                if (fresh != nullptr) {
                    if (state.keymap != nullptr) {
                        xkb_keymap_unref(state.keymap);
                    }
                    state.keymap = fresh;
                }
            }
        }
        ::close(fd);
    }
    // These events are of no interest, but libwayland aborts on an event whose listener entry is
    // null, so each needs a function.
    static void enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
    static void repeat(void*, wl_keyboard*, int32_t, int32_t) {}
    static constexpr wl_keyboard_listener keyboardListener{keymapGiven, enter,     leave,
                                                           key,         modifiers, repeat};

    // Can be sent again whenever devices change; the null check keeps a second keyboard object
    // from being made.
    static void capabilities(void* data, wl_seat* seat, uint32_t caps) {
        auto& state = *static_cast<State*>(data);
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && state.keyboard == nullptr) {
            state.keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(state.keyboard, &keyboardListener, &state);
        }
    }
    static void seatName(void*, wl_seat*, char const*) {}
    static constexpr wl_seat_listener seatListener{capabilities, seatName};

    static void global(void* data, wl_registry* registry, uint32_t name, char const* interface,
                       uint32_t version) {
        auto& state = *static_cast<State*>(data);
        if (std::string_view(interface) == wl_seat_interface.name && state.seat == nullptr) {
            // Version 5 is the newest asked for: the listeners here have an entry for each seat
            // and keyboard event up to it. Raising it means checking for added events first.
            state.seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
            wl_seat_add_listener(state.seat, &seatListener, &state);
        }
    }
    static void globalGone(void*, wl_registry*, uint32_t) {}
    static constexpr wl_registry_listener registryListener{global, globalGone};

    // True means the compositor answered, not that a keymap came: without a seat or keyboard the
    // connection stays open and keymap stays null.
    bool connect() {
        display = wl_display_connect(nullptr);
        if (display == nullptr) {
            return false;
        }
        registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, this);
        // The seat, then its keyboard, then the keymap: one answer each.
        auto const deadline = Clock::now() + answerWithin;
        // Each handler only queues the next request, which the following round sends. The deadline
        // is shared, so all three rounds together take about 2 s at most, not 6.
        for (int i = 0; i < 3; ++i) {
            if (!roundtrip(deadline)) {
                disconnect();
                return false;
            }
        }
        return true;
    }

    /// wl_display_roundtrip, given up at `deadline`.
    bool roundtrip(Clock::time_point deadline) {
        bool answered = false;
        static constexpr wl_callback_listener listener{
            [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
        auto* sync = wl_display_sync(display);
        wl_callback_add_listener(sync, &listener, &answered);
        bool alive = true;
        while (alive && !answered) {
            // Non-zero means events are already queued; they must be dispatched before reading,
            // and one of them may be the awaited answer.
            if (wl_display_prepare_read(display) != 0) {
                alive = wl_display_dispatch_pending(display) >= 0;
                continue;
            }
            // EAGAIN only means the socket is full. From here on the prepared read must be either
            // carried out or cancelled on each path.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                alive = false;
                break;
            }
            // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
            auto const left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{wl_display_get_fd(display), POLLIN, 0};
            int const polled = left > 0 ? ::poll(&ready, 1, int(left)) : 0;
            // Kept before the cancel below, which may change errno.
            int const failure = errno;
            if (polled > 0) {
                alive = wl_display_read_events(display) >= 0 &&
                        wl_display_dispatch_pending(display) >= 0;
                continue;
            }
            wl_display_cancel_read(display);
            if (polled == 0) {
                // Only silence sets the pause; a broken connection does not. The first time this
                // waits 30 s and leaves 60 s for the next.
                silentUntil = Clock::now() + silentPause;
                silentPause = std::min<Clock::duration>(silentPause * 2, longestPause);
                break;
            }
            // A signal merely interrupted the wait: the loop goes on with the time that is left.
            alive = failure == EINTR;
        }
        // The callback holds the address of the local `answered`, so it must not outlive this
        // call, least of all after a timeout.
        wl_callback_destroy(sync);
        if (answered) {
            silentPause = firstPause;
        }
        return answered;
    }

    /// What the compositor sent since, without waiting.
    bool catchUp() {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                return false;
            }
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        // A hangup counts as ready too; the read then fails, which is how a vanished compositor is
        // noticed.
        if (::poll(&ready, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0) {
                return false;
            }
        } else {
            wl_display_cancel_read(display);
        }
        // Reading only queues the events; the handlers, and so a keymap change, run here.
        return wl_display_dispatch_pending(display) >= 0;
    }
};

CompositorKeymap::CompositorKeymap() : state_(std::make_unique<State>()) {
    state_->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
}

CompositorKeymap::~CompositorKeymap() {
    state_->disconnect();
    if (state_->context != nullptr) {
        xkb_context_unref(state_->context);
    }
}

xkb_keymap* CompositorKeymap::current() {
    auto& state = *state_;
    if (state.context == nullptr) {
        return nullptr;
    }
    // A compositor that went away is looked for again at the next call.
    if (state.display != nullptr && !state.catchUp()) {
        state.disconnect();
    }
    // The pause is checked first because connect() may block. A connection dropped just above is
    // retried in this same call.
    if (state.display == nullptr && (Clock::now() < state.silentUntil || !state.connect())) {
        return nullptr;
    }
    // A keyboard that came since the last call sends its keymap at once.
    if (state.keymap == nullptr && state.keyboard != nullptr &&
        !state.roundtrip(Clock::now() + answerWithin)) {
        // Clears the keymap as well, so null is returned below.
        state.disconnect();
    }
    return state.keymap;
}
