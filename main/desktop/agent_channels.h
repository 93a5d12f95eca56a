#pragma once

#include "desktop/desktop_module.h"
#include "desktop/key_plan.h"

#include <cstdint>
#include <memory>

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
    /// Copies the frame once into the memory the agents read.
    void publish(FrameView const& frame);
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
