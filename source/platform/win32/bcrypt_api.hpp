// BCrypt, loaded from System32 on first use. bcrypt.dll is not a Known DLL,
// so a static import would be looked up beside the executable first.
#pragma once

#include <windows.h>

#include <bcrypt.h>

#include "platform/error.hpp"

namespace tarvo::platform {

struct BCryptApi {
  decltype(&::BCryptOpenAlgorithmProvider) openAlgorithmProvider = nullptr;
  decltype(&::BCryptCreateHash) createHash = nullptr;
  decltype(&::BCryptHashData) hashData = nullptr;
  decltype(&::BCryptFinishHash) finishHash = nullptr;
  decltype(&::BCryptDestroyHash) destroyHash = nullptr;
  decltype(&::BCryptGenRandom) genRandom = nullptr;
};

// The entry points, or the reason bcrypt.dll could not be loaded.
const Result<BCryptApi>& bcryptApi();

}  // namespace tarvo::platform
