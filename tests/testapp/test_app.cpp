// Records, one line each, into the file named by TBQ_TESTAPP_RECORD:
//   entry <argc> | arg <i> <text> | assets <path> | plugins yes | qt <Qt's arguments>
//   platform <name> | env <NAME>=<value> | status <getStatus answer>
//   painted <w>x<h> | shown <w>x<h> <title> | minimized | restored | invoking <method>
//   launched <0|1> | closing | view destroyed
// TBQ_TESTAPP_ENV names the variables (comma-separated) whose values it records ("-" unset).
// TBQ_TESTAPP_MODE: "noframe" never adds a root, "fail" returns an error from the entry,
// "late" adds the root after 300 ms, "parented" only parents it to the view.
// Once the window is shown: TBQ_TESTAPP_CLOSE_MS closes it that long after, TBQ_TESTAPP_MINIMIZE=1
// minimises it, TBQ_TESTAPP_INVOKE calls that method of the host's channel ("connect" asks for
// an SSL connection), TBQ_TESTAPP_LAUNCH hands that address to the URL launcher.
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/plugins/url_launcher.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/qt/app_entry.h"

namespace {

void Record(const std::string& line) {
  const char* path = std::getenv("TBQ_TESTAPP_RECORD");
  if (!path || !*path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

toolkit::MethodChannel* g_channel = nullptr;
toolkit::UrlLauncher* g_launcher = nullptr;

class Root : public QWidget {
 public:
  Root() {
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel("Tobrelquin test app", this);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(28);
    label->setFont(font);
    layout->addWidget(label);
  }
  ~Root() override { Record("view destroyed"); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), height());
    gradient.setColorAt(0, QColor(0x1f, 0x4e, 0x8c));
    gradient.setColorAt(1, QColor(0x3a, 0xb0, 0x9e));
    painter.fillRect(rect(), gradient);
    if (!painted_) {
      painted_ = true;
      Record("painted " + std::to_string(width()) + "x" + std::to_string(height()));
    }
  }

 private:
  bool painted_ = false;
};

// Watches the top-level window the host put the view in.
class WindowWatcher : public QObject {
 public:
  explicit WindowWatcher(QObject* parent) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Show && !shown_) {
      shown_ = true;
      Record("shown " + std::to_string(window->width()) + "x" + std::to_string(window->height()) +
             " " + window->windowTitle().toStdString());
      if (Env("TBQ_TESTAPP_MINIMIZE") == "1") {
        QTimer::singleShot(0, window, [window] { window->showMinimized(); });
      }
      if (const std::string method = Env("TBQ_TESTAPP_INVOKE"); !method.empty() && g_channel) {
        QTimer::singleShot(0, window, [method] {
          Record("invoking " + method);
          // A connect goes to the SSL tunnel; other methods take no arguments.
          auto args = method == "connect"
                          ? std::make_unique<toolkit::EncodableValue>(toolkit::EncodableMap{
                                {"protocol", toolkit::EncodableValue(std::string("ssl"))}})
                          : nullptr;
          g_channel->InvokeMethod(method, std::move(args));
        });
      }
      if (const std::string url = Env("TBQ_TESTAPP_LAUNCH"); !url.empty() && g_launcher) {
        QTimer::singleShot(0, window, [url] {
          const bool launched = g_launcher->Launch(QUrl(QString::fromStdString(url)));
          Record(std::string("launched ") + (launched ? "1" : "0"));
        });
      }
      if (const std::string ms = Env("TBQ_TESTAPP_CLOSE_MS"); !ms.empty()) {
        QTimer::singleShot(std::atoi(ms.c_str()), window, [window] {
          Record("closing");
          window->close();
        });
      }
    } else if (event->type() == QEvent::WindowStateChange) {
      Record(window->isMinimized() ? "minimized" : "restored");
    }
    return false;
  }

 private:
  bool shown_ = false;
};

void AddRoot(QWidget* view) { view->layout()->addWidget(new Root); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int tobrelquin_app_main(
    const TobrelquinAppContext* context) {
  Record("entry " + std::to_string(context->argc));
  for (int i = 0; i < context->argc; ++i) {
    Record("arg " + std::to_string(i) + " " + context->argv[i]);
  }
  Record(std::string("assets ") + context->assetsPath);
  Record(std::string("plugins ") + (context->plugins ? "yes" : "no"));
  Record("qt " + QCoreApplication::arguments().join(' ').toStdString());
  Record("platform " + QGuiApplication::platformName().toStdString());
  const QString names = QString::fromStdString(Env("TBQ_TESTAPP_ENV"));
  for (const QString& name : names.split(',', Qt::SkipEmptyParts)) {
    const char* value = std::getenv(name.toUtf8().constData());
    Record("env " + name.toStdString() + "=" + (value ? value : "-"));
  }
  if (context->plugins) {
    g_launcher = context->plugins->Find<toolkit::UrlLauncher>(toolkit::UrlLauncher::kName);
  }

  QWidget* view = context->view;
  view->window()->installEventFilter(new WindowWatcher(view->window()));

  // One call over the host's channel, to show the plug-in answers from the other end.
  auto* channel = new toolkit::MethodChannel(context->messenger, "com.kestrova/vpn");
  channel->InvokeMethod(
      "getStatus", nullptr,
      std::make_unique<toolkit::MethodResultFunctions>(
          [](const toolkit::EncodableValue& value) {
            const auto* text = std::get_if<std::string>(&value);
            Record("status " + (text ? *text : std::string("?")));
          },
          [](const std::string& code, const std::string&, const toolkit::EncodableValue&) {
            Record("status error " + code);
          },
          [] { Record("status not implemented"); }));
  g_channel = channel;
  QObject::connect(view, &QObject::destroyed, [channel] {
    if (g_channel == channel) g_channel = nullptr;
    delete channel;
  });

  const std::string mode = Env("TBQ_TESTAPP_MODE");
  if (mode == "fail") return 3;
  if (mode == "noframe") return 0;
  if (mode == "parented") {
    (new Root)->setParent(view);
    return 0;
  }
  if (mode == "late") {
    QTimer::singleShot(300, view, [view] { AddRoot(view); });
    return 0;
  }
  AddRoot(view);
  return 0;
}
