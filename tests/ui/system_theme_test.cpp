// Runs on a private session bus (dbus-run-session) with a stand-in for the desktop portal.
#include "host/ui/system_theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QThread>
#include <atomic>

#include "ui_test_support.h"

namespace {

// Checks how SystemPrefersDarkTheme and ThemeChangeWatcher read the colour scheme over D-Bus. The
// first test runs with no portal service; the second starts a thread that owns the service name,
// sets the fake's atomics from the test thread and compares each answer. It then has the fake emit
// setting changes and counts the watcher's callbacks.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  std::atomic<int> scheme{0};
  std::atomic<bool> knowsAppearance{true};

 public slots:
  QDBusVariant Read(const QString& group, const QString& key, const QDBusMessage& message) {
    if (!knowsAppearance || group != "org.freedesktop.appearance" || key != "color-scheme") {
      QDBusConnection::sessionBus().send(
          message.createErrorReply("org.freedesktop.portal.Error.NotFound", "no such key"));
      return {};
    }
    // The portal's Read wraps the value twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(static_cast<uint>(scheme.load()))));
  }

 signals:
  void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

// The portal answers from its own thread, as a separate process would.
class PortalThread : public QThread {
 public:
  // Points at a local of run(), so it is valid only from ready turning true until exec() returns.
  FakePortal* portal = nullptr;
  std::atomic<bool> ready{false};

 protected:
  void run() override {
    // A named connection of its own, apart from the sessionBus() the test thread uses.
    QDBusConnection bus =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
    FakePortal fake;
    bus.registerObject("/org/freedesktop/portal/desktop", &fake,
                       QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
    bus.registerService("org.freedesktop.portal.Desktop");
    portal = &fake;
    // Set last: whoever sees true also finds the pointer set and the registration calls done.
    ready = true;
    exec();
    bus.unregisterService("org.freedesktop.portal.Desktop");
    QDBusConnection::disconnectFromBus("fake-portal");
  }
};

TEST(SystemThemeTest, NoPortalMeansNoPreference) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";
  EXPECT_EQ(SystemPrefersDarkTheme(), std::nullopt);
}

TEST(SystemThemeTest, FollowsThePortalsColourScheme) {
  PortalThread thread;
  thread.start();
  ASSERT_TRUE(PumpUntil([&] { return thread.ready.load(); }));
  struct Case {
    int scheme;
    bool known;
    std::optional<bool> dark;
  };
  // 1 is dark and 2 is light; 0 and the unknown 7 give no preference. The last case keeps scheme 1
  // but makes Read answer with an error, so the 1 must not count.
  const Case cases[] = {
      {1, true, true}, {2, true, false}, {0, true, std::nullopt}, {7, true, std::nullopt},
      {1, false, std::nullopt},
  };
  for (const Case& c : cases) {
    thread.portal->scheme = c.scheme;
    thread.portal->knowsAppearance = c.known;
    EXPECT_EQ(SystemPrefersDarkTheme(), c.dark) << c.scheme << " " << c.known;
  }

  int changes = 0;
  ThemeChangeWatcher watcher([&] { ++changes; });
  // The fake lives in the portal thread, so the lambda is queued to run there. The unrelated key
  // goes first and must not be counted.
  QMetaObject::invokeMethod(thread.portal, [p = thread.portal] {
    emit p->SettingChanged("org.freedesktop.appearance", "accent-color",
                           QDBusVariant(QVariant(0u)));
    emit p->SettingChanged("org.freedesktop.appearance", "color-scheme",
                           QDBusVariant(QVariant(1u)));
  });
  EXPECT_TRUE(PumpUntil([&] { return changes == 1; }, std::chrono::seconds(5)));
  // Never satisfied, so it pumps events for the full 200 ms to let a surplus callback show up.
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(changes, 1);

  thread.quit();
  // A QThread must have finished before it is destroyed.
  thread.wait();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "system_theme_test.moc"
