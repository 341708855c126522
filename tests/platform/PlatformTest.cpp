// SPDX-License-Identifier: MIT
#include "platform/Platform.h"

#include <gtest/gtest.h>

#include "fakes/FakePlatform.h"

namespace nuvrel {
namespace {

TEST(PlatformDeathTest, AnIncompleteSetIsNeverInstalled) {
  FakePlatform fake;
  Platform partial = fake.platform();
  partial.photos = nullptr;
  partial.log = nullptr;
  EXPECT_DEATH(Platform::install(std::make_shared<const Platform>(partial)), "the platform lacks photos, log");
  EXPECT_DEATH(Platform::install(nullptr), "the platform lacks every service");
  EXPECT_EQ(fake.platform().missingServices(), "");
}

TEST(PlatformTest, ShutdownStopsThePlatformAndRestorePutsTheSetBack) {
  std::shared_ptr<const Platform> installed;
  {
    FakePlatform fake;
    installed = Platform::current();
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->log, fake.log);

    auto running = Platform::shutdown();
    EXPECT_EQ(running, installed);
    EXPECT_FALSE(Platform::current());
    logLine("dropped while stopped");
    Platform::restore(running);
    EXPECT_EQ(Platform::current(), installed);
    EXPECT_TRUE(fake.log->lines().empty());
  }
  // The fake put back the state it found: stopped, as before any install.
  EXPECT_FALSE(Platform::current());
}

}  // namespace
}  // namespace nuvrel
