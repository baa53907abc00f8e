// Downloads staged to "<destination>.part" and moved into place only when
// complete: a failed download never touches an existing destination.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/http_client.hpp"

namespace tarvo {

// GET url into destination. Fails on a status other than 200 ("HTTP %d
// fetching %s") or a body shorter than minBytes when minBytes > 0
// ("downloaded file too small (%d bytes)").
Status downloadFileVerified(const HttpClient& client, const std::string& url,
                            const std::string& destination, std::int64_t minBytes);

}  // namespace tarvo
