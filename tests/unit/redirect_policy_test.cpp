#include <gtest/gtest.h>

#include "foundation/http_client.hpp"
#include "foundation/url.hpp"

namespace tarvo {
namespace {

TEST(Url, ResolvesEveryKindOfLocation) {
  auto base = parseUrl("https://github.com/ollama/ollama/releases/download/v1/x.zip?a=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"https://objects.githubusercontent.com/p?q=1",
       "https://objects.githubusercontent.com/p?q=1"},
      {"//codeload.github.com/z", "https://codeload.github.com/z"},
      {"/other/path", "https://github.com/other/path"},
      {"sibling.zip", "https://github.com/ollama/ollama/releases/download/v1/sibling.zip"},
      {"../v2/y.zip", "https://github.com/ollama/ollama/releases/download/v2/y.zip"},
      {"/a/./b/../c", "https://github.com/a/c"},
      {"HTTP://Example.COM:8080/x", "http://example.com:8080/x"},
      {"?page=2", "https://github.com/ollama/ollama/releases/download/v1/x.zip?page=2"},
  };
  for (const auto& c : cases) {
    auto next = resolveUrl(*base, c.reference);
    ASSERT_TRUE(next) << c.reference;
    EXPECT_EQ(next->text(), c.expected) << c.reference;
  }
  EXPECT_EQ(parseUrl("https://[::1]:8443/x")->host, "::1");
  EXPECT_EQ(parseUrl("https://user@host.example:1/")->host, "host.example");
  EXPECT_FALSE(parseUrl("not a url"));
  EXPECT_FALSE(parseUrl("https://:80/x"));
  EXPECT_FALSE(parseUrl("https://host:8x/"));
}

struct PolicyCase {
  const char* url;
  std::size_t chain;
  const char* error;  // empty: followed
};

void expectPolicy(const RedirectPolicy& policy, const PolicyCase& c) {
  auto next = parseUrl(c.url);
  ASSERT_TRUE(next) << c.url;
  auto refused = policy(*next, c.chain);
  if (c.error[0] == '\0') {
    EXPECT_FALSE(refused) << c.url << " " << (refused ? refused->text : "");
  } else {
    ASSERT_TRUE(refused) << c.url;
    EXPECT_EQ(refused->text, c.error) << c.url;
  }
}

TEST(RedirectPolicy, GeneralDownloadsStayOnGitHubOverHttps) {
  auto policy = safeClient(std::chrono::minutes(45)).checkRedirect;
  PolicyCase cases[] = {
      {"https://github.com/x", 1, ""},
      {"https://github.com:443/x", 1, ""},
      {"https://codeload.github.com/x", 1, ""},
      {"https://objects.githubusercontent.com/x", 1, ""},
      {"https://release-assets.githubusercontent.com/x", 7, ""},
      {"https://release-assets.githubusercontent.com/x", 8, "invalid download redirect"},
      {"https://githubusercontent.com/x", 1, "unexpected redirect host"},
      {"https://evilgithubusercontent.com/x", 1, "unexpected redirect host"},
      {"https://github.com.evil.example/x", 1, "unexpected redirect host"},
      {"https://api.github.com/x", 1, "unexpected redirect host"},
      {"https://huggingface.co/x", 1, "unexpected redirect host"},
      {"http://github.com/x", 1, "invalid download redirect"},
      {"ftp://github.com/x", 1, "invalid download redirect"},
  };
  for (const auto& c : cases) expectPolicy(policy, c);
}

TEST(RedirectPolicy, HuggingFaceDownloadsStayOnItsDomains) {
  HttpClient client = safeHFClient();
  EXPECT_EQ(client.timeout.count(), 0);
  EXPECT_EQ(client.stallTimeout, downloadStallTimeout);
  PolicyCase cases[] = {
      {"https://huggingface.co/x", 1, ""},
      {"https://cdn-lfs.huggingface.co/x", 1, ""},
      {"https://hf.co/x", 1, ""},
      {"https://cas-bridge.xethub.hf.co/x", 7, ""},
      {"https://cas-bridge.xethub.hf.co/x", 8, "invalid download redirect"},
      {"https://nothuggingface.co/x", 1, "unexpected redirect host"},
      {"https://github.com/x", 1, "unexpected redirect host"},
      {"http://huggingface.co/x", 1, "invalid download redirect"},
  };
  for (const auto& c : cases) expectPolicy(client.checkRedirect, c);
}

TEST(RedirectPolicy, OnlyClientsWithoutADeadlineGetTheStallGuard) {
  EXPECT_EQ(safeClient(std::chrono::seconds(0)).stallTimeout, downloadStallTimeout);
  EXPECT_EQ(safeClient(std::chrono::minutes(45)).stallTimeout.count(), 0);
}

}  // namespace
}  // namespace tarvo
