// The dialogs the root puts in front of the home: a newer client version (at most once per run)
// and an official notice that must be shown once. AppDialogTriggers holds the root's state for
// both and decides when each is shown.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <functional>
#include <optional>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/official_notice.h"
#include "app/core/models/vpn_models.h"
#include "app/core/views/overlay_dialog.h"

class AppController;

namespace toolkit {
class UrlLauncher;
}

class UpdateDialog : public OverlayDialog {
  Q_OBJECT
 public:
  UpdateDialog(VersionInfo info, const AppStrings& strings, toolkit::UrlLauncher* launcher,
               QWidget* parent = nullptr);
  const VersionInfo& info() const { return _info; }
  // Opens the download address in the system browser; only http and https addresses go out,
  // anything else is refused with a message. False when nothing was opened.
  bool _launchUpdate();

 private:
  VersionInfo _info;
  const AppStrings& _s;
  toolkit::UrlLauncher* _launcher;
  QPointer<QWidget> _anchor;
};

class ForceNoticeDialog : public OverlayDialog {
  Q_OBJECT
 public:
  // onGotIt runs when "Got it" closes the dialog.
  ForceNoticeDialog(OfficialNotice notice, const AppStrings& strings,
                    toolkit::UrlLauncher* launcher, std::function<void()> onGotIt,
                    QWidget* parent = nullptr);
};

class AppDialogTriggers : public QObject {
  Q_OBJECT
 public:
  // strings: the texts of the language in use when a dialog opens.
  AppDialogTriggers(AppController& controller, toolkit::UrlLauncher* launcher,
                    std::function<const AppStrings&()> strings, QObject* parent = nullptr);

  // Both are cheap and safe to call on every build and notification.
  void maybeShowUpdateDialog(QWidget* context);
  void maybeShowForceNotice(QWidget* context);

  bool updateDialogShown() const { return _updateDialogShown; }
  bool forceNoticeShowing() const { return _forceNoticeShowing; }
  QString lastForceNoticeId() const { return _lastForceNoticeId; }

 private:
  static QCoro::Task<void> _showForceNotice(QPointer<AppDialogTriggers> self,
                                            QPointer<QWidget> context, OfficialNotice notice);

  AppController& _controller;
  toolkit::UrlLauncher* _launcher;
  std::function<const AppStrings&()> _strings;
  bool _updateDialogShown = false;
  QString _lastForceNoticeId;
  bool _forceNoticeShowing = false;
};
