#include "SetupUI/gtk/main_queue.h"

MainQueue::MainQueue() {
    inbox_->wake = &dispatcher_;
    drained_ = dispatcher_.connect([this] { drain(); });
}

MainQueue::~MainQueue() {
    std::lock_guard guard(inbox_->lock);
    inbox_->wake = nullptr;
    inbox_->pending.clear();
    drained_.disconnect();
}

std::function<void(MainQueue::Work)> MainQueue::poster() const {
    return [inbox = inbox_](Work work) {
        std::lock_guard guard(inbox->lock);
        if (inbox->wake != nullptr) {
            inbox->pending.push_back(std::move(work));
            inbox->wake->emit();
        }
    };
}

void MainQueue::drain() {
    // One wake-up may stand for several posts, and a post may have woken an
    // earlier drain already: take everything there is, in order.
    std::deque<Work> ready;
    {
        std::lock_guard guard(inbox_->lock);
        ready.swap(inbox_->pending);
    }
    for (auto& work : ready) {
        work();
    }
}
