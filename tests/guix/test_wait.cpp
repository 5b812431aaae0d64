/*
 * Checks that two QKCreateInterface calls return one wait-cursor object and that nested StartWait,
 * PushWait/PopWait and StopWait call the show and hide handlers twice each, while silent mode and
 * StartWait from another thread leave it hidden.
 */
#include <gtest/gtest.h>

#include <thread>

#include "guix/nzQKGUIxIntf.h"
#include "stan/nzQKStanFactory.h"

using namespace qk;

TEST(WaitCursor, FactorySingletonAndHandlers) {
  QKGUIxRegister();
  QKLibraryStart();
  auto a = QKCreateInterface<IQKGUIxWaitCursor>();
  auto b = QKCreateInterface<IQKGUIxWaitCursor>();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Get(), b.Get());
  int shows = 0, hides = 0;
  a->SetOnShow([&] { ++shows; });
  a->SetOnHide([&] { ++hides; });
  a->StartWait();
  a->StartWait();
  EXPECT_TRUE(a->Showing());
  a->PushWait();
  EXPECT_FALSE(a->Showing());
  a->PopWait();
  EXPECT_TRUE(a->Showing());
  a->StopWait();
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(hides, 2);
  // Silent mode and other threads change nothing.
  QKSetSilentMode(true);
  a->StartWait();
  EXPECT_FALSE(a->Showing());
  QKSetSilentMode(false);
  std::thread([&] { a->StartWait(); }).join();
  EXPECT_FALSE(a->Showing());
  // Cleared so the shared object keeps no handlers that capture this test's locals.
  a->SetOnShow(nullptr);
  a->SetOnHide(nullptr);
}
