#pragma once

#include <cstddef>
#include <deque>
#include <glib.h>
#include <optional>
#include <utility>

/// Input calls for the portal, each waiting for the reply to the one before
/// it: the portal handles concurrent calls on several threads and would let
/// a release overtake its press. Motions coalesce, so the queue only grows
/// with buttons and keys, which are never dropped (a lost release leaves
/// the button held): past the backlog the agents' channels stop being read,
/// so that the agents wait instead. Not locked: its owner guards it.
class InputQueue {
  public:
    static constexpr size_t Backlog = 4096;
    static constexpr char const* MotionAbsolute = "NotifyPointerMotionAbsolute";

    InputQueue() = default;
    ~InputQueue() { clear(); }
    InputQueue(InputQueue const&) = delete;
    InputQueue& operator=(InputQueue const&) = delete;

    /// Takes the call (a floating or owned `parameters`, which it sinks).
    /// True when nothing is in flight: the caller then starts sending, with
    /// next().
    bool push(char const* method, GVariant* parameters);

    /// The next call to send, owned by the caller; none when the queue is
    /// empty, which ends the flight.
    std::optional<std::pair<char const*, GVariant*>> next();

    /// Drops every waiting call and ends the flight.
    void clear();

    size_t size() const { return pending_.size(); }
    /// No more should be pushed until the portal caught up.
    bool full() const { return pending_.size() >= Backlog; }
    /// Nothing waits and nothing is in flight.
    bool idle() const { return !inFlight_; }

  private:
    std::deque<std::pair<char const*, GVariant*>> pending_;
    bool inFlight_ = false;
};
