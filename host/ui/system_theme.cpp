/*
 * Reads the desktop's colour scheme over the session bus, writes the matching hint onto an X11
 * window, and turns the portal's change signal into a callback. The read and the signal use the
 * same service, path and setting names. The callback carries no value, so its receiver asks again
 * through SystemPrefersDarkTheme, which blocks.
 */
#include "host/ui/system_theme.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QWidget>

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr int kPortalTimeoutMs = 1000;

// The portal wraps the value in one or two variants depending on its version.
QVariant Unwrap(QVariant value) {
  // A plain value ends the loop at once; a 1 inside two variants takes two rounds.
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = qvariant_cast<QDBusVariant>(value).variant();
  }
  return value;
}

}  // namespace

std::optional<bool> SystemPrefersDarkTheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettings, "Read");
  call << QString(kAppearance) << QString(kColorScheme);
  // Holds the calling thread until the portal answers, for at most 1000 ms.
  const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  bool ok = false;
  const uint scheme = Unwrap(reply.arguments().first()).toUInt(&ok);
  // 1 gives true and 2 gives false; 0, another number or a value that does not convert counts as
  // no preference.
  if (!ok || (scheme != 1 && scheme != 2)) return std::nullopt;
  return scheme == 1;
}

void SetWindowDarkDecorations(QWidget* window, bool dark) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // The offscreen platform answers with an X11 interface that has no connection.
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!window || !connection) return;
  static const char kAtom[] = "_GTK_THEME_VARIANT";
  // Waits for the server's answer. The length leaves out the terminating NUL.
  xcb_intern_atom_reply_t* variant = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, sizeof(kAtom) - 1, kAtom), nullptr);
  xcb_intern_atom_reply_t* utf8 = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, 11, "UTF8_STRING"), nullptr);
  if (variant && utf8) {
    const QByteArray value = dark ? "dark" : "light";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window->winId()), variant->atom, utf8->atom, 8,
                        static_cast<uint32_t>(value.size()), value.constData());
    // xcb only queues the change; without the flush it could sit in the buffer.
    xcb_flush(connection);
  }
  // The caller owns xcb replies, and free accepts the null of a failed request.
  free(variant);
  free(utf8);
}

ThemeChangeWatcher::ThemeChangeWatcher(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    bus.connect(kPortalService, kPortalPath, kSettings, "SettingChanged", this,
                SLOT(OnSettingChanged(QString, QString, QDBusVariant)));
  }
}

void ThemeChangeWatcher::OnSettingChanged(const QString& group, const QString& key,
                                          const QDBusVariant&) {
  // The signal covers other settings too, so both names must match.
  if (group == kAppearance && key == kColorScheme && changed_) changed_();
}
