/*
 * Builds the form and runs the sign-in as a chain of coroutines. _submit checks the fields, asks
 * before overwriting a service, resolves the address, logs in, and ends either in
 * _failWithMessage, which keeps the form, or in _onDone. _submitting is the lock around these
 * steps, and _refresh derives the enabled and hidden state of the widgets from it and the password
 * flags. A wait can outlive the page, so code that goes on with members afterwards tests a
 * QPointer first.
 */
#include "app/features/connect/add_service_page.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>

#include "app/core/i18n/app_strings.h"
#include "app/core/state/app_controller.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/icp_footer.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/theme.h"

namespace {

QLineEdit* field(Icon icon, const QString& hint, const QString& name) {
  auto* edit = new QLineEdit;
  edit->setObjectName(name);
  edit->setPlaceholderText(hint);
  edit->addAction(icons::icon(icon, QColor(theme::kMuted), 20), QLineEdit::LeadingPosition);
  edit->setMinimumHeight(44);
  return edit;
}

QLabel* fieldLabel(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(theme::font(theme::kSmallSize, QFont::Medium));
  l->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(QColor(theme::kMuted))));
  return l;
}

bool isEnter(const QKeyEvent* e) { return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter; }

}  // namespace

// The controller and the scheduler are kept as references, so both must outlive the page.
AddServicePage::AddServicePage(AppController& controller, std::function<void()> onDone,
                               Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), _controller(controller), _onDone(std::move(onDone)), _scheduler(scheduler) {
  setObjectName("addServicePage");
  setFocusPolicy(Qt::StrongFocus);
  const AppStrings& s = _s();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new AppBar(s[u"add_service_welcome"]);
  bar->setObjectName("addServiceBar");
  _back = bar->setBackButton(!_controller.services().isEmpty(), [this] { _onBack(); });
  _barAdd = makeButton(s[u"add_service_button"], ButtonKind::kText);
  _barAdd->setObjectName("addServiceBarAdd");
  connect(_barAdd, &QPushButton::clicked, this, [this] { _submit(); });
  bar->addAction(_barAdd);
  layout->addWidget(bar);

  auto* scroll = new ScrollColumn(520);
  layout->addWidget(scroll, 1);
  QVBoxLayout* col = scroll->column();
  col->addSpacing(12);
  col->addWidget(new IconView(Icon::kLock, QColor(theme::kPrimary), 64), 0, Qt::AlignHCenter);
  auto* description = new QLabel(s[u"add_service_description"]);
  description->setTextFormat(Qt::PlainText);
  description->setWordWrap(true);
  description->setAlignment(Qt::AlignCenter);
  description->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(QColor(theme::kMuted))));
  col->addWidget(description);
  col->addSpacing(8);

  col->addWidget(fieldLabel(s[u"add_service_address"]));
  _address = field(Icon::kServer, s[u"add_step1_hint"], "addServiceAddress");
  _address->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  col->addWidget(_address);
  col->addWidget(fieldLabel(s[u"add_service_username"]));
  _username = field(Icon::kPerson, s[u"add_step2_hint_user"], "addServiceUsername");
  col->addWidget(_username);
  col->addWidget(fieldLabel(s[u"add_service_password"]));
  auto* passwordRow = new QHBoxLayout;
  _password = field(Icon::kLock, s[u"add_step2_hint_pwd"], "addServicePassword");
  _password->setEchoMode(QLineEdit::Password);
  passwordRow->addWidget(_password, 1);
  _eye = makeIconButton(Icon::kVisibilityOff, QString(), QColor(theme::kMuted));
  _eye->setObjectName("addServiceEye");
  connect(_eye, &QToolButton::clicked, this, [this] {
    if (_passwordAutoFilled) return;
    _passwordHidden = !_passwordHidden;
    _refresh();
  });
  passwordRow->addWidget(_eye);
  col->addLayout(passwordRow);
  // Only a fully emptied field lifts the protection: cutting a stored abcd to abc leaves it hidden
  // and the eye disabled.
  connect(_password, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Once emptied, what is typed is the user's own and may be shown.
    if (text.isEmpty() && _passwordAutoFilled) {
      _passwordAutoFilled = false;
      _refresh();
    }
  });
  for (QLineEdit* edit : {_address, _username, _password}) edit->installEventFilter(this);

  col->addSpacing(8);
  _addButton = makeButton(s[u"add_service_button"], ButtonKind::kFilled);
  _addButton->setObjectName("addServiceButton");
  _addButton->setFixedHeight(48);
  connect(_addButton, &QPushButton::clicked, this, [this] { _submit(); });
  col->addWidget(_addButton);
  col->addWidget(new IcpFooter(QMargins(0, 24, 0, 8)));
  col->addStretch();

  connect(&_controller, &AppController::changed, this, &AddServicePage::_onControllerChanged);
  // This must follow the building of the widgets, since a saved service can lead to _refresh,
  // which uses the fields, both add buttons and the eye.
  _applyPendingZuUrl();
  _refresh();
}

