// The official notices: read them, open their https links, mark them read and hide them on this
// device. The text table is the one in use when the screen opened.
#pragma once

#include <QCoro/QCoroTask>
#include <QSet>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/official_notice.h"
#include "app/features/settings/settings_page_base.h"

class AppController;
class QPushButton;
class QToolButton;

namespace toolkit {
class UrlLauncher;
}

class OfficialNoticesPage : public SettingsPageBase {
  Q_OBJECT
 public:
  OfficialNoticesPage(AppController& controller, const AppStrings& strings,
                      toolkit::UrlLauncher* launcher, QWidget* parent = nullptr);
  ~OfficialNoticesPage() override;

  bool isLoading() const { return _loading; }
  bool isManaging() const { return _manage; }
  const QSet<QString>& selectedIds() const { return _selected; }

  // "2026-02-03 04:05" in local time.
  static QString formatPublished(const QDateTime& at);

 protected:
  QWidget* build() override;

 private:
  QCoro::Task<void> _reload();
  void _onOpenItem(const OfficialNotice& notice);
  void _openUrl(const QString& url);
  QCoro::Task<void> _markSelectedRead();
  QCoro::Task<void> _deleteSelected();
  void _deleteAll();
  QWidget* _card(const OfficialNotice& notice);

  AppController& _controller;
  const AppStrings& _s;
  toolkit::UrlLauncher* _launcher;
  bool _loading = true;
  bool _manage = false;
  QSet<QString> _selected;
};
