// SPDX-License-Identifier: MIT
#include "platform/Bridge.h"

#include <gtest/gtest.h>

namespace nuvrel {
namespace {

// Checks which option values a bridge call reads as integers, and that it reports one settlement
// and no second.
TEST(BridgeCallTest, IntegerOptionsAreIntegersWithinSigned64Bits) {
  auto options = JSON::parse(R"({"a":5,"b":-9223372036854775808,"c":9223372036854775807,
      "d":9223372036854775808,"e":5.0,"f":"5","g":null,"h":true,"i":1e3})");
  BridgeCall call("c1", "cancel", options, nullptr);
  EXPECT_EQ(call.getInt("a"), 5);
  EXPECT_EQ(call.getInt("b"), INT64_MIN);
  EXPECT_EQ(call.getInt("c"), INT64_MAX);
  // 9223372036854775808 is one past INT64_MAX. 5.0 and 1e3 are whole numbers but written as
  // floating point, and they read as no integer, just like a missing key.
  for (const char* key : {"d", "e", "f", "g", "h", "i", "missing"}) EXPECT_FALSE(call.getInt(key)) << key;
  EXPECT_FALSE(call.getString("a"));
}

TEST(BridgeCallTest, SettlesOnce) {
  int settlements = 0;
  CallSettlement last;
  BridgeCall call("c1", "m", JSON::object(), [&](const CallSettlement& s) {
    ++settlements;
    last = s;
  });
  call.reject(RejectCode::invalidArgument, "Must provide the album");
  EXPECT_TRUE(call.isSettled());
  EXPECT_EQ(settlements, 1);
  EXPECT_EQ(last.kind, CallSettlement::Kind::reject);
  EXPECT_EQ(last.message, "Must provide the album");
  EXPECT_EQ(last.code, RejectCode::invalidArgument);
  // The second settlement ends the process; EXPECT_DEATH runs it in a child, so this test goes on.
  EXPECT_DEATH(call.resolve(), "settled exactly once");
}

}  // namespace
}  // namespace nuvrel
