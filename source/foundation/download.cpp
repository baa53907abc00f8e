#include "foundation/download.hpp"

#include <fmt/printf.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include "foundation/atomic_file.hpp"
#include "foundation/digest.hpp"
#include "foundation/files.hpp"
#include "platform/file.hpp"
#include "platform/sha256.hpp"

namespace tarvo {

Result<StagedDownload> stageDownload(const HttpClient& client, const std::string& url,
                                     const std::string& staging, std::uint64_t limit,
                                     bool withDigest) {
  platform::HttpRequest request;
  request.url = url;
  std::optional<platform::WriteFile> file;
  std::optional<Error> writeError;
  platform::Sha256 digest = platform::sha256Begin();
  StagedDownload staged;
  auto response = httpSend(
      client, request,
      [&](std::string_view chunk) {
        if (limit > 0)
          chunk = chunk.substr(0, std::min<std::uint64_t>(limit + 1 - staged.bytes, chunk.size()));
        if (auto written = platform::writeChunk(*file, chunk); !written) {
          writeError = written.error();
          return false;
        }
        if (withDigest) platform::sha256Update(digest, chunk);
        staged.bytes += chunk.size();
        return limit == 0 || staged.bytes <= limit;
      },
      [&](const platform::HttpResponse& answer) {
        if (answer.status != 200) return false;
        auto opened = platform::openForWriting(staging);
        if (!opened) {
          writeError = opened.error();
          return false;
        }
        file.emplace(std::move(*opened));
        return true;
      });
  auto discard = [&] {
    file.reset();  // closes the handle so the file can go
    (void)removeFileIfPresent(staging);
  };
  if (!response) {
    discard();
    return fail(response.error());
  }
  if (writeError) {
    discard();
    return fail(wrap(*writeError, "writing " + staging));
  }
  staged.status = response->status;
  if (staged.status != 200) return staged;
  if (!file) {  // an empty body: the staging file still has to exist
    auto opened = platform::openForWriting(staging);
    if (!opened) return fail(wrap(opened.error(), "creating " + staging));
    file.emplace(std::move(*opened));
  }
  if (auto closed = platform::closeFile(*file); !closed) {
    discard();
    return fail(wrap(closed.error(), "closing " + staging));
  }
  if (withDigest) {
    auto sum = platform::sha256Finish(digest);
    staged.sha256 = hexLower(sum.data(), sum.size());
  }
  return staged;
}

Status downloadFileVerified(const HttpClient& client, const std::string& url,
                            const std::string& destination, std::int64_t minBytes) {
  const std::string staging = destination + ".part";
  auto staged = stageDownload(client, url, staging, 0, false);
  if (!staged) return fail(staged.error());
  if (staged->status != 200) return fail(fmt::sprintf("HTTP %d fetching %s", staged->status, url));
  if (minBytes > 0 && staged->bytes < static_cast<std::uint64_t>(minBytes)) {
    (void)removeFileIfPresent(staging);
    return fail(fmt::sprintf("downloaded file too small (%d bytes)", staged->bytes));
  }
  return moveFileAtomic(staging, destination, true);
}

}  // namespace tarvo
