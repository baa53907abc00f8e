// The few file operations whose guarantees differ per operating system.
#pragma once

#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace tarvo::platform {

// Moves a file. Windows: MoveFileExW with MOVEFILE_WRITE_THROUGH, plus
// MOVEFILE_REPLACE_EXISTING when replace is true. POSIX: the same contract
// (refuses an existing destination unless replace), then the file and its
// folder are synced so that the move is durable when this returns.
Status moveFile(const std::string& source, const std::string& destination, bool replace);

// Appends bytes with one write call on a file opened in append mode, created
// when missing. Returns false when the file could not be opened or written.
bool appendOnce(const std::string& path, std::string_view bytes);

// Creates or truncates the file and writes the bytes with one write call,
// then flushes them to disk.
Status writeWhole(const std::string& path, std::string_view bytes);

}  // namespace tarvo::platform
