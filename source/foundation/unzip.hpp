#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"

namespace tarvo {

// Extracts every entry under destination, refusing names that leave it
// ("unsafe zip entry: %s"). Files are written in place; a failing entry stops
// the walk and leaves earlier entries extracted.
Status unzipTo(const std::string& archivePath, const std::string& destination);

// The entry name joined to the folder and cleaned lexically (both slash kinds
// are separators, "." and ".." resolved); nullopt when the result is not
// strictly inside the folder.
std::optional<std::string> safeEntryPath(const std::string& folder, const std::string& entryName);

// Lexical clean of a native path: separators unified, "." dropped, ".."
// resolved against preceding elements.
std::string cleanPath(const std::string& path);

}  // namespace tarvo
