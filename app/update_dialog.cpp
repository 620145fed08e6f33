/*
 * Builds the update and official-notice dialogs and decides when each may open. The maybeShow
 * methods can be called again and again: each takes its flag at once and opens the dialog only
 * after a frame, so calls in between find the flag set. The update flag stays set for the run,
 * while the notice flag is released when the notice's coroutine ends and the notice's id is kept
 * to stop a repeat. Delayed work goes through QPointers, because the window or the trigger object
 * may be gone by then.
 */
#include "app/update_dialog.h"

#include <QLabel>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/utils/system_browser.h"
#include "app/core/views/navigator.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/theme.h"

UpdateDialog::UpdateDialog(VersionInfo info, const AppStrings& strings,
                           toolkit::UrlLauncher* launcher, QWidget* parent)
    : OverlayDialog(parent), _info(std::move(info)), _s(strings), _launcher(launcher) {
  setObjectName("updateDialog");
  setTitle(_s[u"update_dialog_title"], Icon::kUpdate);
  QString content = _s[u"update_dialog_content"];
  setMessage(content.replace(QStringLiteral("{version}"), _info.latestVersion));
  auto* extra = new QWidget;
  auto* column = new QVBoxLayout(extra);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (_info.description && !_info.description->isEmpty()) {
    auto* notes = new QLabel(*_info.description);
    notes->setTextFormat(Qt::PlainText);
    notes->setObjectName("updateDescription");
    notes->setWordWrap(true);
    notes->setFont(theme::font(theme::kSmallSize));
    column->addWidget(notes);
  }
  if (_info.isRequired) {
    auto* required = new QLabel(_s[u"update_dialog_required"]);
    required->setTextFormat(Qt::PlainText);
    required->setObjectName("updateRequired");
    required->setWordWrap(true);
    required->setFont(theme::font(theme::kBodySize, QFont::Bold));
    required->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(QColor(theme::kError))));
    column->addWidget(required);
  }
  // The widget has no parent yet, so with neither notes nor the required line it has to be deleted
  // here or it would leak.
  if (column->count() > 0) setBody(extra); else delete extra;
  // A required update cannot be left through the barrier or Escape and gets no Later button, so
  // the download is the only action added.
  setBarrierDismissible(!_info.isRequired);
  setEscapeDismissible(!_info.isRequired);
  if (!_info.isRequired)
    addAction(_s[u"update_dialog_later"], ButtonKind::kText, QVariant(false))
        ->setObjectName("updateLater");
  addAction(_s[u"update_dialog_download"], ButtonKind::kFilled, [this] {
    // Remembered before done closes the dialog, so that _launchUpdate still has a widget to show
    // its message on.
    _anchor = parentWidget();
    done(QVariant(true));
    _launchUpdate();
  })->setObjectName("updateNow");
}

bool UpdateDialog::_launchUpdate() {
  const QUrl url(_info.downloadUrl.trimmed(), QUrl::TolerantMode);
  if (!url.isValid() || url.isEmpty()) return false;
  // Only web addresses leave the app; a file: or custom scheme would start a local program.
  if (openInSystemBrowser(_launcher, _info.downloadUrl)) return true;
  // Reached when the browser helper opened nothing. A file: address gets the message; a web
  // address that failed returns false without one from here.
  if (url.scheme() != u"http" && url.scheme() != u"https") {
    QWidget* where = _anchor ? _anchor.data() : parentWidget();
    if (where) SnackBar::show(where, _s[u"messages_cannot_open"]);
  }
  return false;
}

