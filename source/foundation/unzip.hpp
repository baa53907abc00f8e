// ZIP extraction: the one place that decides where an entry may go and that
// writes entries to disk. unzipTo and the Ollama installer differ only in
// the rules they pass.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "foundation/zip_reader.hpp"
#include "platform/error.hpp"

namespace tarvo {

enum class EntryNames {
  // A rooted name is joined under the folder; refused are only names that
  // climb out of it or name the folder itself.
  joinedUnder,
  // Also refused: rooted names, names beginning with "..", names holding a
  // colon (a drive or an alternate data stream on Windows).
  strictlyRelative,
};

struct ZipRules {
  EntryNames names = EntryNames::joinedUnder;
  // Tries at creating a file, 300 ms apart: another process may hold it for a moment.
  int createAttempts = 1;
  // Written as target + ".new" and moved over the target once whole, so a
  // reader never sees a half-written file.
  bool replaceWhole = false;
  // Unix execute bits of the entry carried over (where the platform has them).
  bool keepExecutable = false;
  // The error for an entry whose name is refused.
  std::function<Error(const ZipEntry&)> unsafeName;
  // Further checks of an entry whose name passed (links, size budgets); may be empty.
  std::function<Status(const ZipEntry&)> admit;
};

// Extracts every entry under destination, refusing names that leave it
// ("unsafe zip entry: %s"). Files are written in place; a failing entry stops
// the walk and leaves earlier entries extracted.
Status unzipTo(const std::string& archivePath, const std::string& destination);

// Walks the entries in stored order: name rule, admit, then write. The first
// failure stops the walk; entries before it stay extracted.
Status extractEntries(const ZipArchive& archive, const std::string& folder, const ZipRules& rules);

// The entry name cleaned into a path relative to the destination (both slash
// kinds are separators, "." and ".." resolved, native separators); nullopt
// when the rule refuses it.
std::optional<std::string> safeEntryName(const std::string& entryName, EntryNames names);

// Lexical clean of a native path: separators unified, "." dropped, ".."
// resolved against preceding elements.
std::string cleanPath(const std::string& path);

}  // namespace tarvo
