// An in-window dialog: a rounded card in the middle of the window with an optional title (and
// close button), a message or any content, and a row of actions that each close it with their
// result. Open it with open(); it never runs an event loop of its own.
#pragma once

#include <QVariant>
#include <optional>

#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/popup.h"

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

class OverlayDialog : public Popup {
  Q_OBJECT
 public:
  explicit OverlayDialog(QWidget* parent = nullptr);

  void setTitle(const QString& title, std::optional<Icon> icon = {});
  // An icon button at the title's end that closes the dialog with `result`.
  QToolButton* setCloseButton(const QVariant& result);
  void setMessage(const QString& message);
  // Extra content below the message (owned).
  void setBody(QWidget* body);
  // A button in the action row (in call order) that closes the dialog with `result`.
  QPushButton* addAction(const QString& text, ButtonKind kind, const QVariant& result);
  // A button that only runs `pressed` (it may close the dialog itself).
  QPushButton* addAction(const QString& text, ButtonKind kind, std::function<void()> pressed);
  // The card's own colours (the session dialog's dark style).
  void setCardColor(const QColor& background);
  void setMaxWidth(int width) { maxWidth_ = width; }

  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }

 protected:
  QRect contentRect(const QRect& area) const override;

 private:
  QWidget* card_;
  QVBoxLayout* column_;
  QHBoxLayout* titleRow_;
  QLabel* titleIcon_;
  QLabel* title_;
  QLabel* message_;
  QWidget* body_ = nullptr;
  QHBoxLayout* actions_;
  int maxWidth_ = 420;
};
