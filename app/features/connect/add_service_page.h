// The form that adds a service: its address, a user name and a password. On submit it checks the
// address, signs in (which saves the service) and hands back to its opener.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/utils/scheduler.h"

class AppController;
class AppStrings;
class OverlayDialog;
class QLineEdit;
class QPushButton;
class QToolButton;
class AppBar;

class AddServicePage : public QWidget {
  Q_OBJECT

 public:
  AddServicePage(AppController& controller, std::function<void()> onDone,
                 Scheduler& scheduler = Scheduler::system(), QWidget* parent = nullptr);
  ~AddServicePage() override;

  bool isSubmitting() const { return _submitting; }
  bool isVerifyingDialogOpen() const { return _dialogOpen; }

  QCoro::Task<void> _submit();
  void _onBack();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _onControllerChanged();
  void _applyPendingZuUrl();
  static QCoro::Task<void> _autoFillForUrl(QPointer<AddServicePage> self, QString address);
  QCoro::Task<bool> _confirmOverwriteExisting();
  void _showLoadingDialog();
  void _dismissLoadingDialog();
  // The message in a dialog, the form kept; then the sign-in's error and kind cleared, unless
  // clearLoginError is false.
  QCoro::Task<void> _failWithMessage(QString message, bool clearLoginError = true);
  QCoro::Task<void> _showErrorConfirmDialog(QString message);
  void _refresh();
  const AppStrings& _s() const;

  AppController& _controller;
  std::function<void()> _onDone;
  Scheduler& _scheduler;
  QLineEdit* _address;
  QLineEdit* _username;
  QLineEdit* _password;
  QToolButton* _eye;
  QPushButton* _addButton;
  QPushButton* _barAdd;
  QToolButton* _back = nullptr;
  bool _passwordHidden = true;
  // The password field holds a stored password that the user did not type: it is never shown.
  bool _passwordAutoFilled = false;
  bool _submitting = false;
  bool _dialogOpen = false;
  QPointer<OverlayDialog> _dialog;
};
