/*
 * Qt wait cursor, registered under the wait-cursor id in place of the headless one. StartWait puts
 * an override cursor up at once, while StopWait only arms a stop that the repeating timer, or a
 * manual TimerTick when there is no event loop, carries out once kStopDelay ticks have passed. A
 * StartWait within that delay cancels the stop, so short gaps between waits leave the cursor up.
 * PushWait takes the cursor down and records whether it was up and whether a stop was pending;
 * PopWait brings both back.
 */
#include "guix/qt/nzQKGUIxQtWait.h"

#include <QCursor>
#include <QGuiApplication>
#include <QTimer>

#include "stan/nzQKStanFactory.h"
#include "stan/nzQKStanUtil.h"

namespace qk {

namespace {

// The platform cursor of a cursor kind; false for gcrOther (changes nothing).
bool ShapeOf(TQKGUIxScreenCursor c, Qt::CursorShape& shape) {
  switch (c) {
    case gcrDefault: shape = Qt::ArrowCursor; return true;
    case gcrHourGlass: shape = Qt::WaitCursor; return true;
    case gcrSQLWait: shape = Qt::BusyCursor; return true;
    case gcrOther: return false;
  }
  return false;
}

// A core application without a GUI counts as none: no override cursor is touched, but the state
// and handlers still change.
bool HaveGuiApp() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

// The shape on screen: the top override cursor, or the default arrow.
Qt::CursorShape ScreenShape() {
  if (!HaveGuiApp()) return Qt::ArrowCursor;
  const QCursor* c = QGuiApplication::overrideCursor();
  return c ? c->shape() : Qt::ArrowCursor;
}

}  // namespace

TQKGUIxQtWaitCursorImpl::TQKGUIxQtWaitCursorImpl() = default;

TQKGUIxQtWaitCursorImpl::~TQKGUIxQtWaitCursorImpl() {
  // Leaves the default cursor and no timer behind; no handler runs any more.
  onShow_ = nullptr;
  onHide_ = nullptr;
  if (timer_ && QCoreApplication::instance()) timer_->stop();
  if (overridden_ && HaveGuiApp()) QGuiApplication::restoreOverrideCursor();
  overridden_ = false;
}

void* TQKGUIxQtWaitCursorImpl::QueryInterface(const TQKGUID& iid) noexcept {
  QK_QI(IQKGUIxWaitCursor);
  return TQKComObject::QueryInterface(iid);
}

void TQKGUIxQtWaitCursorImpl::SetTickSource(TQKGUIxTickSource ticks) { ticks_ = std::move(ticks); }

uint32_t TQKGUIxQtWaitCursorImpl::Now() const { return ticks_ ? ticks_() : QKGetTickCount(); }

void TQKGUIxQtWaitCursorImpl::Show() {
  Qt::CursorShape shape;
  if (!ShapeOf(cursor_, shape)) return;
  // When the screen already shows this shape, nothing is pushed and neither the state nor the
  // handlers change.
  if (ScreenShape() == shape) return;
  if (onShow_) onShow_();
  if (HaveGuiApp()) {
    // Only one override level is held: a second Show replaces the shape instead of stacking it, so
    // a single restore removes it.
    if (overridden_) QGuiApplication::changeOverrideCursor(QCursor(shape));
    else QGuiApplication::setOverrideCursor(QCursor(shape));
  }
  // Set even without a GUI application, so a later Restore still fires the hide handler.
  overridden_ = true;
}

void TQKGUIxQtWaitCursorImpl::Restore() {
  if (!overridden_) return;
  if (HaveGuiApp()) QGuiApplication::restoreOverrideCursor();
  overridden_ = false;
  if (onHide_) onHide_();
}

void TQKGUIxQtWaitCursorImpl::ArmStop() {
  // The stop time is refreshed on every StopWait, even with a stop already pending, so the delay
  // counts from the latest call.
  stopTick_ = Now();
  if (stopPending_) return;
  stopPending_ = true;
  if (!QCoreApplication::instance()) return;  // no event loop: TimerTick is called by hand
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(int(kStopDelay));
    // The timer repeats and TimerTick checks the elapsed ticks itself. After a second StopWait 30
    // ticks into the delay, the next timeout comes too early and the stop waits for the one after
    // it.
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { TimerTick(); });
  }
  timer_->start();
}

void TQKGUIxQtWaitCursorImpl::CancelStop() {
  stopPending_ = false;
  if (timer_) timer_->stop();
}

void TQKGUIxQtWaitCursorImpl::StartWait() {
  if (QKGUIDisabled()) return;
  // Cancelling first keeps a pending stop from taking down the cursor that is about to be shown.
  CancelStop();
  Show();
}

void TQKGUIxQtWaitCursorImpl::StopWait() {
  if (QKGUIDisabled()) return;
  ArmStop();
}

void TQKGUIxQtWaitCursorImpl::TimerTick() {
  if (!stopPending_) return;
  if (!QKIntervalElapsed(stopTick_, kStopDelay, Now())) return;
  CancelStop();
  Restore();
}

void TQKGUIxQtWaitCursorImpl::PushWait() {
  if (QKGUIDisabled()) return;
  // The pending stop is recorded before CancelStop clears it below.
  suspended_ = !overridden_   ? TSuspended::none
               : stopPending_ ? TSuspended::shownStopPending
                              : TSuspended::shown;
  CancelStop();
  Restore();
}

void TQKGUIxQtWaitCursorImpl::PopWait() {
  if (QKGUIDisabled()) return;
  const TSuspended s = suspended_;
  suspended_ = TSuspended::none;
  if (s == TSuspended::none) return;
  Show();
  // Re-arming starts the full delay again from now, not the remainder that was left at PushWait.
  if (s == TSuspended::shownStopPending) ArmStop();
}

namespace {
void RegisterQtGUIx() {
  QKRegisterFactory<TQKGUIxQtWaitCursorImpl>(IQKGUIxWaitCursor::IID, "TQKGUIxQtWaitCursorImpl", fiSingleton);
}
}  // namespace

void QKGUIxQtRegister() {
  // The headless default first, so that this registration replaces it.
  QKGUIxRegister();
  QKAddStartupHook(&RegisterQtGUIx);
}

}  // namespace qk
