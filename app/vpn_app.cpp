#include "app/vpn_app.h"

#include <QLayout>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "app/core/utils/dev_log.h"
#include "toolkit/qt/app_entry.h"

VpnApp::VpnApp(const TobrelquinAppContext& context, QWidget* parent) : QWidget(parent) {
  // Progress page: shown until the controller exists.
  auto* layout = new QVBoxLayout(this);
  auto* progress = new QProgressBar(this);
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setObjectName("rootProgress");
  layout->addStretch();
  layout->addWidget(progress, 0, Qt::AlignCenter);
  layout->addStretch();
  _start(context.messenger);
}

VpnApp::~VpnApp() {
  // The controller holds references into the dependencies, so it goes first.
  if (_controller) _controller->dispose();
  if (_dependencies) _dependencies->dispose();
  _controller.reset();
  _dependencies.reset();
}

QCoro::Task<void> VpnApp::_start(toolkit::BinaryMessenger* messenger) {
  QPointer<VpnApp> self(this);
  std::unique_ptr<AppDependencies> dependencies;
  try {
    AppDependencies::Deps deps;
    deps.messenger = messenger;
    dependencies = co_await AppDependencies::build(deps);
  } catch (const std::exception& e) {
    DevLog("VpnApp", QStringLiteral("dependencies failed: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  if (!self) {
    dependencies->dispose();
    co_return;
  }
  _dependencies = std::move(dependencies);
  _controller = std::make_unique<AppController>(*_dependencies->repository, *_dependencies->vpn);
}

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
