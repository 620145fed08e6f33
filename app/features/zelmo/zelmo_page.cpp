/*
 * Shows the service's web page in a tab, with a toolbar above and a body that holds the page, a
 * placeholder, an error or a progress ring. _initWebView() starts the web view and records the
 * outcome in _ready, _failed and _errorText. _buildBar() and _buildBody() then draw from those
 * fields and the current address, and run again on every controller change. _loadedAddress holds
 * the address last taken up, which is how a new address is told from other changes.
 */
#include "app/features/zelmo/zelmo_page.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/core/i18n/app_strings.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/system_browser.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/load_error_view.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/theme.h"

ZelmoPage::ZelmoPage(AppController& controller, toolkit::WebViewFactory* webViews,
                     toolkit::UrlLauncher* launcher, AppDebugLog log, QWidget* parent)
    : QWidget(parent),
      _controller(controller),
      _launcher(launcher),
      _web(new PlatformWebViewController(webViews, log, this)) {
  setObjectName("zelmoPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _bar = new AppBar;
  column->addWidget(_bar);
  _body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(_body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_body, 1);
  connect(&_controller, &AppController::changed, this, &ZelmoPage::_onControllerChanged);
  _initWebView();
}

// The web controller is a child object, deleted only after this destructor body; dispose() runs
// while the page and its widgets still exist.
ZelmoPage::~ZelmoPage() { _web->dispose(); }

std::optional<PlatformWebViewController::Headers> ZelmoPage::_headers() const {
  // The same bearer as every embedded page of the signed-in service.
  return _controller.embedBearerHeaders();
}

// Gives the address exactly as held, not normalised, so that comparing it with _loadedAddress is a
// plain text comparison.
std::optional<QString> ZelmoPage::_rawUrl() const {
  if (!_controller.zuInfo() || !_controller.zuInfo()->zelmoUrl) return std::nullopt;
  const QString address = *_controller.zuInfo()->zelmoUrl;
  if (address.isEmpty()) return std::nullopt;
  // A page address from the service may name any scheme; only web pages are loaded.
  const QString scheme = QUrl(address).scheme().toLower();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return address;
}

// An error text means failure and none means ready. The address is recorded only on success, and
// both draw steps come last because they read the fields set here.
void ZelmoPage::_initWebView() {
  const std::optional<QString> address = _rawUrl();
  _errorText = _web->initializeAndLoad("zelmo", address, _headers());
  _failed = _errorText.has_value();
  _ready = !_failed;
  if (_ready) _loadedAddress = address;
  _buildBar();
  _buildBody();
}

void ZelmoPage::_onControllerChanged() {
  const std::optional<QString> raw = _rawUrl();
  // A view that is not ready is left alone, as a retry reads the current address itself. A
  // vanished address is recorded too, so going from one address to none and back loads the page
  // again.
  if (_ready && raw != _loadedAddress) {
    _loadedAddress = raw;
    if (raw) _web->loadUrl(*raw, _headers());
  }
  _buildBar();
  _buildBody();
}

QCoro::Task<void> ZelmoPage::_openSystemBrowser() {
  QPointer<ZelmoPage> self(this);
  // Read before the wait, so it is the address in force at the click. During the wait the page may
  // be destroyed, hence the check of self before anything else is touched.
  const QString fallback = _rawUrl().value_or(QString());
  QString location = co_await _web->executeScript("window.location.href");
  if (!self) co_return;
  // The script's result may arrive as a quoted string, and the quotes would defeat the scheme test
  // below.
  location.remove('"');
  location = location.trimmed();
  const QString address =
      location.startsWith("http://") || location.startsWith("https://") ? location : fallback;
  if (!address.isEmpty()) openInSystemBrowser(_launcher, address);
}

void ZelmoPage::_buildBar() {
  const AppStrings& strings = AppStrings::forLocale(_controller.locale());
  _bar->setTitle(strings.navZelmo());
  _bar->clearActions();
  // Without a ready view and an address the buttons would have nothing to act on, so the bar keeps
  // only its title.
  if (!_ready || !_rawUrl()) return;
  const QColor colour = QColor::fromRgba(theme::kOnSurface);
  auto add = [&](Icon icon, const QString& tip, const char* name, auto action) {
    QToolButton* button = makeIconButton(icon, tip, colour);
    button->setObjectName(name);
    connect(button, &QToolButton::clicked, this, action);
    _bar->addAction(button);
  };
  add(Icon::kOpenInBrowser, strings.openInSystemBrowser(), "zelmoOpenInBrowser",
      [this] { _openSystemBrowser(); });
  add(Icon::kArrowBack, QStringLiteral("后退"), "zelmoBack", [this] { _web->goBack(); });
  add(Icon::kArrowForward, QStringLiteral("前进"), "zelmoForward", [this] { _web->goForward(); });
  // Loads the service's address as it is at the click, with the headers, whatever the history
  // holds.
  add(Icon::kHome, QStringLiteral("首页"), "zelmoHome", [this] {
    if (const auto raw = _rawUrl()) _web->loadUrl(*raw, _headers());
  });
  // Like the other toolbar tips, a fixed text.
  add(Icon::kRefresh, QStringLiteral("刷新"), "zelmoRefresh", [this] { _web->reload(); });
}

void ZelmoPage::_buildBody() {
  const AppStrings& strings = AppStrings::forLocale(_controller.locale());
  QLayout* layout = _body->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    // The web view is reused and only leaves the layout; the rest is discarded. Deletion is
    // deferred because a retry arrives here from the click of a button inside the widget being
    // removed.
    if (QWidget* w = item->widget(); w && w != _web->display()) w->deleteLater();
    delete item;
  }
  QWidget* view = _web->display();
  // Out of the layout it is still a child of the body and would stay visible beside the
  // placeholder or error.
  if (view) view->hide();
  auto centred = [](QWidget* box) {
    auto* v = new QVBoxLayout(box);
    v->setAlignment(Qt::AlignCenter);
    v->setSpacing(12);
    return v;
  };
  // Tested before failure: with no address there is nothing to retry, so a failed start shows the
  // placeholder.
  if (!_rawUrl()) {
    auto* box = new QWidget;
    box->setObjectName("zelmoPlaceholder");
    auto* v = centred(box);
    const QColor dim = QColor::fromRgba(theme::kDisabled);
    v->addWidget(new IconView(Icon::kWeb, dim, 64), 0, Qt::AlignHCenter);
    auto* label = new QLabel(strings.navZelmo());
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QString("color: %1;").arg(theme::cssColor(dim)));
    v->addWidget(label, 0, Qt::AlignHCenter);
    layout->addWidget(box);
  } else if (_failed) {
    auto* box = new LoadErrorView(LoadErrorView::Style::kPage, "zelmo", strings.serviceWebError(),
                                  _errorText);
    QPushButton* retry = box->addButton(strings.retryLabel(), Icon::kRefresh, "zelmoRetry");
    connect(retry, &QPushButton::clicked, this, [this] {
      _failed = false;
      _errorText.reset();
      _ready = false;
      _initWebView();
    });
    layout->addWidget(box);
  } else if (_ready && view) {
    layout->addWidget(view);
    view->show();
  } else {
    // Reached when the start succeeded but display() gives no widget.
    auto* box = new QWidget;
    auto* v = centred(box);
    v->addWidget(new ProgressRing(36, 4), 0, Qt::AlignHCenter);
    v->addWidget(new QLabel(strings.serviceWebLoading()), 0, Qt::AlignHCenter);
    layout->addWidget(box);
  }
}