AddServicePage::~AddServicePage() {
  _dismissLoadingDialog();
  // Disconnecting first keeps a changed signal, should the clearing emit one, from reaching a page
  // that is being destroyed.
  disconnect(&_controller, nullptr, this, nullptr);
  _controller.clearTransientLoginError();
}

const AppStrings& AddServicePage::_s() const { return _controller._s(); }

void AddServicePage::_refresh() {
  const bool idle = !_submitting;
  for (QLineEdit* edit : {_address, _username, _password}) edit->setEnabled(idle);
  _addButton->setEnabled(idle);
  _barAdd->setEnabled(idle);
  if (_passwordAutoFilled) _passwordHidden = true;
  _eye->setEnabled(idle && !_passwordAutoFilled);
  _password->setEchoMode(_passwordHidden ? QLineEdit::Password : QLineEdit::Normal);
  _eye->setIcon(icons::icon(_passwordHidden ? Icon::kVisibilityOff : Icon::kVisibility,
                            QColor(theme::kMuted), 24));
  if (_back) _back->setVisible(!_controller.services().isEmpty());
}

void AddServicePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // With no field focused the page takes the focus itself, so that Enter reaches keyPressEvent.
  if (!focusWidget()) setFocus();
}

void AddServicePage::keyPressEvent(QKeyEvent* event) {
  if (isEnter(event)) {
    _submit();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool AddServicePage::eventFilter(QObject* watched, QEvent* event) {
  // Enter in a field runs that field's own action: next field, or submit from the password.
  if (event->type() == QEvent::KeyPress && isEnter(static_cast<QKeyEvent*>(event))) {
    if (watched == _address) _username->setFocus();
    else if (watched == _username) _password->setFocus();
    else if (watched == _password) _submit();
    // Consuming the key keeps it from travelling up to keyPressEvent, which would submit from the
    // address or user name field too.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void AddServicePage::_onControllerChanged() {
  _applyPendingZuUrl();
  _refresh();
}

void AddServicePage::_applyPendingZuUrl() {
  const QString pending = _controller.pendingZuUrl();
  // Runs on each controller change, so it acts only on an empty address field: typed text is kept,
  // and an address filled in once is not applied again while it stands there.
  if (pending.isEmpty() || !_address->text().isEmpty()) return;
  _address->setText(pending);
  _autoFillForUrl(QPointer<AddServicePage>(this), pending);
}

// Static and given its arguments by value, because the caller's pending string is gone once this
// suspends, and the page may be too.
QCoro::Task<void> AddServicePage::_autoFillForUrl(QPointer<AddServicePage> self, QString address) {
  if (!self) co_return;
  const std::optional<ServiceEntry> service = self->_controller.findServiceByUrl(address);
  if (!service) co_return;
  if (self->_username->text().isEmpty()) self->_username->setText(service->username);
  const QString id = service->id;
  std::optional<QString> password;
  // A failed read is treated like having no saved password: the exception ends in the empty
  // handler and the field is left for the user to fill.
  try {
    password = co_await self->_controller.getSavedPassword(id);
  } catch (...) {
  }
  if (!self) co_return;
  // The field is tested after the wait, since the user may have begun typing in the meantime; such
  // text is neither replaced nor marked as stored.
  if (password && !password->isEmpty() && self->_password->text().isEmpty()) {
    self->_password->setText(*password);
    self->_passwordAutoFilled = true;
    self->_passwordHidden = true;
  }
  self->_refresh();
}

QCoro::Task<void> AddServicePage::_submit() {
  // Both add buttons, Enter in the password field and Enter on the page lead here, so a submission
  // under way turns further ones away.
  if (_submitting) co_return;
  QPointer<AddServicePage> self(this);
  const QString address = _address->text().trimmed();
  const QString username = _username->text().trimmed();
  // Unlike the other two, the password is not trimmed, as spaces can belong to it.
  const QString password = _password->text();
  if (address.isEmpty() || username.isEmpty() || password.isEmpty()) {
    QString message = _s()[u"err_field_empty"];
    co_await _failWithMessage(message);
    co_return;
  }
  // A second Enter while the question is open must not ask twice.
  _submitting = true;
  if (_controller.isDuplicateService(address, username)) {
    const bool overwrite = co_await _confirmOverwriteExisting();
    if (!self) co_return;
    // Declining leaves the form as it was: it has not been disabled yet, so releasing the lock is
    // enough.
    if (!overwrite) {
      _submitting = false;
      co_return;
    }
  }
  _submitting = true;
  _refresh();
  _showLoadingDialog();
  std::optional<QString> failure;
  bool overtaken = false;
  bool thrown = false;
  AppError thrownError;
  try {
    const std::optional<QString> addressError = co_await _controller.resolveServiceAddress(address);
    if (!self) co_return;
    if (addressError) {
      failure = _s()[u"err_add_service_address_connect"];
    } else {
      // The password comes before the user name here; both are strings, so a swap would still
      // compile.
      const SignInOutcome outcome = co_await _controller.login(address, password, username);
      if (!self) co_return;
      const AddServiceErrorKind kind = _controller.addServiceErrorKind();
      const std::optional<QString> error = _controller.errorMessage();
      // The controller sorted the failure once; its text is shown as it stands (sorting it again
      // would read "Login failed" in it as a refused password).
      if (outcome == SignInOutcome::overtaken) {
        overtaken = true;
        failure = _s()[u"err_add_service_overtaken"];
      } else if (error || kind != AddServiceErrorKind::none) {
        // The kind picks a fixed text where it names a cause; otherwise the controller's own text
        // is used, and the credentials text stands in if there is none.
        if (kind == AddServiceErrorKind::addressConnect)
          failure = _s()[u"err_add_service_address_connect"];
        else if (kind == AddServiceErrorKind::credentials)
          failure = _s()[u"err_add_service_credentials"];
        else
          failure = error.value_or(_s()[u"err_add_service_credentials"]);
      } else if (_controller.accessToken().isEmpty()) {
        // No error but no token either: this counts as a failed sign-in, so success is not
        // reported without an access token.
        failure = _s()[u"err_add_service_credentials"];
      }
    }
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is only recorded here and shown
    // further down.
    thrown = true;
    thrownError = AppError::of(std::current_exception());
  }
  if (!self) {
    co_return;
  }
  if (thrown) {
    QString message = _controller.errorMessage() ? *_controller.errorMessage()
                                                 : _controller.userFacingErrorMessage(thrownError);
    co_await _failWithMessage(message);
    co_return;
  }
  if (failure) {
    QString message = *failure;
    // The error on the controller, if any, is the one of the operation that came first.
    co_await _failWithMessage(message, !overtaken);
    co_return;
  }
  // The dialog is closed and the form released before the pause, then the opener is told. The page
  // can go away within those 400 ms, hence the test, and nothing follows _onDone because the
  // opener may remove the page in it.
  _dismissLoadingDialog();
  _submitting = false;
  _refresh();
  co_await _scheduler.delay(400);
  if (self && self->_onDone) self->_onDone();
}

QCoro::Task<bool> AddServicePage::_confirmOverwriteExisting() {
  QPointer<AddServicePage> self(this);
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("overwriteDialog");
  dialog->setBarrierDismissible(false);
  dialog->setMessage(_s()[u"err_service_already_exists_overwrite"]);
  dialog->addAction(_s()[u"cancel"], ButtonKind::kText, QVariant(false));
  dialog->addAction(_s()[u"confirm"], ButtonKind::kFilled, QVariant(true));
  // A dialog that could not open is not going to close either, so it is deleted here and the
  // answer counts as no.
  if (!dialog->open(this)) {
    dialog->deleteLater();
    co_return false;
  }
  const QVariant result = co_await Popup::waitClosed(dialog);
  if (!self) co_return false;
  co_return result.toBool();
}

void AddServicePage::_showLoadingDialog() {
  if (_dialogOpen) return;
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("verifyingDialog");
  // Neither a click outside nor Escape may close this dialog; it goes away when the sign-in ends
  // or the page is destroyed.
  dialog->setBarrierDismissible(false);
  dialog->setEscapeDismissible(false);
  auto* body = new QWidget;
  auto* row = new QHBoxLayout(body);
  row->addWidget(new ProgressRing(28, 3));
  auto* text = new QLabel(_s()[u"add_service_verifying_desc"]);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  dialog->setBody(body);
  if (!dialog->open(this)) {
    dialog->deleteLater();
    return;
  }
  // Set only after a successful open, so _dismissLoadingDialog has nothing to undo if the dialog
  // never appeared; the sign-in goes on without it.
  _dialogOpen = true;
  _dialog = dialog;
}

void AddServicePage::_dismissLoadingDialog() {
  if (!_dialogOpen) return;
  // The state is reset before done(), so a second call made while the dialog closes returns at
  // once. The pointer is guarded because the dialog may already have been destroyed.
  _dialogOpen = false;
  QPointer<OverlayDialog> dialog = _dialog;
  _dialog = nullptr;
  if (dialog) dialog->done();
}

QCoro::Task<void> AddServicePage::_failWithMessage(QString message, bool clearLoginError) {
  QPointer<AddServicePage> self(this);
  // The form is released and the verifying dialog closed before the error appears, so the two
  // dialogs do not overlap; a zero delay comes between closing the one and opening the other.
  _submitting = false;
  _refresh();
  _dismissLoadingDialog();
  co_await _scheduler.delay(0);
  if (!self) co_return;
  co_await _showErrorConfirmDialog(message);
  if (!self || !clearLoginError) co_return;
  _controller.clearTransientLoginError();
}

QCoro::Task<void> AddServicePage::_showErrorConfirmDialog(QString message) {
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("addServiceErrorDialog");
  dialog->setBarrierDismissible(false);
  dialog->setMessage(message);
  dialog->addAction(_s()[u"confirm"], ButtonKind::kFilled, QVariant(true));
  if (!dialog->open(this)) {
    dialog->deleteLater();
    co_return;
  }
  co_await Popup::waitClosed(dialog);
}

void AddServicePage::_onBack() {
  // Leaving is refused during a submission. The error is cleared before _onDone, because that call
  // may remove the page.
  if (_submitting) return;
  _controller.clearTransientLoginError();
  if (_onDone) _onDone();
}
