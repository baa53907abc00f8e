#include "foundation/download.hpp"

#include <fmt/printf.h>

#include <cstdio>
#include <system_error>

#include "foundation/atomic_file.hpp"
#include "foundation/files.hpp"
#include "platform/file.hpp"

namespace tarvo {

Status downloadFileVerified(const HttpClient& client, const std::string& url,
                            const std::string& destination, std::int64_t minBytes) {
  platform::HttpRequest request;
  request.url = url;
  const std::string staging = destination + ".part";

  // The staging file is opened only once the answer is known to be a 200, so
  // that an error status leaves no file behind.
  std::optional<platform::WriteFile> file;
  std::optional<Error> writeError;
  std::int64_t received = 0;
  int status = 0;
  auto startBody = [&](const platform::HttpResponse& answer) {
    if (answer.status != 200) return false;
    auto opened = platform::openForWriting(staging);
    if (!opened) {
      writeError = opened.error();
      return false;
    }
    file.emplace(std::move(*opened));
    return true;
  };
  auto response = httpSend(
      client, request,
      [&](std::string_view chunk) {
        if (auto written = platform::writeChunk(*file, chunk); !written) {
          writeError = written.error();
          return false;
        }
        received += static_cast<std::int64_t>(chunk.size());
        return true;
      },
      startBody);
  auto discardStaging = [&] {
    // The staging file is deleted next: a failed close loses nothing.
    if (file) (void)platform::closeFile(*file);
    std::error_code ignored;
    std::filesystem::remove(fsPath(staging), ignored);
  };

  if (!response) {
    discardStaging();
    return fail(response.error());
  }
  status = response->status;
  if (status != 200) {
    discardStaging();
    return fail(fmt::sprintf("HTTP %d fetching %s", status, url));
  }
  if (writeError) {
    discardStaging();
    return fail(wrap(*writeError, "writing " + staging));
  }
  if (!file) {  // an empty body: the staging file still has to exist
    auto opened = platform::openForWriting(staging);
    if (!opened) return fail(wrap(opened.error(), "creating " + staging));
    file.emplace(std::move(*opened));
  }
  if (auto closed = platform::closeFile(*file); !closed) {
    std::error_code ignored;
    std::filesystem::remove(fsPath(staging), ignored);
    return fail(wrap(closed.error(), "closing " + staging));
  }
  if (minBytes > 0 && received < minBytes) {
    std::error_code ignored;
    std::filesystem::remove(fsPath(staging), ignored);
    return fail(fmt::sprintf("downloaded file too small (%d bytes)", received));
  }
  return moveFileAtomic(staging, destination, true);
}

}  // namespace tarvo
