// What a page shows when its web view could not be made or its page not loaded: an icon, a
// title, the page's address (cards), the failure's text in at most two lines, and the page's
// buttons (retry, open elsewhere).
#pragma once

#include <QFrame>
#include <optional>

#include "app/core/views/icons.h"

class QHBoxLayout;
class QPushButton;

class LoadErrorView : public QFrame {
  Q_OBJECT
 public:
  enum class Style {
    kPage,  // fills a page: an error icon, centred texts, filled buttons centred below
    kCard,  // a rounded card inside a screen: a cloud-off icon, outlined buttons side by side
  };

  // name prefixes the object names: "<name>Error" for the view, "<name>ErrorText" for the
  // failure's text (shown only when not empty).
  LoadErrorView(Style style, const QString& name, const QString& title,
                const std::optional<QString>& errorText,
                const std::optional<QString>& address = std::nullopt, QWidget* parent = nullptr);

  QPushButton* addButton(const QString& text, Icon icon, const QString& objectName);

 private:
  Style _style;
  QHBoxLayout* _buttons;
};
