// The Qt wait cursor: the stop delay measured on a fake clock (no flicker for
// back-to-back operations, restore after 50 ms, wrap of the tick counter),
// suspend and resume, silent mode and other threads, the real timer on the
// event loop; the about box's version text; the options-dialog base.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "guix/qt/nzQKGUIxFormsfAbout.h"
#include "guix/qt/nzQKGUIxFormsfOptsBase.h"
#include "guix/qt/nzQKGUIxQtWait.h"
#include "stan/nzQKStanFactory.h"

namespace {

using namespace qk;

Qt::CursorShape ScreenShape() {
  // The service shows a wait through the application's override cursor. With no override the
  // screen has the default arrow.
  const QCursor* c = QGuiApplication::overrideCursor();
  return c ? c->shape() : Qt::ArrowCursor;
}

class QtWait : public ::testing::Test {
 protected:
  void SetUp() override {
    // AddRef gives the test the reference that TearDown's Release drops. The tick source makes the
    // service read now_ as its millisecond clock, so tests move time by hand and call TimerTick.
    // The show and hide hooks count the cursor changes.
    w_ = new TQKGUIxQtWaitCursorImpl();
    w_->AddRef();
    w_->SetTickSource([this] { return now_; });
    w_->SetOnShow([this] { ++shows_; });
    w_->SetOnHide([this] { ++hides_; });
  }
  void TearDown() override {
    w_->Release();
    // Every test must end with no override cursor.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the service left its cursor behind";
  }
  TQKGUIxQtWaitCursorImpl* w_ = nullptr;
  uint32_t now_ = 1000;
  int shows_ = 0, hides_ = 0;
};

TEST_F(QtWait, FactoryGivesTheQtServiceAsSingleton) {
  auto a = QKCreateInterface<IQKGUIxWaitCursor>();
  auto b = QKCreateInterface<IQKGUIxWaitCursor>();
  ASSERT_TRUE(a);
  // Both requests return one object, and that object is the Qt implementation.
  EXPECT_EQ(a.Get(), b.Get());
  EXPECT_NE(dynamic_cast<TQKGUIxQtWaitCursorImpl*>(a.Get()), nullptr);
}

TEST_F(QtWait, StartStopStartWithin20msKeepsTheCursorWithoutHide) {
  // Traced: the stop at 1000 arms a 50 ms delay, and the tick at 1010 does nothing. The restart at
  // 1020 clears the pending stop, so the cursor never leaves and only one show is counted. The
  // later stop hides it after 50 ms.
  w_->StartWait();
  EXPECT_EQ(ScreenShape(), Qt::BusyCursor);
  w_->StopWait();
  now_ += 10;
  w_->TimerTick();
  now_ += 10;
  w_->StartWait();
  EXPECT_FALSE(w_->StopPending());
  now_ += 100;
  w_->TimerTick();
  EXPECT_EQ(ScreenShape(), Qt::BusyCursor);
  EXPECT_EQ(shows_, 1);
  EXPECT_EQ(hides_, 0);
  w_->StopWait();
  now_ += 50;
  w_->TimerTick();
  EXPECT_EQ(hides_, 1);
}

TEST_F(QtWait, RestoresOnlyAfterTheDelay) {
  w_->StartWait();
  w_->StopWait();
  // 49 ms after the stop the cursor is still up. At exactly 50 ms it is removed.
  now_ += 49;
  w_->TimerTick();
  EXPECT_TRUE(w_->Showing());
  EXPECT_TRUE(w_->StopPending());
  now_ += 1;
  w_->TimerTick();
  EXPECT_FALSE(w_->Showing());
  EXPECT_FALSE(w_->StopPending());
  EXPECT_EQ(ScreenShape(), Qt::ArrowCursor);
  EXPECT_EQ(hides_, 1);
}

TEST_F(QtWait, TheDelayIsMeasuredAcrossTheTickCounterWrap) {
  // Elapsed time uses unsigned 32-bit subtraction. 0x10 - 0xFFFFFFF0 wraps to 0x20 = 32 ms, which
  // is too early; 0x22 - 0xFFFFFFF0 = 0x32 = 50 ms, which is enough.
  now_ = 0xFFFFFFF0u;
  w_->StartWait();
  w_->StopWait();
  now_ = 0x10;  // 32 ms later
  w_->TimerTick();
  EXPECT_TRUE(w_->Showing());
  now_ = 0x22;  // 50 ms later
  w_->TimerTick();
  EXPECT_FALSE(w_->Showing());
}

TEST_F(QtWait, CursorKinds) {
  // gcrHourGlass maps to Qt::WaitCursor, while the default kind shown above maps to BusyCursor.
  w_->SetScreenCursor(gcrHourGlass);
  w_->StartWait();
  EXPECT_EQ(ScreenShape(), Qt::WaitCursor);
  w_->StopWait();
  now_ += 50;
  w_->TimerTick();
  // gcrOther changes nothing; gcrDefault is the screen's own cursor already.
  for (TQKGUIxScreenCursor c : {gcrOther, gcrDefault}) {
    w_->SetScreenCursor(c);
    w_->StartWait();
    EXPECT_FALSE(w_->Showing());
  }
  EXPECT_EQ(shows_, 1);
}

TEST_F(QtWait, SuspendAndResumeKeepAPendingStop) {
  // Counter trace: PushWait hides (hides 1) and PopWait shows again (shows 2). A stop pending at
  // Push is dropped while suspended and re-armed by Pop (shows 3), and the tick 50 ms later hides
  // (hides 3). A Push and Pop with nothing showing changes neither count.
  w_->StartWait();
  w_->PushWait();
  EXPECT_FALSE(w_->Showing());
  EXPECT_EQ(hides_, 1);
  w_->PopWait();
  EXPECT_TRUE(w_->Showing());
  EXPECT_FALSE(w_->StopPending());
  // Suspended with a stop pending: resume shows it and re-arms the stop.
  w_->StopWait();
  w_->PushWait();
  EXPECT_FALSE(w_->StopPending());
  w_->PopWait();
  EXPECT_TRUE(w_->Showing());
  EXPECT_TRUE(w_->StopPending());
  now_ += 50;
  w_->TimerTick();
  EXPECT_FALSE(w_->Showing());
  // Nothing on screen when suspended: resume shows nothing.
  w_->PushWait();
  w_->PopWait();
  EXPECT_FALSE(w_->Showing());
  EXPECT_EQ(shows_, 3);
  EXPECT_EQ(hides_, 3);
}

TEST_F(QtWait, SilentModeAndOtherThreadsDoNothing) {
  // Silent mode sets no cursor. Calls from another thread have no effect: StartWait there shows
  // nothing, and StopWait there leaves no pending stop. The last stop and tick clear the cursor
  // for TearDown.
  QKSetSilentMode(true);
  w_->StartWait();
  EXPECT_EQ(ScreenShape(), Qt::ArrowCursor);
  QKSetSilentMode(false);
  std::thread([this] { w_->StartWait(); }).join();
  EXPECT_FALSE(w_->Showing());
  w_->StartWait();
  std::thread([this] { w_->StopWait(); }).join();
  EXPECT_FALSE(w_->StopPending());
  EXPECT_EQ(shows_, 1);
  w_->StopWait();
  now_ += 50;
  w_->TimerTick();
}

TEST_F(QtWait, TheRealTimerRestoresOnTheEventLoop) {
  // Without a tick source the service relies on its own timer, which fires only while the event
  // loop runs; the loop gives up after 2 s. Requiring 40 ms rather than 50 allows for timer
  // granularity.
  w_->SetTickSource(nullptr);
  w_->StartWait();
  w_->StopWait();
  QElapsedTimer t;
  t.start();
  while (w_->Showing() && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_FALSE(w_->Showing());
  EXPECT_GE(t.elapsed(), 40);
  EXPECT_EQ(hides_, 1);
}

TEST_F(QtWait, DestroyingTheServiceRestoresTheCursor) {
  // The stop is still pending when the fixture releases the service.
  w_->StartWait();
  w_->StopWait();
  // TearDown releases it and checks that no override cursor is left.
}

// ---------------------------------------------------------------------------
// Dialogs
// ---------------------------------------------------------------------------

TEST(QtDialogs, AboutBoxShowsThePreReleaseVersionText) {
  namespace fs = std::filesystem;
  // A per-process directory keeps parallel runs apart. The module file and its '.version' sidecar
  // hold the fields that the box shows.
  const fs::path dir = fs::temp_directory_path() / ("qk_about_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path module = dir / "module.bin";
  std::ofstream(module) << "x";
  std::ofstream(module.string() + ".version") << "[VersionInfo]\nFileDescription=Qorvik Speed Tester\n"
                                                 "FileVersion=3.1.4\nFixedFileVersion=3.1.4.27\nPreRelease=1\n"
                                                 "LegalCopyright=Copyright (c) Velnora\nComments=https://example.org/qorvik\n";
  TfrmQKGUIxFormsAbout box(module.string());
  // The version label joins FileVersion, the fourth part of FixedFileVersion as the build, and
  // 'Beta' for PreRelease=1. The title is the description plus ' About' unless a caption is
  // passed.
  EXPECT_EQ(box.VersionLabel()->text(), "3.1.4 (Build 27) Beta");
  EXPECT_EQ(box.ProductLabel()->text(), "Qorvik Speed Tester");
  EXPECT_EQ(box.windowTitle(), "Qorvik Speed Tester About");
  EXPECT_EQ(box.LegalLabel()->text(), "Copyright (c) Velnora");
  EXPECT_TRUE(box.LinkLabel()->text().contains("https://example.org/qorvik"));
  EXPECT_TRUE(box.CancelButton()->isHidden());
  TfrmQKGUIxFormsAbout captioned(module.string(), "About the tester");
  EXPECT_EQ(captioned.windowTitle(), "About the tester");
  // EXPECT does not abort, so this cleanup runs even after a failed check.
  fs::remove_all(dir);
}

TEST(QtDialogs, OptionsBase) {
  TfrmQKGUIxFormsOptsBase d;
  EXPECT_EQ(d.windowTitle(), "Options");
  EXPECT_EQ(d.TitleLabel()->text(), "Qorvik Options");
  // OK is the default button, and clicking it sets result() to Accepted.
  EXPECT_TRUE(d.OKButton()->isDefault());
  EXPECT_EQ(d.CancelButton()->text(), "Cancel");
  d.show();
  d.OKButton()->click();
  EXPECT_EQ(d.result(), QDialog::Accepted);
}

}  // namespace
