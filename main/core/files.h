#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace Files {

/// The whole file, or absent when it cannot be read, is not a regular file
/// (a FIFO, a device) or holds more than `limit` bytes.
std::optional<std::string> read(std::string const& path,
                                size_t limit = std::numeric_limits<size_t>::max());

/// Replaces `path` in one step: the bytes go to a temporary file beside it,
/// which is flushed to disk and renamed over the target, so readers see the
/// old file or the new one and never a part. On failure the old file is whole
/// and the answer is the errno that stopped it; 0 means success.
int replace(std::string const& path, std::string_view bytes, mode_t mode = 0644);

/// Removes a file or a whole tree; failures are ignored.
void removeAll(std::string const& path);

/// Removes what an interrupted replace() or download left beside `path`:
/// files named `path` + `separator` + six characters of mkstemp.
void removeLeftovers(std::string const& path, std::string_view separator = ".");

} // namespace Files
