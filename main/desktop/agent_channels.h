#pragma once

#include "desktop/channel_wire.h"
#include "desktop/desktop_module.h"
#include "desktop/key_plan.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

/// Where the agents' input goes: the portal session that owns the devices.
/// Called from the channels' own thread.
class InputSink {
  public:
    virtual ~InputSink() = default;
    /// Absolute, in frame pixels.
    virtual void pointer(double x, double y) = 0;
    /// 1 left, 2 middle, 3 right.
    virtual void button(int number, bool pressed) = 0;
    virtual void scroll(double dx, double dy) = 0;
    virtual void key(uint32_t keysym, bool pressed) = 0;
    /// How `keysym` would reach the desktop, asked before typing.
    virtual KeyPlan::Way reach(uint32_t) { return KeyPlan::Way::unknown; }
    /// Whether more input can be taken now. While not, the channels read no
    /// agent's input (their sends wait, nothing is lost) until the sink
    /// calls AgentChannels::inputRoom().
    virtual bool hasRoom() { return true; }
};

/// One frame as PipeWire holds it, BGRx.
struct FrameView {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint8_t const* pixels = nullptr;
    /// What changed since the stream's previous frame, where it says so.
    std::optional<std::span<ChannelWire::Rect const>> damage;
    /// The shared buffer (AgentChannels::share) the pixels lie in, at
    /// `offset` in its file; none when they can only be copied.
    std::optional<uint32_t> buffer;
    uint64_t offset = 0;
};

/// A pointer shape as the stream carries it: 4 bytes a pixel, premultiplied,
/// with blue, green, red and alpha at the byte offsets `order` names.
struct CursorShape {
    uint32_t width = 0; ///< 0 for a shape that shows nothing
    uint32_t height = 0;
    uint32_t stride = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
    std::array<uint8_t, 4> order{0, 1, 2, 3};
    uint8_t const* pixels = nullptr; ///< null for a shape that cannot be read
};

/// The pointer as one buffer of the stream describes it, in frame pixels.
struct CursorView {
    bool known = false; ///< false: nothing is known of the pointer
    bool onScreen = false;
    int32_t x = 0; ///< the hotspot
    int32_t y = 0;
    std::optional<CursorShape> shape; ///< only when the shape changed
};

/// The agents' side of the module: the frame memory they map and one socket
/// per agent child. Frames, grants and ends may be handed in from any thread.
class AgentChannels {
  public:
    explicit AgentChannels(InputSink& input);
    ~AgentChannels();
    AgentChannels(AgentChannels const&) = delete;
    AgentChannels& operator=(AgentChannels const&) = delete;

    /// A new channel: the child's end (fd -1 when none could be made).
    DesktopModule::Channel connect();
    /// The agent given `channel` ended: the channel is closed even while a
    /// process it left behind keeps the other end, and its slot is free.
    void ended(uint32_t channel);
    /// What the agents are told; input is dropped while `input` is false.
    /// What an agent held down is released when input ends, as when its
    /// channel closes.
    void setGrant(bool screen, bool input);
    /// The pointer's newest state, which agents read with any frame; a new
    /// shape is converted to BGRA once.
    void publishCursor(CursorView const& cursor);
    /// The size of the newest frame published, which the agents' positions
    /// count in; absent before the first. Safe from the input calls.
    std::optional<std::pair<uint32_t, uint32_t>> frameSize() const;
    /// A buffer of the desktop's that agents may map as it is: `size` bytes
    /// of `file` (not taken), handed to them read-only and write-sealed
    /// where the producer allows. None where the file could shrink under a
    /// mapping; its frames are then copied.
    std::optional<uint32_t> share(int file, uint64_t size);
    /// The desktop takes a shared buffer back for good. Called while its
    /// pixels are still mapped: a newest frame in it is copied out first.
    void retire(uint32_t buffer);
    /// Hands the newest frame to the agents: a frame in a shared buffer as it
    /// is, while few enough of them are kept from the desktop, else one copy
    /// into the memory the agents read. True when the buffer is kept: it
    /// comes back through giveBack() once no agent needs it.
    bool publish(FrameView const& frame);
    /// Kept buffers no agent needs any more, to go back to the desktop.
    void giveBack(std::vector<uint32_t>& buffers);
    /// The sink can take input again after it had no room.
    void inputRoom();
    /// Releases every key and button the agents hold down, as the module
    /// stops: the desktop's session would otherwise keep them pressed.
    void releaseHeld();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

/// The screen's PipeWire stream, consumed into the channels.
class ScreenStream {
  public:
    /// Takes `pipewireFd` (from OpenPipeWireRemote) and connects to `node`.
    /// `ended` is called, from PipeWire's thread, when the stream goes away.
    /// Null when PipeWire cannot be reached.
    static std::unique_ptr<ScreenStream> open(int pipewireFd, uint32_t node,
                                              AgentChannels& channels, void (*ended)(void*),
                                              void* context);
    virtual ~ScreenStream() = default;
};
