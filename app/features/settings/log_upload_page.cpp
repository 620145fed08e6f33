/*
 * Lets the user pick which configured service's address goes with a log upload, starts the upload
 * and shows how it ended. The page itself remembers only the chosen service id and whether the
 * about box is open; the service list, the upload state and the result are read from the
 * controller. build() makes new widgets from both sources, and a tap on a card or a change
 * signalled by the controller asks for another build. The upload button looks the chosen id up in
 * the current service list to find the address to pass on.
 */
#include "app/features/settings/log_upload_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/views/about_box.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/theme.h"

namespace {

// One service as a radio card: the whole card chooses it.
class ServiceChoice : public QFrame {
 public:
  ServiceChoice(const QString& label, bool selected, std::function<void()> choose)
      : _choose(std::move(choose)) {
    setProperty("kind", "card");
    setCursor(Qt::PointingHandCursor);
    if (selected) {
      setStyleSheet(QString("QFrame { border: 1.5px solid %1; }")
                        .arg(theme::cssColor(QColor::fromRgba(theme::kPrimary))));
    }
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    row->addWidget(new IconView(selected ? Icon::kRadioOn : Icon::kRadioOff,
                                QColor::fromRgba(selected ? theme::kPrimary : theme::kOutline)));
    auto* text = new QLabel(label);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    // QLabel is itself a QFrame, so the selected card's style rule would also draw a border around
    // this text without the override.
    text->setStyleSheet("border: none;");
    row->addWidget(text, 1);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Qt keeps sending the mouse to the pressed widget until the button is let go, so a release
    // outside the rect means the user dragged away, and nothing is chosen.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) _choose();
  }

 private:
  std::function<void()> _choose;
};

}  // namespace

LogUploadPage::LogUploadPage(AppController& controller, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller) {
  setObjectName("logUploadPage");
  // An earlier outcome is not this screen's.
  controller.clearLogUploadResult();
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  // A virtual call made while the base constructor runs cannot reach this class's build(), so the
  // first build is started here. It comes after the old result is cleared, or it could still show
  // that result.
  rebuildNow();
}

void LogUploadPage::_upload() {
  // Stays empty when nothing is chosen or when no current service has the chosen id; uploadLog
  // then gets no address.
  std::optional<QString> address;
  if (_selectedServiceId) {
    for (const ServiceEntry& e : _controller.services()) {
      if (e.id == *_selectedServiceId) address = e.zuUrl;
    }
  }
  _controller.uploadLog(address);
}

QWidget* LogUploadPage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"settings_log_upload"]);

  // The default choice: the active service, else the first.
  const QList<ServiceEntry>& services = _controller.services();
  // Runs only while there is no choice, so a rebuild leaves the user's pick alone. With services a
  // and b, where b is active, the id starts as a and ends as b.
  if (!_selectedServiceId && !services.isEmpty()) {
    _selectedServiceId = services.first().id;
    for (const ServiceEntry& e : services) {
      if (e.isActive) {
        _selectedServiceId = e.id;
        break;
      }
    }
  }

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(12);

  auto* about = new AboutBox;
  about->setObjectName("logUploadAbout");
  about->setTexts(s[u"log_upload_about"], s[u"log_upload_about_desc"], s[u"about_expand"],
                  s[u"about_collapse"]);
  // The box is new on each build, so its open state is carried over in a field of the page.
  about->setExpanded(_aboutExpanded);
  connect(about, &AboutBox::toggled, this, [this](bool expanded) { _aboutExpanded = expanded; });
  column->addWidget(about);

  auto* heading = new QLabel(s[u"log_select_service"]);
  heading->setTextFormat(Qt::PlainText);
  heading->setFont(theme::font(theme::kTitleSize, QFont::DemiBold));
  column->addWidget(heading);

  for (const ServiceEntry& e : services) {
    const QString name = e.serverName.isEmpty() ? e.zuUrl : e.serverName;
    // The callback runs after this loop has ended, so it holds its own copy of the id and not a
    // reference into the list.
    const QString id = e.id;
    auto* card = new ServiceChoice(name + " (" + e.username + ")", _selectedServiceId == id,
                                   [this, id] {
                                     _selectedServiceId = id;
                                     scheduleRebuild();
                                   });
    card->setObjectName("logService_" + id);
    column->addWidget(card);
  }

  const bool uploading = _controller.isUploadingLog();
  auto* button = new QPushButton;
  button->setObjectName("logUpload");
  button->setProperty("kind", "filled");
  button->setFixedHeight(48);
  auto* inner = new QHBoxLayout(button);
  inner->setContentsMargins(16, 0, 16, 0);
  inner->addStretch();
  if (uploading) {
    auto* ring = new ProgressRing(18, 2);
    ring->setColor(Qt::white);
    inner->addWidget(ring);
  } else {
    inner->addWidget(new IconView(Icon::kUpload, Qt::white, 20));
  }
  auto* label = new QLabel(uploading ? s[u"settings_log_uploading"] : s[u"settings_log_upload"]);
  label->setTextFormat(Qt::PlainText);
  label->setObjectName("logUploadLabel");
  label->setStyleSheet("color: white; font-weight: 600; background: transparent;");
  // Presses on the text fall through to the button beneath it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  inner->addWidget(label);
  inner->addStretch();
  // No upload can be started from here while one is running or while there is no access token.
  button->setEnabled(!uploading && !_controller.accessToken().isEmpty());
  connect(button, &QPushButton::clicked, this, [this] { _upload(); });
  column->addWidget(button);

  if (_controller.logUploadResult()) {
    // Only the exact text "success" counts as success; any other result is shown as a failure.
    const bool ok = *_controller.logUploadResult() == QLatin1String("success");
    const QColor colour = QColor::fromRgba(ok ? theme::kSuccess : theme::kError);
    auto* line = new QWidget;
    line->setObjectName("logUploadResult");
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 4, 0, 0);
    row->addStretch();
    row->addWidget(new IconView(ok ? Icon::kCheckCircle : Icon::kError, colour, 18));
    auto* text = new QLabel(ok ? s[u"settings_log_upload_success"] : s[u"settings_log_upload_fail"]);
    text->setTextFormat(Qt::PlainText);
    text->setObjectName("logUploadResultText");
    text->setFont(theme::font(13));
    text->setStyleSheet("color: " + theme::cssColor(colour) + ";");
    row->addWidget(text);
    row->addStretch();
    column->addWidget(line);
  }
  column->addStretch();
  return scroll;
}
