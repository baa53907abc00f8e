#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "coordinator/cloud_request.hpp"
#include "support/test_server.hpp"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

class CloudRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server().ready()) GTEST_SKIP() << "test server not available";
  }
  static testing::TestServer& server() { return testing::TestServer::instance(); }
  static std::string origin() { return server().https(""); }
};

TEST_F(CloudRequest, PostsCompactJsonWithSortedKeysAndTheBearerToken) {
  json::Json payload = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"Beta", "x"}};
  auto answer = cloudRequestTo(origin(), "/echo", "tok", payload, 10s);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  auto echoed = json::parse(answer->body);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)["method"], "POST");
  EXPECT_EQ((*echoed)["body"], R"({"Beta":"x","alpha":{"a":null,"b":true},"zeta":1})");
  EXPECT_EQ((*echoed)["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ((*echoed)["headers"]["Content-Type"], "application/json");
  EXPECT_EQ((*echoed)["headers"]["Accept"], "application/json");

  auto anonymous = cloudRequestTo(origin(), "/echo", "", json::Json::object(), 10s);
  ASSERT_TRUE(anonymous);
  auto plain = json::parse(anonymous->body);
  EXPECT_EQ((*plain)["body"], "{}");
  EXPECT_FALSE((*plain)["headers"].contains("Authorization"));
}

TEST_F(CloudRequest, NeverFollowsARedirect) {
  // A 302 without a Location is refused as well: it is still no answer.
  for (std::string path : {"/redirect/1?code=302", "/redirect/1?code=307",
                           "/redirect-to?url=%2Fbytes%2F3&code=301", "/status/302"}) {
    auto answer = cloudRequestTo(origin(), path, "tok", json::Json::object(), 10s);
    ASSERT_FALSE(answer) << path;
    EXPECT_NE(answer.error().text.find("redirect not allowed"), std::string::npos)
        << answer.error().text;
  }
}

TEST_F(CloudRequest, AnyStatusIsAnAnswerAndBodiesAreCapped) {
  auto error = cloudRequestTo(origin(), "/status/500", "", json::Json::object(), 10s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body, "status 500");

  auto large = cloudRequestTo(origin(), "/bytes/1048576", "", json::Json::object(), 10s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->body.size(), cloudResponseCap);
}

TEST_F(CloudRequest, TheTimeOutCoversTheWholeExchange) {
  auto start = std::chrono::steady_clock::now();
  auto answer = cloudRequestTo(origin(), "/stall/100?after=10", "", json::Json::object(), 1s);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(is(answer.error(), ErrorKind::timeout)) << answer.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(CloudResponse, OnlyAnObjectWithOkTrueIsOk) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"ok": true})", true},
      {R"({"ok": true, "x": 1})", true},
      {R"({"ok": false})", false},
      {R"({"ok": "true"})", false},
      {R"({})", false},
      {R"([{"ok": true}])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudResponseOK(c.body), c.ok) << c.body;
}

}  // namespace
}  // namespace tarvo
