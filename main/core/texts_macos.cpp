// The macOS words: "Mac", and the privacy panes that grant a permission.

#include "core/texts.h"

namespace Texts {

char const* machine() {
    return "Mac";
}

Advice screenNeeded() {
    return {"Choose Open Settings and switch on OrlaVisto in the list. The helper picks it up "
            "within a few seconds.",
            "Open Settings"};
}

Advice inputNeeded(bool) {
    return {"Optional. Switch on OrlaVisto in the list to move the pointer and type from your "
            "glasses.",
            "Open Settings"};
}

std::string screenMissing() {
    return "One more step: allow Screen Recording.";
}

} // namespace Texts
