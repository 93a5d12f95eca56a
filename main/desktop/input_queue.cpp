#include "desktop/input_queue.h"

#include <string_view>

bool InputQueue::push(char const* method, GVariant* parameters) {
    GVariant* owned = g_variant_ref_sink(parameters);
    // Only the newest position matters: a motion waiting last is replaced
    // where it stands. One waiting before a button stays, so that the button
    // still acts where the pointer was.
    bool const replaces = std::string_view(method) == MotionAbsolute && !pending_.empty() &&
                          std::string_view(pending_.back().first) == MotionAbsolute;
    if (replaces) {
        g_variant_unref(std::exchange(pending_.back().second, owned));
    } else {
        pending_.emplace_back(method, owned);
    }
    return !std::exchange(inFlight_, true);
}

std::optional<std::pair<char const*, GVariant*>> InputQueue::next() {
    if (pending_.empty()) {
        inFlight_ = false;
        return std::nullopt;
    }
    auto const call = pending_.front();
    pending_.pop_front();
    return call;
}

void InputQueue::clear() {
    for (auto& [method, parameters] : pending_) {
        g_variant_unref(parameters);
    }
    pending_.clear();
    inFlight_ = false;
}
