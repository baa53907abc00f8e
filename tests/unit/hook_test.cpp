#include <gtest/gtest.h>

#include <string>

#include "platform/hook.hpp"

namespace tarvo {
namespace {

TEST(Hook, BindsOnceAndASecondBindChangesNothing) {
  Hook<std::string(int)> hook;
  EXPECT_FALSE(hook.bound());
  ASSERT_TRUE(hook.bind([](int n) { return "first " + std::to_string(n); }));
  EXPECT_FALSE(hook.bind([](int) { return std::string("second"); }));
  EXPECT_EQ(hook(1), "first 1");

  // A hook bound from the start (an operation of its own layer) is bound too.
  Hook<int()> initial{[] { return 7; }};
  EXPECT_FALSE(initial.bind([] { return 8; }));
  EXPECT_EQ(initial(), 7);

  // Tests put a fake in place and then put back what was there.
  auto saved = initial.replaceForTests([] { return 9; });
  EXPECT_EQ(initial(), 9);
  initial.replaceForTests(saved);
  EXPECT_EQ(initial(), 7);
}

}  // namespace
}  // namespace tarvo
