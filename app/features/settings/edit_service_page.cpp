/*
 * Keeps an edit form for one saved service and hands the result to the controller. The three line
 * edits are made once and moved into each new body, so typed text survives a rebuild, while the
 * button and its ring are made anew. The controller's change signal schedules those rebuilds, and
 * _saving carries over them so that _syncButton can put the busy look on whichever button is
 * current. Confirming checks the user name, awaits the controller's update, then pops the page or
 * shows the controller's error.
 */
#include "app/features/settings/edit_service_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/navigator.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/theme.h"

namespace {

QLabel* fieldLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  label->setFont(theme::font(theme::kSmallSize, QFont::DemiBold));
  label->setProperty("kind", "muted");
  return label;
}

}  // namespace

EditServicePage::EditServicePage(AppController& controller, ServiceEntry service, QWidget* parent)
    : SettingsPageBase(true, parent), _controller(controller), _service(std::move(service)) {
  setObjectName("editServicePage");
  // The fields live as long as the page; rebuilds only relabel around them.
  _nameCtl = new QLineEdit(_service.serverName, this);
  _nameCtl->setObjectName("editName");
  _userCtl = new QLineEdit(_service.username, this);
  _userCtl->setObjectName("editUser");
  // Starts empty instead of holding a stored password; whatever is here, blank included, goes to
  // the controller as it is.
  _pwdCtl = new QLineEdit(this);
  _pwdCtl->setObjectName("editPassword");
  _pwdCtl->setEchoMode(QLineEdit::Password);
  // Enter walks from name to user name to password, and in the last field it submits just as the
  // button does.
  connect(_nameCtl, &QLineEdit::returnPressed, _userCtl, [this] { _userCtl->setFocus(); });
  connect(_userCtl, &QLineEdit::returnPressed, _pwdCtl, [this] { _pwdCtl->setFocus(); });
  connect(_pwdCtl, &QLineEdit::returnPressed, this, [this] { _onConfirm(); });
  connect(&controller, &AppController::changed, this, [this] { scheduleRebuild(); });
  // Must come after the fields exist, because build() places them in its layout.
  rebuildNow();
}

QWidget* EditServicePage::build() {
  const AppStrings& s = _controller._s();
  appBar()->setTitle(s[u"edit_service_info"]);
  // Keep the fields out of the old body before it goes.
  for (QLineEdit* f : {_nameCtl, _userCtl, _pwdCtl}) f->setParent(this);

  auto* scroll = new ScrollColumn(theme::kContentMaxWidth);
  QVBoxLayout* column = scroll->column();
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(6);

  column->addWidget(fieldLabel(s[u"server_address"]));
  auto* address = new QLineEdit(_service.zuUrl);
  address->setObjectName("editAddress");
  address->setReadOnly(true);
  // Shows the start of a long address, not its end.
  address->setCursorPosition(0);
  column->addWidget(address);
  column->addSpacing(8);

  column->addWidget(fieldLabel(s[u"custom_service_name"]));
  _nameCtl->setPlaceholderText(s[u"custom_service_name_hint"]);
  column->addWidget(_nameCtl);
  column->addSpacing(8);
  column->addWidget(fieldLabel(s[u"login_username"]));
  column->addWidget(_userCtl);
  column->addSpacing(8);
  column->addWidget(fieldLabel(s[u"login_password"]));
  _pwdCtl->setPlaceholderText(s[u"password_leave_blank_hint"]);
  column->addWidget(_pwdCtl);
  column->addSpacing(16);

  _confirm = makeButton(QString(), ButtonKind::kFilled);
  _confirm->setObjectName("editConfirm");
  _confirm->setMinimumHeight(44);
  auto* inner = new QHBoxLayout(_confirm);
  inner->setContentsMargins(0, 0, 0, 0);
  _ring = new ProgressRing(20, 2);
  _ring->setColor(Qt::white);
  inner->addWidget(_ring, 0, Qt::AlignCenter);
  // The label is kept as a property because _syncButton blanks the button's text while the ring
  // shows and needs it back afterwards.
  _confirm->setProperty("label", s[u"confirm"]);
  connect(_confirm, &QPushButton::clicked, this, [this] { _onConfirm(); });
  column->addWidget(_confirm);
  column->addStretch();
  // A rebuild can arrive while an update is still running, so the new button has to take over the
  // busy state at once.
  _syncButton();
  // QWidget::setParent hides a widget, so the fields moved at the top of build() must be shown
  // again.
  for (QLineEdit* f : {_nameCtl, _userCtl, _pwdCtl}) f->show();
  return scroll;
}

void EditServicePage::_syncButton() {
  if (!_confirm) return;
  _confirm->setText(_saving ? QString() : _confirm->property("label").toString());
  _ring->setVisible(_saving);
  _confirm->setEnabled(!_saving);
}

QCoro::Task<void> EditServicePage::_onConfirm() {
  // Enter in the password field reaches this even while the button is disabled, so the flag is
  // what stops a second update.
  if (_saving) co_return;
  // Only the user name is trimmed: " ann " is sent as "ann" and three spaces count as empty, while
  // password and name go out as typed.
  const QString username = _userCtl->text().trimmed();
  if (username.isEmpty()) {
    SnackBar::show(this, _controller._s()[u"err_field_empty"]);
    co_return;
  }
  _saving = true;
  _syncButton();
  // The page can be deleted while the coroutine is suspended. The inputs are copied to locals
  // first, and after the await members are reached only through self, once it is known to be
  // alive.
  QPointer<EditServicePage> self(this);
  AppController* controller = &_controller;
  QString password = _pwdCtl->text();
  QString name = _nameCtl->text();
  QString id = _service.id;
  bool ok = false;
  bool raised = false;  // the new password did not reach the store: not a success
  try {
    ok = co_await controller->updateServiceCredentials(password, username, id, name);
  } catch (const std::exception&) {
    raised = true;
  }
  if (!self) co_return;
  self->_saving = false;
  self->_syncButton();
  // A false result without an error message still closes the page; an exception keeps it open in
  // every case.
  if (!raised && (ok || !self->_controller.errorMessage())) {
    if (Navigator* nav = Navigator::of(self)) {
      // Pops only while this page is on top, otherwise a page opened above it during the wait
      // would be closed instead.
      if (nav->topPage() == self) nav->pop();
    }
    co_return;
  }
  if (self->_controller.errorMessage()) SnackBar::show(self, *self->_controller.errorMessage());
}
