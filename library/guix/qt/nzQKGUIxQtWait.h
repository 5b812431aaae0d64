// The wait cursor on a Qt screen: the library's IQKGUIxWaitCursor service
// with the application's override cursor as the screen cursor and a 50 ms
// periodic QTimer that restores the default cursor only when no new wait
// started since the last stop request, so back-to-back operations do not
// make the cursor flicker.
//
// Threads: driven from the main thread only. Every operation except the
// property accessors returns at once while QKGUIDisabled() (silent mode or a
// call from another thread).
//
// Invariants: Showing() is true exactly while this service has an override
// cursor on Qt's override stack (one entry at most); StopPending() is true
// exactly while the restore timer is armed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "guix/nzQKGUIxIntf.h"

class QTimer;

namespace qk {

class TQKGUIxQtWaitCursorImpl : public TQKComObject, public IQKGUIxWaitCursor {
 public:
  // Milliseconds between a stop request and the restore of the default cursor.
  static constexpr uint32_t kStopDelay = 50;
  using TQKGUIxTickSource = std::function<uint32_t()>;

  TQKGUIxQtWaitCursorImpl();
  ~TQKGUIxQtWaitCursorImpl() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKGUIxQtWaitCursorImpl"; }

  void StartWait() override;
  void StopWait() override;
  void PushWait() override;
  void PopWait() override;
  TQKGUIxScreenCursor GetScreenCursor() override { return cursor_; }
  void SetScreenCursor(TQKGUIxScreenCursor c) override { cursor_ = c; }
  void SetOnShow(std::function<void()> h) override { onShow_ = std::move(h); }
  void SetOnHide(std::function<void()> h) override { onHide_ = std::move(h); }
  bool Showing() override { return overridden_; }

  // The millisecond clock the stop delay is measured with (QKGetTickCount
  // unless replaced; tests give a fake one). An empty source restores it.
  void SetTickSource(TQKGUIxTickSource ticks);
  bool StopPending() const noexcept { return stopPending_; }
  // One tick of the restore timer: restores the default cursor when at least
  // kStopDelay ms have passed since the last stop request.
  void TimerTick();

 private:
  enum class TSuspended : uint8_t { none, shown, shownStopPending };
  void Show();
  void Restore();
  void ArmStop();
  void CancelStop();
  uint32_t Now() const;

  TQKGUIxScreenCursor cursor_ = gcrSQLWait;
  std::function<void()> onShow_, onHide_;
  TQKGUIxTickSource ticks_;
  std::unique_ptr<QTimer> timer_;  // created on the first stop request
  uint32_t stopTick_ = 0;
  bool stopPending_ = false;
  bool overridden_ = false;
  TSuspended suspended_ = TSuspended::none;
};

// Registers the Qt wait cursor as the process's IQKGUIxWaitCursor (it
// replaces the headless one). Call before or after QKLibraryStart, from the
// thread that runs the Qt event loop.
void QKGUIxQtRegister();

}  // namespace qk
