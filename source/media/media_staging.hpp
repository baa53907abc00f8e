// Downloads of the media runtime, staged in the service's private folder and,
// for programs, checked for their publisher's signature before anything runs them.
#pragma once

#include <string>

#include "foundation/http_client.hpp"
#include "media/media_sources.hpp"
#include "platform/error.hpp"

namespace tarvo {

// Deletes the staged file when the step ends, however it ends.
struct StagedFile {
  std::string path;
  ~StagedFile();
};

// The general client of the media downloads: GitHub redirects only, no
// overall deadline (the stall guard ends a server that stops sending).
HttpClient mediaGeneralClient();

// Downloads the source into the staging folder under `name`; its path.
Result<std::string> stageMediaDownload(const HttpClient& client, const MediaDownload& source,
                                       const std::string& name);

// The same for a program: made runnable, and refused (and deleted) unless
// it carries the publisher's signature.
Result<std::string> stageMediaProgram(const MediaDownload& source, const std::string& name,
                                      const char* publisher);

// A downloaded program already at its final place: refused and deleted unless
// it carries the publisher's signature.
Status admitMediaProgram(const std::string& path, const char* publisher);

}  // namespace tarvo
