/*
 * Wraps a web view controller in a page with a title bar and four navigation buttons. _init starts
 * the load and turns its result into _failed, _ready and _errorText, from which _buildBody picks
 * the error view, the web view or a progress ring, and _refreshBar sets the title and enables the
 * buttons. A finished load comes back through onPageFinished, which asks the page for its title.
 * Retry clears the state and goes through _init again.
 */
#include "app/features/browser/internal_browser_page.h"

#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/views/app_bar.h"
#include "app/core/views/buttons.h"
#include "app/core/views/icons.h"
#include "app/core/views/load_error_view.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/theme.h"

namespace {

// The page's fixed texts, the same in every language.
const QString kBrowserTitle = QStringLiteral("浏览器");
const QString kBackTip = QStringLiteral("后退");
const QString kForwardTip = QStringLiteral("前进");
const QString kHomeTip = QStringLiteral("首页");
const QString kRefreshTip = QStringLiteral("刷新");
const QString kLoadFailed = QStringLiteral("加载失败");
const QString kRetry = QStringLiteral("重试");

}  // namespace

InternalBrowserPage::InternalBrowserPage(QString address, std::optional<QString> title,
                                         std::optional<Headers> headers,
                                         toolkit::WebViewFactory* webViews, AppDebugLog log,
                                         QWidget* parent)
    : QWidget(parent),
      _address(std::move(address)),
      _headers(std::move(headers)),
      _web(new PlatformWebViewController(webViews, log, this)),
      _pageTitle(title.value_or(QString())) {
  setObjectName("internalBrowserPage");
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _bar = new AppBar;
  _bar->setBackButton(true);
  const QColor onSurface = QColor::fromRgba(theme::kOnSurface);
  _back = makeIconButton(Icon::kArrowBack, kBackTip, onSurface);
  _forward = makeIconButton(Icon::kArrowForward, kForwardTip, onSurface);
  _home = makeIconButton(Icon::kHome, kHomeTip, onSurface);
  _refresh = makeIconButton(Icon::kRefresh, kRefreshTip, onSurface);
  _back->setObjectName("browserBack");
  _forward->setObjectName("browserForward");
  _home->setObjectName("browserHome");
  _refresh->setObjectName("browserRefresh");
  for (QToolButton* button : {_back, _forward, _home, _refresh}) _bar->addAction(button);
  connect(_back, &QToolButton::clicked, this, [this] { _web->goBack(); });
  connect(_forward, &QToolButton::clicked, this, [this] { _web->goForward(); });
  connect(_home, &QToolButton::clicked, this, [this] { _web->loadUrl(_address, _headers); });
  connect(_refresh, &QToolButton::clicked, this, [this] { _web->reload(); });
  column->addWidget(_bar);
  _body = new QWidget;
  auto* bodyLayout = new QVBoxLayout(_body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_body, 1);
  _init();
}

// _web is a child of this page and would go with the base destructor; it is disposed here while
// the page's own members still exist.
InternalBrowserPage::~InternalBrowserPage() { _web->dispose(); }

void InternalBrowserPage::_init() {
  // The controller keeps this callback, so it holds a guarded pointer that turns null when the
  // page is gone.
  QPointer<InternalBrowserPage> self(this);
  _web->onPageFinished = [self] {
    if (self) self->_onPageFinished();
  };
  // A returned text means the start failed and no value means it was accepted, so exactly one of
  // _failed and _ready is true afterwards.
  _errorText = _web->initializeAndLoad("browser", _address, _headers);
  _failed = _errorText.has_value();
  _ready = !_failed;
  _buildBody();
  _refreshBar();
}

QCoro::Task<void> InternalBrowserPage::_onPageFinished() {
  QPointer<InternalBrowserPage> self(this);
  QString title = co_await _web->executeScript("document.title");
  // The page can be closed while the script runs, so no member may be touched before this check.
  if (!self) co_return;
  // A script result may arrive as a quoted string: "News" with its quotes becomes News. Quotes
  // inside the title go too, and an empty result keeps the title shown before.
  title.remove('"');
  if (title.isEmpty()) co_return;
  _pageTitle = title;
  _refreshBar();
}

void InternalBrowserPage::_refreshBar() {
  _bar->setTitle(_pageTitle.isEmpty() ? kBrowserTitle : _pageTitle);
  for (QToolButton* button : {_back, _forward, _home, _refresh}) button->setEnabled(_ready);
}

void InternalBrowserPage::_buildBody() {
  QLayout* layout = _body->layout();
  // takeAt hands over the layout item, not the widget, so each is dealt with separately.
  // deleteLater matters on retry: this then runs inside the click of a button that belongs to the
  // error view being removed.
  while (QLayoutItem* item = layout->takeAt(0)) {
    // The web view belongs to the wrapper; only the page's own widgets go.
    if (QWidget* w = item->widget(); w && w != _web->display()) w->deleteLater();
    delete item;
  }
  if (_failed) {
    auto* box = new LoadErrorView(LoadErrorView::Style::kPage, "browser", kLoadFailed, _errorText);
    QPushButton* retry = box->addButton(kRetry, Icon::kRefresh, "browserRetry");
    connect(retry, &QPushButton::clicked, this, [this] {
      _failed = false;
      _errorText.reset();
      _ready = false;
      _init();
    });
    layout->addWidget(box);
  } else if (_ready && _web->display()) {
    layout->addWidget(_web->display());
    _web->display()->show();
  } else {
    auto* ring = new ProgressRing(36, 4);
    layout->addWidget(ring);
    layout->setAlignment(ring, Qt::AlignCenter);
  }
}
