/*
 * Refuses drags at two levels: an application-wide event filter ends each drag event, and the X
 * property that invites drags is deleted from native windows. The constructor covers windows that
 * already have a platform window; later ones reach Unadvertise through the same filter when their
 * surface is created.
 */
#include "toolkit/qt/drop_refusal.h"

#include <xcb/xcb.h>

#include <QDropEvent>
#include <QGuiApplication>
#include <QPlatformSurfaceEvent>
#include <QWindow>
#include <cstdlib>

namespace toolkit {

DropRefusal::DropRefusal(QObject* parent) : QObject(parent) {
  QCoreApplication::instance()->installEventFilter(this);
  for (QWindow* window : QGuiApplication::allWindows()) {
    // Without a handle there is no X window yet, and winId() would create one; such a window is
    // caught at SurfaceCreated.
    if (window->handle()) Unadvertise(window);
  }
}

bool DropRefusal::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      drop->setDropAction(Qt::IgnoreAction);
      drop->ignore();
      return true;
    }
    case QEvent::DragLeave:
      return true;
    case QEvent::PlatformSurface:
      // Qt's xcb layer sets XdndAware when it creates a window, and only then.
      if (static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
              QPlatformSurfaceEvent::SurfaceCreated &&
          watched->isWindowType()) {
        Unadvertise(static_cast<QWindow*>(watched));
      }
      return false;
    default:
      return false;
  }
}

void DropRefusal::Unadvertise(QWindow* window) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // The offscreen platform answers with an X11 interface that has no connection.
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection || window->type() == Qt::ForeignWindow) return;
  static constexpr char kName[] = "XdndAware";
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, sizeof kName - 1, kName), nullptr);
  const xcb_atom_t aware = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(reply);
  if (aware == XCB_ATOM_NONE) return;
  xcb_delete_property(connection, static_cast<xcb_window_t>(window->winId()), aware);
  // xcb buffers requests, so the deletion might otherwise sit unsent.
  xcb_flush(connection);
}

}  // namespace toolkit
