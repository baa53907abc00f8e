#include "platform/win32/bcrypt_api.hpp"

#include "platform/win32/wide.hpp"

namespace tarvo::platform {

const Result<BCryptApi>& bcryptApi() {
  static const Result<BCryptApi> api = []() -> Result<BCryptApi> {
    SystemLibrary library{L"bcrypt.dll"};
    BCryptApi loaded;
    library.resolve(loaded.openAlgorithmProvider, "BCryptOpenAlgorithmProvider");
    library.resolve(loaded.createHash, "BCryptCreateHash");
    library.resolve(loaded.hashData, "BCryptHashData");
    library.resolve(loaded.finishHash, "BCryptFinishHash");
    library.resolve(loaded.destroyHash, "BCryptDestroyHash");
    library.resolve(loaded.genRandom, "BCryptGenRandom");
    if (auto missing = library.failure()) return fail(std::move(*missing));
    return loaded;
  }();
  return api;
}

}  // namespace tarvo::platform
