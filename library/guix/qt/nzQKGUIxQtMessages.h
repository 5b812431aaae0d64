// The application's standard error display on a Qt screen: a modal message
// box with the exception's message. Tests and unattended programs replace the
// display with their own routine; in silent mode or off the main thread the
// text goes to standard error instead of a box.
#pragma once

#include <exception>
#include <functional>
#include <string>

class QWidget;

namespace qk {

// What shows an error: the parent window (may be null) and the message.
using TQKGUIxErrorDisplay = std::function<void(QWidget* parent, const std::string& message)>;

// Shows the exception's message (what()).
void QKGUIxShowException(QWidget* parent, const std::exception& e);
// Shows a message as the error display does.
void QKGUIxShowError(QWidget* parent, const std::string& message);
// Replaces the display (empty: the message box again). Main thread only.
void QKGUIxSetErrorDisplay(TQKGUIxErrorDisplay display);

}  // namespace qk
