#pragma once

#include <deque>
#include <functional>
#include <glibmm/dispatcher.h>
#include <memory>
#include <mutex>

/// Work posted from any thread, run on the GLib main loop in the order it was
/// posted. The owner makes and destroys it on the main thread; posts that
/// arrive after that are dropped, so a worker finishing late touches nothing.
class MainQueue {
  public:
    using Work = std::function<void()>;

    MainQueue();
    ~MainQueue();
    MainQueue(MainQueue const&) = delete;
    MainQueue& operator=(MainQueue const&) = delete;

    /// A thread-safe way in that may outlive the queue.
    std::function<void(Work)> poster() const;

  private:
    /// What posters hold: the pending work and, while the queue lives, the
    /// dispatcher that wakes the main loop.
    struct Inbox {
        std::mutex lock;
        std::deque<Work> pending;
        Glib::Dispatcher* wake = nullptr;
    };

    void drain();

    Glib::Dispatcher dispatcher_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    sigc::connection drained_;
};
