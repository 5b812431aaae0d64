/*
 * Headless wait cursor. It tracks whether a wait cursor would be on screen and calls the show and
 * hide handlers on each change. It is registered at library start as the factory's singleton under
 * the wait-cursor id. StartWait and StopWait switch the state at once, and PushWait and PopWait
 * save it across a suspension.
 */
#include "guix/nzQKGUIxFormsWait.h"

#include "stan/nzQKStanFactory.h"

namespace qk {

TQKGUIxWaitCursorImpl::~TQKGUIxWaitCursorImpl() { shown_ = false; }

void* TQKGUIxWaitCursorImpl::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKGUIxWaitCursor);
  return TQKComObject::QueryInterface(iid);
}

void TQKGUIxWaitCursorImpl::Show() {
  // The default and other cursor kinds never count as shown, so waiting with them fires no
  // handler; a second Show while shown is ignored too.
  if (cursor_ == gcrOther || cursor_ == gcrDefault || shown_) return;
  shown_ = true;
  if (onShow_) onShow_();
}

void TQKGUIxWaitCursorImpl::Hide() {
  if (!shown_) return;
  shown_ = false;
  if (onHide_) onHide_();
}

void TQKGUIxWaitCursorImpl::StartWait() {
  if (QKGUIDisabled()) return;
  Show();
}

void TQKGUIxWaitCursorImpl::StopWait() {
  if (QKGUIDisabled()) return;
  // Without an event loop there is no delayed restore: the cursor goes at once.
  Hide();
}

void TQKGUIxWaitCursorImpl::PushWait() {
  if (QKGUIDisabled()) return;
  // Only one level is saved: a second PushWait before PopWait records the already hidden state, so
  // the matching PopWait shows nothing.
  suspended_ = shown_ ? 1 : 0;
  Hide();
}

void TQKGUIxWaitCursorImpl::PopWait() {
  if (QKGUIDisabled()) return;
  if (suspended_) Show();
  suspended_ = 0;
}

namespace {
void RegisterGUIx() {
  QKRegisterFactory<TQKGUIxWaitCursorImpl>(IQKGUIxWaitCursor::IID, "TQKGUIxWaitCursorImpl", fiSingleton);
}
}  // namespace

void QKGUIxRegister() { QKAddStartupHook(&RegisterGUIx); }

}  // namespace qk
