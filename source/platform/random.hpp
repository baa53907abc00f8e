#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/error.hpp"

namespace tarvo::platform {

// Bytes from the operating system's cryptographic random source.
Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t count);

}  // namespace tarvo::platform
