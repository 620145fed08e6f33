// The log report with Clear and the way to the upload screen. The report reads up to 512 KiB of
// the host's log, so the screen reads it again at most once a second however often the
// controller notifies; rebuilds in between reuse the last reading.
#pragma once

#include <memory>

#include "app/features/settings/settings_page_base.h"

class AppController;
class AppTimer;
class Scheduler;
class QPlainTextEdit;

class LogManagementPage : public SettingsPageBase {
  Q_OBJECT
 public:
  static constexpr int kReportRefreshMs = 1000;

  explicit LogManagementPage(AppController& controller, QWidget* parent = nullptr);
  LogManagementPage(AppController& controller, Scheduler& scheduler, QWidget* parent = nullptr);
  ~LogManagementPage() override;

  QString reportText() const { return _report; }
  int reportReads() const { return _reads; }

  void _confirmClear();

 protected:
  QWidget* build() override;

 private:
  void _refreshReport(bool force);

  AppController& _controller;
  Scheduler& _scheduler;
  std::unique_ptr<AppTimer> _refreshTimer;
  QString _report;
  qint64 _lastReadMs = 0;
  int _reads = 0;
};