ForceNoticeDialog::ForceNoticeDialog(OfficialNotice notice, const AppStrings& strings,
                                     toolkit::UrlLauncher* launcher,
                                     std::function<void()> onGotIt, QWidget* parent)
    : OverlayDialog(parent) {
  setObjectName("forceNoticeDialog");
  setTitle(notice.title);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(320);
  auto* body = new QLabel(notice.body);
  body->setTextFormat(Qt::PlainText);
  body->setObjectName("forceNoticeBody");
  body->setWordWrap(true);
  body->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  scroll->setWidget(body);
  setBody(scroll);
  // A notice without an address gives an empty string, which fails the prefix test below and so
  // gets no View button.
  const QString url = notice.url.value_or(QString()).trimmed();
  // Notice links open only over https.
  if (url.startsWith(QLatin1String("https://"))) {
    addAction(strings[u"notices_view"], ButtonKind::kText, [this, launcher, url] {
      done(QVariant(QStringLiteral("view")));
      openInSystemBrowser(launcher, url);
    })->setObjectName("forceNoticeView");
  }
  // Only this button runs the callback; after View, _showForceNotice clears the notice once the
  // dialog has closed.
  addAction(strings[u"notices_got_it"], ButtonKind::kFilled, [this, onGotIt] {
    done(QVariant(QStringLiteral("ok")));
    if (onGotIt) onGotIt();
  })->setObjectName("forceNoticeGotIt");
}

AppDialogTriggers::AppDialogTriggers(AppController& controller, toolkit::UrlLauncher* launcher,
                                     std::function<const AppStrings&()> strings, QObject* parent)
    : QObject(parent), _controller(controller), _launcher(launcher), _strings(std::move(strings)) {}

void AppDialogTriggers::maybeShowUpdateDialog(QWidget* context) {
  if (_updateDialogShown || !_controller.versionInfo()) return;
  _updateDialogShown = true;  // once per run, whatever happens next
  // Copied, since the controller's value may change before the frame callback runs.
  const VersionInfo info = *_controller.versionInfo();
  QPointer<QWidget> where(context);
  QPointer<AppDialogTriggers> self(this);
  Navigator::afterFrame(this, [self, where, info] {
    if (!self || !where) return;
    auto* dialog = new UpdateDialog(info, self->_strings(), self->_launcher);
    dialog->open(where);
  });
}

void AppDialogTriggers::maybeShowForceNotice(QWidget* context) {
  const std::optional<OfficialNotice> n = _controller.pendingForceNotice();
  if (!n || _forceNoticeShowing) return;
  // Repeated notifications about the same pending notice stop here; one with another id, or one
  // whose attempt failed, goes on.
  if (_lastForceNoticeId == n->id) return;
  _lastForceNoticeId = n->id;
  _forceNoticeShowing = true;
  QPointer<AppDialogTriggers> self(this);
  QPointer<QWidget> where(context);
  const OfficialNotice notice = *n;
  Navigator::afterFrame(this, [self, where, notice] { _showForceNotice(self, where, notice); });
}

// Static and with its arguments by value, so the coroutine can outlive the trigger object; self is
// checked again after each wait before a member is touched.
QCoro::Task<void> AppDialogTriggers::_showForceNotice(QPointer<AppDialogTriggers> self,
                                                      QPointer<QWidget> context,
                                                      OfficialNotice notice) {
  if (!self) co_return;
  bool failed = false;
  if (!context) {
    self->_forceNoticeShowing = false;
    co_return;
  }
  try {
    QPointer<AppController> controller(&self->_controller);
    auto* dialog = new ForceNoticeDialog(notice, self->_strings(), self->_launcher, [controller] {
      if (controller) controller->clearPendingForceNotice();
    });
    QPointer<ForceNoticeDialog> guard(dialog);
    if (!dialog->open(context)) {
      failed = true;
    } else {
      co_await Popup::waitClosed(dialog);
      if (!self) co_return;
      // Runs however the dialog was closed. After Got it this is the second call, following the
      // one from the callback.
      co_await self->_controller.clearPendingForceNotice();
    }
  } catch (const std::exception&) {
    failed = true;
  }
  if (!self) co_return;
  // Forgetting the id lets a later call try the same notice again. An exception thrown while
  // clearing counts as a failure too.
  if (failed && self->_lastForceNoticeId == notice.id) self->_lastForceNoticeId.clear();
  self->_forceNoticeShowing = false;
}
