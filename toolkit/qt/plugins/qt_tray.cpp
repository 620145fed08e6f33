#include "toolkit/qt/plugins/qt_tray.h"

#include <QCursor>
#include <QDir>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QTimer>

namespace toolkit {

QtTray::QtTray(QString assetsDir) : assetsDir_(std::move(assetsDir)) {}

QtTray::~QtTray() = default;

QString QtTray::ResolvePath(const QString& path) const {
  if (QDir::isAbsolutePath(path)) return path;
  const QString prefix = QStringLiteral("assets/");
  return QDir(assetsDir_).filePath(path.startsWith(prefix) ? path.mid(prefix.size()) : path);
}

bool QtTray::SetIcon(const QString& path) {
  // Read now, every image of the file (an ICO may hold several sizes): the same path may name a
  // new picture on the next call.
  QImageReader reader(ResolvePath(path));
  QIcon icon;
  do {
    const QImage image = reader.read();
    if (image.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(image));
  } while (reader.jumpToNextImage());
  if (icon.isNull()) return false;
  if (!icon_) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    icon_->setToolTip(ToolTipFor(toolTip_));
    connect(icon_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) Fire({EventKind::kLeftButtonDown});
              if (reason == QSystemTrayIcon::Context) Fire({EventKind::kRightButtonDown});
            });
  }
  icon_->setIcon(icon);
  icon_->show();
  return true;
}

QString QtTray::ToolTipFor(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  // Spaces and line breaks kept as a plain tool tip shows them.
  return QStringLiteral("<p style=\"white-space:pre\">") + text.toHtmlEscaped() +
         QStringLiteral("</p>");
}

void QtTray::SetToolTip(const QString& text) {
  toolTip_ = text;
  if (icon_) icon_->setToolTip(ToolTipFor(text));
}

QList<TrayMenuItem> QtTray::SetContextMenu(QList<TrayMenuItem> items) {
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName(QStringLiteral("trayMenu"));
  for (TrayMenuItem& item : items) {
    item.id = nextItemId_++;
    if (item.kind == TrayMenuItem::Kind::kSeparator) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(item.label);
    action->setEnabled(!item.disabled);
    const int id = item.id;
    connect(action, &QAction::triggered, this, [this, id] { Fire({EventKind::kMenuItemChosen, id}); });
  }
  // The old menu may be the one whose signal is being delivered right now.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  return items;
}

void QtTray::PopUpContextMenu(std::function<void()> closed) {
  QMenu* menu = menu_.get();
  if (!menu) {
    QTimer::singleShot(0, this, std::move(closed));
    return;
  }
  // QMenu hides before it reports the chosen action; the close is told after that report, so the
  // app still finds the chosen item in the menu it knows.
  auto once = std::make_shared<std::function<void()>>(std::move(closed));
  connect(menu, &QMenu::aboutToHide, this, [this, once] {
    QTimer::singleShot(0, this, [once] {
      if (auto done = std::exchange(*once, {})) done();
    });
  }, Qt::SingleShotConnection);
  connect(menu, &QObject::destroyed, this, [this, once] {
    QTimer::singleShot(0, this, [once] {
      if (auto done = std::exchange(*once, {})) done();
    });
  }, Qt::SingleShotConnection);
  menu->popup(QCursor::pos());
}

void QtTray::Destroy() {
  if (icon_) icon_->hide();
  icon_.reset();
}

bool QtTray::IsAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

int QtTray::AddListener(Listener listener) {
  const int id = nextListenerId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void QtTray::RemoveListener(int id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void QtTray::Fire(const Event& event) {
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners)
    if (listener) listener(event);
}

}  // namespace toolkit
