// GUI services the library calls: the wait cursor and the login dialog. They
// are obtained through the object factory; the library registers headless
// defaults (QKGUIxRegister) and a GUI layer may register its own
// implementations under the same ids instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "stan/nzQKStanIntf.h"

namespace qk {

enum class TQKGUIxScreenCursor : uint8_t { gcrDefault, gcrHourGlass, gcrSQLWait, gcrOther };
using enum TQKGUIxScreenCursor;

// The process-wide wait cursor. Every operation except the property accessors
// does nothing while GUI reactions are disabled (QKGUIDisabled()).
struct IQKGUIxWaitCursor : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2201);
  virtual void StartWait() = 0;
  virtual void StopWait() = 0;
  virtual void PushWait() = 0;  // suspend
  virtual void PopWait() = 0;   // resume
  virtual TQKGUIxScreenCursor GetScreenCursor() = 0;
  virtual void SetScreenCursor(TQKGUIxScreenCursor c) = 0;
  virtual void SetOnShow(std::function<void()> h) = 0;
  virtual void SetOnHide(std::function<void()> h) = 0;
  // Whether the wait cursor is on screen now.
  virtual bool Showing() = 0;
};

// One editable login parameter (name, value, whether it is a secret).
struct TQKGUIxLoginItem {
  std::string name;
  std::string value;
  bool secret = false;
};

// Asks the user for login parameters; false when the user cancels.
struct IQKGUIxLoginDialog : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2200);
  virtual bool Execute(const std::string& connectionName, std::vector<TQKGUIxLoginItem>& items) = 0;
};

// Provider of the default login dialog: asked for without raising; absent in
// a headless program.
struct IQKGUIxDefaultLoginDialogProvider : virtual IQKUnknown {
  QK_INTERFACE_ID(0x2204);
  virtual TQKPtr<IQKGUIxLoginDialog> CreateLoginDialog() = 0;
};

// Registers the headless defaults: the wait cursor singleton (2201). Idempotent;
// takes effect at QKLibraryStart.
void QKGUIxRegister();

}  // namespace qk
