#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Files {

/// The whole file, or absent when it cannot be read.
std::optional<std::string> read(std::string const& path);

/// Replaces `path` in one step: the bytes go to a temporary file beside it,
/// which is flushed to disk and renamed over the target, so readers see the
/// old file or the new one and never a part. On failure the old file is whole
/// and the answer is the errno that stopped it; 0 means success.
int replace(std::string const& path, std::string_view bytes, mode_t mode = 0644);

/// Removes a file or a whole tree; failures are ignored.
void removeAll(std::string const& path);

} // namespace Files
