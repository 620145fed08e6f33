// The desktop's light or dark preference, as far as it says one.
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <functional>
#include <optional>

class QWidget;

// The freedesktop portal's "color-scheme": true for prefer-dark, false for prefer-light, nothing
// when there is no portal or it states no preference.
std::optional<bool> SystemPrefersDarkTheme();

// Asks the window manager to draw the window's decorations dark or light (X11's
// _GTK_THEME_VARIANT); does nothing on other platforms.
void SetWindowDarkDecorations(QWidget* window, bool dark);

// Calls back whenever the portal reports a change of the colour scheme.
class ThemeChangeWatcher : public QObject {
  Q_OBJECT
 public:
  explicit ThemeChangeWatcher(std::function<void()> changed, QObject* parent = nullptr);

 private slots:
  void OnSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  std::function<void()> changed_;
};
