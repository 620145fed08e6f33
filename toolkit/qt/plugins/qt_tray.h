// The tray on QSystemTrayIcon, with a QMenu the app pops up itself on a right click.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

#include "toolkit/plugins/tray.h"

class QMenu;
class QSystemTrayIcon;

namespace toolkit {

class QtTray final : public QObject, public Tray {
  Q_OBJECT
 public:
  // assetsDir: the app's asset folder (data/assets); the app names its files "assets/NAME".
  explicit QtTray(QString assetsDir);
  ~QtTray() override;

  bool SetIcon(const QString& path) override;
  void SetToolTip(const QString& text) override;
  QList<TrayMenuItem> SetContextMenu(QList<TrayMenuItem> items) override;
  void PopUpContextMenu(std::function<void()> closed) override;
  void Destroy() override;
  bool IsAvailable() const override;
  int AddListener(Listener listener) override;
  void RemoveListener(int id) override;

  // The file a path names: relative paths inside the asset folder, absolute ones as they are.
  QString ResolvePath(const QString& path) const;
  // What the icon is given for a plain tool tip: Qt shows a text that looks like markup as rich
  // text, so such a text becomes the markup of itself.
  static QString ToolTipFor(const QString& text);

 private:
  void Fire(const Event& event);

  QString assetsDir_;
  QString toolTip_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  int nextItemId_ = 1;
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListenerId_ = 1;
};

}  // namespace toolkit
