// The wait cursor service of a program without a screen: it keeps the state
// the library and tests can observe (shown, suspended, stop pending) and
// fires the show and hide handlers; a GUI layer adds the real cursor and the
// 50 ms stop timer on top of the same behaviour.
#pragma once

#include <mutex>

#include "guix/nzQKGUIxIntf.h"

namespace qk {

class TQKGUIxWaitCursorImpl : public TQKComObject, public IQKGUIxWaitCursor {
 public:
  ~TQKGUIxWaitCursorImpl() override;
  void* QueryInterface(const TQKGUID& iid) noexcept override;
  std::string ClassName() const override { return "TQKGUIxWaitCursorImpl"; }

  void StartWait() override;
  void StopWait() override;
  void PushWait() override;
  void PopWait() override;
  TQKGUIxScreenCursor GetScreenCursor() override { return cursor_; }
  void SetScreenCursor(TQKGUIxScreenCursor c) override { cursor_ = c; }
  void SetOnShow(std::function<void()> h) override { onShow_ = std::move(h); }
  void SetOnHide(std::function<void()> h) override { onHide_ = std::move(h); }
  bool Showing() override { return shown_; }

 private:
  void Show();
  void Hide();
  TQKGUIxScreenCursor cursor_ = gcrSQLWait;
  bool shown_ = false;
  int suspended_ = 0;  // 0 none, 1 shown when suspended
  std::function<void()> onShow_, onHide_;
};

}  // namespace qk
