#pragma once

#include "desktop/agent_channels.h"
#include "desktop/desktop_module.h"

#include <functional>
#include <memory>
#include <string>

/// The supervisor's grant from the desktop's portals, held for the whole
/// login: the portal sessions, their restore tokens, the screen's stream and
/// the input devices. It talks to the portal from a thread of its own, with
/// its own GLib main context, so that nothing of the caller's runs on GLib.
class PortalSession final : public InputSink {
  public:
    struct Options {
        std::string busAddress;
        std::string grantFile;
        std::string loginMark;
        std::function<void()> changed; ///< on the session's thread
    };

    explicit PortalSession(Options options);
    /// Closes the portal sessions and ends the thread.
    ~PortalSession() override;
    PortalSession(PortalSession const&) = delete;
    PortalSession& operator=(PortalSession const&) = delete;

    /// Starts the session's thread, which connects to the bus and, with a
    /// stored grant, restores it silently. Returns at once, whatever the
    /// bus does: one that cannot be reached, or does not answer, shows as
    /// unavailable in grant() and is tried again later.
    bool start();
    /// Opens the desktop's question unless one is open.
    void ask();
    DesktopModule::Grant grant() const;
    DesktopModule::Channel agentChannel();
    void agentEnded(uint32_t channel);

    void pointer(double x, double y) override;
    void button(int number, bool pressed) override;
    void scroll(double dx, double dy) override;
    void key(uint32_t keysym, bool pressed) override;
    KeyPlan::Way reach(uint32_t keysym) override;
    bool hasRoom() override;

    struct State;

  private:
    std::unique_ptr<State> state_;
};
