/*
 * Shows the log report and leads to clearing or uploading it. Reading is kept apart from drawing:
 * _refreshReport fills _report under a time limit, and build() only displays what is there.
 * Controller changes go through the limit, while the first reading, the timer's late one and the
 * one after a clear are forced. Each of these is followed by a rebuild, since a new reading does
 * not reach the text view by itself.
 */
#include "app/features/settings/log_management_page.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/utils/scheduler.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/theme.h"
#include "app/features/settings/log_upload_page.h"

LogManagementPage::LogManagementPage(AppController& controller, QWidget* parent)
    : LogManagementPage(controller, Scheduler::system(), parent) {}

LogManagementPage::LogManagementPage(AppController& controller, Scheduler& scheduler,
                                     QWidget* parent)
    : SettingsPageBase(true, parent),
      _controller(controller),
      _scheduler(scheduler),
      _refreshTimer(scheduler.createTimer()) {
  setObjectName("logManagementPage");
  // Forced because _lastReadMs starts at 0, and a monotonic clock still below 1000 would otherwise
  // put the first reading off and leave the page blank.
  _refreshReport(true);
  connect(&controller, &AppController::changed, this, [this] {
    _refreshReport(false);
    // Scheduled even when the reading was skipped, so the rest of the page still follows the
    // controller.
    scheduleRebuild();
  });
  rebuildNow();
}

// Defined here because the header only forward-declares AppTimer, and unique_ptr needs the full
// type to delete it.
LogManagementPage::~LogManagementPage() = default;

void LogManagementPage::_refreshReport(bool force) {
  const qint64 now = _scheduler.monotonicMs();
  // With a reading at 5000, a change at 5300 finds due at 6000 and starts the timer for 700 ms.
  // Another change at 5600 sees it active and adds nothing, and the reading at 6000 covers both.
  const qint64 due = _lastReadMs + kReportRefreshMs;
  if (!force && now < due) {
    // Read once more when the second is over, so the last change is not lost.
    if (!_refreshTimer->isActive()) {
      QPointer<LogManagementPage> self(this);
      _refreshTimer->start(int(due - now), true, [self] {
        if (!self) return;
        self->_refreshReport(true);
        self->scheduleRebuild();
      });
    }
    return;
  }
  // This reading makes a waiting one needless, so a forced call in mid-wait does not lead to a
  // second reading shortly after.
  _refreshTimer->stop();
  _report = _controller._collectLogContent();
  // The time was taken before the report was collected, so the interval runs from the start of the
  // reading.
  _lastReadMs = now;
  ++_reads;
}

QWidget* LogManagementPage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"log_management"]);

  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(12);

  auto* text = new QPlainTextEdit;
  text->setObjectName("logReport");
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  text->setFont(mono);
  // Set as plain text, so anything in the log that looks like markup is shown literally.
  text->setPlainText(_report);
  // Line height 1.5.
  QTextCursor cursor(text->document());
  cursor.select(QTextCursor::Document);
  QTextBlockFormat lines;
  lines.setLineHeight(150, QTextBlockFormat::ProportionalHeight);
  cursor.mergeBlockFormat(lines);
  text->moveCursor(QTextCursor::Start);
  column->addWidget(text, 1);

  auto* bar = new QHBoxLayout;
  bar->setSpacing(12);
  QPushButton* clear = makeButton(s[u"log_clear"], ButtonKind::kOutlined, Icon::kDelete);
  clear->setObjectName("logClear");
  QPushButton* upload = makeButton(s[u"settings_log_upload"], ButtonKind::kFilled, Icon::kUpload);
  upload->setObjectName("logUploadOpen");
  bar->addWidget(clear, 1);
  bar->addWidget(upload, 1);
  column->addLayout(bar);

  connect(clear, &QPushButton::clicked, this, [this] { _confirmClear(); });
  connect(upload, &QPushButton::clicked, this, [this] {
    // Outside a navigator there is nowhere to push the screen, and the click does nothing.
    if (Navigator* nav = Navigator::of(this)) nav->push(new LogUploadPage(_controller));
  });
  return body;
}

void LogManagementPage::_confirmClear() {
  const AppStrings& s = _controller._s();
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("logClearDialog");
  dialog->setTitle(s[u"log_clear"]);
  dialog->setMessage(s[u"log_clear_confirm"]);
  dialog->addAction(s[u"cancel"], ButtonKind::kText, QVariant(false));
  dialog->addAction(s[u"confirm"], ButtonKind::kFilled, QVariant(true));
  QPointer<LogManagementPage> self(this);
  connect(dialog, &Popup::closed, this, [self](const QVariant& result) {
    // Only the confirm action carries true. Cancel carries false, and an empty QVariant also
    // converts to false, so closing without a value leaves the log alone.
    if (!self || !result.toBool()) return;
    const QString cleared = self->_controller._s()[u"log_cleared"];
    self->_controller.clearLog();
    // The cleared session shows at once, whatever the last reading's age.
    self->_refreshReport(true);
    self->scheduleRebuild();
    SnackBar::show(self, cleared, self->_scheduler);
  });
  dialog->open(this);
}
