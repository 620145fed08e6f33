#include "app/vpn_app.h"

#include <QLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/core/utils/dev_log.h"
#include "toolkit/qt/app_entry.h"

VpnApp::VpnApp(const TobrelquinAppContext& context, QWidget* parent) : QWidget(parent) {
  (void)context;
  // Progress page: shown until the controller exists.
  auto* layout = new QVBoxLayout(this);
  auto* progress = new QProgressBar(this);
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setObjectName("rootProgress");
  layout->addStretch();
  layout->addWidget(progress, 0, Qt::AlignCenter);
  layout->addStretch();
}

VpnApp::~VpnApp() = default;

void VpnApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_shownOnce) return;
  _shownOnce = true;
  // The page the window opened on, for whoever follows the developer log.
  for (QWidget* page : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (page->isVisible() && !page->objectName().isEmpty()) DevLog("VpnApp", "shown: " + page->objectName());
  }
}

int StartVpnApp(const TobrelquinAppContext& context) {
  if (!context.view || !context.view->layout()) return 2;
  context.view->layout()->addWidget(new VpnApp(context));
  return 0;
}
