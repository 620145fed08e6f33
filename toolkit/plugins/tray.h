// The app's icon in the system tray, with its tooltip and context menu.
#pragma once

#include <QList>
#include <QString>
#include <functional>

#include "toolkit/plugin_registry.h"

namespace toolkit {

struct TrayMenuItem {
  enum class Kind { kNormal, kSeparator };
  // Assigned by the tray when the menu is set; reported back with kMenuItemChosen.
  int id = 0;
  QString key;
  Kind kind = Kind::kNormal;
  QString label;
  bool disabled = false;
};

class Tray : public Plugin {
 public:
  static constexpr char kName[] = "tray";

  enum class EventKind {
    // Desktop trays report clicks, not separate presses and releases.
    kLeftButtonDown,
    kRightButtonDown,
    kMenuItemChosen,
  };
  struct Event {
    EventKind kind;
    int itemId = 0;  // kMenuItemChosen only
  };
  using Listener = std::function<void(const Event&)>;

  // A relative path is taken inside the app's asset folder; an absolute one as it is. False when
  // the file is no picture.
  virtual bool SetIcon(const QString& path) = 0;
  // Plain text, shown as it is even when it looks like markup.
  virtual void SetToolTip(const QString& text) = 0;
  // Replaces the context menu; returns the items with their ids.
  virtual QList<TrayMenuItem> SetContextMenu(QList<TrayMenuItem> items) = 0;
  // Opens the context menu at the pointer; `closed` runs once it has closed.
  virtual void PopUpContextMenu(std::function<void()> closed) = 0;
  // Removes the icon from the tray; SetIcon shows it again.
  virtual void Destroy() = 0;
  // False when the desktop has no tray.
  virtual bool IsAvailable() const = 0;

  virtual int AddListener(Listener listener) = 0;
  virtual void RemoveListener(int id) = 0;
};

}  // namespace toolkit
