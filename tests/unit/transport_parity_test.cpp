#include <gtest/gtest.h>

#include "support/temp_root.hpp"
#include "support/test_server.hpp"
#include "windows/transport_cases.hpp"

namespace tarvo {
namespace {

// The same table runs against WinHTTP in the Wine smoke test.
class TransportParity : public testing::TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    if (!testing::TestServer::instance().ready()) GTEST_SKIP() << "this build trusts no test CA";
  }

  void runTable(const std::string& origin) {
    for (const auto& c : transport_cases::cases) {
      EXPECT_EQ(transport_cases::run(c, origin, root), transport_cases::expectedFor(c, origin))
          << c.name << " (" << origin << c.path << ")";
    }
  }
};

TEST_F(TransportParity, PlainHttpAnswersTheSharedTable) {
  runTable(testing::TestServer::instance().http(""));
}

TEST_F(TransportParity, HttpsAnswersTheSharedTable) {
  runTable(testing::TestServer::instance().https(""));
}

}  // namespace
}  // namespace tarvo
