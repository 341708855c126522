// SPDX-License-Identifier: MIT
#include "apps/shell/ShellOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nuvrel {
namespace {

// The message of parsing `arguments` (after the app folder), or "" when they parse.
std::string errorOf(std::vector<std::string> arguments) {
  // The folder goes in front so that a case fails for its option and not for a missing folder. The
  // vector is the function's own copy, so the caller's list stays as it was.
  arguments.insert(arguments.begin(), "app");
  try {
    ShellOptions::parse(arguments);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(ShellOptionsTest, RefusesOptionValuesOutsideTheSDKsRanges) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  // The numeric cases sit just outside the ranges (101 and -1, 0 and 1001), or hold trailing
  // letters, no text, or a number too large for 32 bits. The message repeats the argument as
  // typed.
  const std::vector<Case> cases = {
      {{"--retries", "101"}, "--retries takes a whole number from 0 to 100, not \"101\""},
      {{"--retries", "-1"}, "--retries takes a whole number from 0 to 100, not \"-1\""},
      {{"--retries", "3x"}, "--retries takes a whole number from 0 to 100, not \"3x\""},
      {{"--retries="}, "--retries takes a whole number from 0 to 100, not \"\""},
      {{"--max-transfers", "0"}, "--max-transfers takes a number from 1 to 1000, not \"0\""},
      {{"--max-transfers", "1001"}, "--max-transfers takes a number from 1 to 1000, not \"1001\""},
      {{"--max-transfers", "9999999999"}, "--max-transfers takes a number from 1 to 1000, not \"9999999999\""},
      {{"--photos-access", "Authorized"},
       "--photos-access takes authorized, denied, restricted, limited or ask, not \"Authorized\""},
      {{"--retries", "1", "--retries", "2"}, "option --retries is given twice"},
      {{"--unknown"}, "unknown option --unknown"},
      {{"--dev=yes"}, "option --dev takes no value"},
      {{"--log"}, "option --log needs a value"},
  };
  for (const auto& [arguments, error] : cases) {
    EXPECT_EQ(errorOf(arguments), error) << testing::PrintToString(arguments);
  }
}

TEST(ShellOptionsTest, LeavesTheSDKItsDefaults) {
  // An absent retry count stays empty because 0 is a valid choice. For transfers, 0 can mean "not
  // given", since the parser refuses it as a value.
  ShellOptions defaults = ShellOptions::parse({"app"});
  EXPECT_EQ(defaults.retries, std::nullopt);
  EXPECT_EQ(defaults.maxTransfers, 0u);
  EXPECT_EQ(defaults.photosAccess, "ask");

  // Mixes both spellings, --name=value and --name value, and puts the folder between options to
  // show that its position is free.
  ShellOptions given = ShellOptions::parse(
      {"--retries=0", "app", "--max-transfers", "1000", "--photos-access", "limited"});
  EXPECT_EQ(given.retries, 0);
  EXPECT_EQ(given.maxTransfers, 1000u);
  EXPECT_EQ(given.photosAccess, "limited");
  // The ends of the ranges belong to them: 100 and 1 parse here, and 0 and 1000 above.
  EXPECT_EQ(errorOf({"--retries", "100", "--max-transfers", "1"}), "");
  EXPECT_EQ(ShellOptions::parse({"app", "--retries", "100"}).retries, 100);
}

}  // namespace
}  // namespace nuvrel
