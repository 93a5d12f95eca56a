#pragma once

#include <string>

/// Downloads report every block, mostly with the text they reported last: a
/// progress text is news only when it changed. The window and the terminal
/// both pass their reports through one of these.
class ProgressNews {
  public:
    bool operator()(std::string const& text) {
        if (text == last_) {
            return false;
        }
        last_ = text;
        return true;
    }

  private:
    std::string last_;
};
