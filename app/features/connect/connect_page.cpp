/*
 * Builds the VPN connect screen from the controller's state and turns taps into controller calls.
 * On each controller notification ConnectPage makes the pickers, user row, connect button and
 * quick link anew, while the logo and the embedded service page stay alive and only take new
 * inputs. Taps go the other way: a button, menu or dialog calls the controller, and its next
 * notification redraws the page. A rebuild can remove a widget whose handler is still running, and
 * an await can outlive the page, so rebuilt widgets go through deleteLater and late callbacks test
 * a QPointer first.
 */
#include "app/features/connect/connect_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/i18n/app_strings.h"
#include "app/core/state/app_controller.h"
#include "app/core/views/animations.h"
#include "app/core/views/buttons.h"
#include "app/core/views/elided_label.h"
#include "app/core/views/icons.h"
#include "app/core/views/icp_footer.h"
#include "app/core/views/load_error_view.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/picker_menu.h"
#include "app/core/views/progress_ring.h"
#include "app/core/views/scroll_column.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/theme.h"
#include "app/features/browser/internal_browser_page.h"
#include "app/features/connect/connect_chrome.h"

namespace {

// Menu value of the add entry. It shares one value space with the service ids, so the menu's
// handler tests for it before it looks up an id.
const QString kAddServiceMarker = QStringLiteral("__add_service__");

// A protocol without a case of its own falls to the automatic label, so a new enum value shows as
// 自动 until it gets a case here.
QString protocolLabel(VpnProtocol protocol) {
  switch (protocol) {
    case VpnProtocol::ssl: return QStringLiteral("SSL VPN");
    case VpnProtocol::wireguard: return QStringLiteral("WireGuard");
    default: return QStringLiteral("自动");
  }
}

// Two nodes are the same when id, url and port all agree; the same id on ports 443 and 8443 makes
// two nodes. Name and protocol are not compared, so a renamed node still matches. With nothing
// selected no node matches.
bool sameNode(const std::optional<ZuNode>& a, const ZuNode& b) {
  if (!a) return false;
  return a->id == b.id && a->url == b.url && a->port == b.port;
}

// The label is returned without a parent; the layout that takes it gives it one. A later
// setStyleSheet call replaces the colour set here, so a caller with its own style has to state the
// colour again, as the expiry badge does.
QLabel* label(const QString& text, const QColor& colour, int size = theme::kBodySize,
              int weight = QFont::Normal) {
  auto* l = new QLabel(text);
  // Texts such as error messages and user data pass through here. Plain text keeps Qt from reading
  // markup in them, so a "<" shows as it is.
  l->setTextFormat(Qt::PlainText);
  l->setFont(theme::font(size, weight));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(theme::cssColor(colour)));
  return l;
}

// The tappable inside of a picker's field box.
class PickerField : public QWidget {
 public:
  // The callback gets this widget as its argument, so the menu can be placed against the field
  // that was tapped.
  PickerField(bool enabled, std::function<void(QWidget*)> open) : enabled_(enabled), open_(std::move(open)) {
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setAttribute(Qt::WA_TranslucentBackground);
  }

 protected:
  // The tap counts on release and only inside the field, so a press can be called off by dragging
  // away. The enabled flag is the field's own; the widget itself is not disabled in Qt's sense.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (enabled_ && rect().contains(e->position().toPoint()) && open_) open_(this);
  }

 private:
  bool enabled_;
  std::function<void(QWidget*)> open_;
};

// A card of the theme (its own surface, rounded) that a tap anywhere on it opens.
class TapCard : public QFrame {
 public:
  explicit TapCard(std::function<void()> open) : open_(std::move(open)) {
    setProperty("kind", "card");
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Acts on a left release inside the card; dragging off before letting go cancels the tap.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && open_) open_();
  }

 private:
  std::function<void()> open_;
};

QWidget* fieldLabel(const QString& text) {
  return label(text, QColor(theme::kMuted), theme::kSmallSize);
}

// The stored entry's own name wins over the name the server information gives. A name made of
// blanks counts as missing. With neither, the result is null and the picker shows the portal
// address as its title.
std::optional<QString> _serviceDisplayName(const std::optional<ServiceEntry>& entry,
                                           const std::optional<QString>& serviceName) {
  if (entry && !entry->serverName.trimmed().isEmpty()) return entry->serverName.trimmed();
  if (serviceName && !serviceName->trimmed().isEmpty()) return serviceName->trimmed();
  return std::nullopt;
}

// Whole days from today's local date to the expiry's own date.
int _daysUntilExpiry(const QDateTime& expiry, const QDate& today) {
  // Only dates count, not times of day: an expiry later today gives 0, one dated tomorrow 1, one
  // dated yesterday -1. A negative result therefore means that the expiry day is over.
  return static_cast<int>(today.daysTo(expiry.date()));
}

}  // namespace

// Month and day are padded to two digits, so month 3 and day 7 end in "-03-07". The date is read
// in the time zone the value carries; nothing is converted here.
QString ConnectPage::_fmtExpiry(const QDateTime& expiry) {
  const QDate d = expiry.date();
  return QStringLiteral("%1-%2-%3")
      .arg(d.year())
      .arg(d.month(), 2, 10, QChar('0'))
      .arg(d.day(), 2, 10, QChar('0'));
}

// Decides whether new headers call for a reload. No headers and an empty set are different; two
// sets are equal when they have the same size and the same Authorization value.
bool ServiceWebView::_sameHeaders(const std::optional<PageHeaders>& a,
                                  const std::optional<PageHeaders>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  return a->value("Authorization") == b->value("Authorization");
}

// ---- embedded service page ----

ServiceWebView::ServiceWebView(QString address, std::optional<PageHeaders> headers,
                               toolkit::WebViewFactory* webViews, AppDebugLog log,
                               const AppStrings& texts, QWidget* parent)
    : QWidget(parent),
      _texts(&texts),
      _address(std::move(address)),
      _headers(std::move(headers)),
      _webViews(webViews),
      _log(log),
      _web(new PlatformWebViewController(webViews, log, this)) {
  setObjectName("serviceWebView");
  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(0, 0, 0, 0);
  _init();
}

// Runs before QObject deletes the children, so the controller, itself a child, is still whole when
// it is disposed.
ServiceWebView::~ServiceWebView() { _web->dispose(); }

// First load and retry both come through here. The load's immediate answer decides between the
// error card and the page frame; the height follows later, when the page has finished.
void ServiceWebView::_init() {
  QPointer<ServiceWebView> self(this);
  // Set before the load starts, so that an early finish is not missed. The returned task is
  // dropped: a QCoro task starts at once and runs on without being awaited.
  _web->onPageFinished = [self] {
    if (self) self->_measureHeight();
  };
  _errorText = _web->initializeAndLoad("service", _address, _headers);
  _failed = _errorText.has_value();
  _ready = !_failed;
  _rebuild();
}

// Asks the loaded page for its content height and moves the frame to it. If the script fails or
// the answer is no positive number, the height stays as it was.
QCoro::Task<void> ServiceWebView::_measureHeight() {
  QPointer<ServiceWebView> self(this);
  QString answer;
  try {
    answer = co_await _web->executeScript(
        QStringLiteral("document.documentElement.scrollHeight.toString()"));
  } catch (...) {
    // Leaves without touching a member, since the widget may be gone by the time the script fails.
    co_return;
  }
  // The widget can be destroyed during the await; from here on members may be used only after this
  // test.
  if (!self) co_return;
  // The script returns a string, which can arrive in quotes: "1234" with its quotes becomes 1234.
  answer.remove('"');
  bool ok = false;
  const double value = answer.trimmed().toDouble(&ok);
  // Written as a negated comparison so that NaN, which compares false with everything, is turned
  // away along with zero and negative values.
  if (!ok || !(value > 0)) co_return;
  // Keeps the embedded page between 100 and 2000 pixels: a measured 40 becomes 100, and 5000
  // becomes 2000. The value is stored even without a frame, because _rebuild sizes a new frame
  // from it.
  self->_height = std::clamp(value, 100.0, 2000.0);
  if (self->_frame)
    Animations::animate(self, "shownHeight", static_cast<int>(std::lround(self->_height)), 300,
                        QEasingCurve::InOutCubic);
}

int ServiceWebView::shownHeight() const { return _frame ? _frame->height() : 0; }

// The height animation ends up here at each step. Without a frame, as while the error card is
// shown, a step does nothing.
void ServiceWebView::setShownHeight(int h) {
  if (_frame) _frame->setFixedHeight(h);
}

// Called at every page rebuild, mostly with unchanged values, so it must not reload without need:
// a reload would lose the place and state of the page the user is in.
void ServiceWebView::setInputs(const QString& address, const std::optional<PageHeaders>& headers,
                                const AppStrings& texts) {
  // Both comparisons need the old values and so come before the assignments below.
  const bool changed = address != _address || !_sameHeaders(_headers, headers);
  const bool relabel = texts.locale() != _texts->locale();
  _address = address;
  _headers = headers;
  _texts = &texts;
  // After a failed load nothing is loaded here. The new address waits in _address, where the error
  // card shows it and the retry button picks it up.
  if (changed && _ready) _web->loadUrl(_address, _headers);
  // Only the error card has texts (and the address); the page itself is not touched.
  if (_failed && (relabel || changed)) _rebuild();
}

// Replaces the widget's whole content according to _failed and _ready, so both must be set before
// the call.
void ServiceWebView::_rebuild() {
  const AppStrings& s = *_texts;
  while (QLayoutItem* item = _layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Retry runs this from the click of a button inside the card being removed. Hiding and
      // unparenting takes the card off the screen now, while deleteLater keeps the button alive
      // until its signal has returned.
      w->hide();
      w->setParent(nullptr);
      if (w != _web->display()) w->deleteLater();
    }
    delete item;
  }
  _frame = nullptr;
  if (_failed) {
    auto* card = new LoadErrorView(LoadErrorView::Style::kCard, "serviceWeb",
                                   s[u"service_web_error"], _errorText, _address);
    QPushButton* retry = card->addButton(s[u"retry"], Icon::kRefresh, "serviceWebRetry");
    // The flags and the old error text are cleared first; _init then sets them from the new
    // attempt and redraws.
    connect(retry, &QPushButton::clicked, this, [this] {
      _failed = false;
      _ready = false;
      _errorText.reset();
      _init();
    });
    QPushButton* open = card->addButton(s[u"messages_open"], Icon::kOpenInBrowser, "serviceWebOpen");
    // Address, headers and texts are read at the click, not when the card was built, so the
    // browser opens with what setInputs stored last.
    connect(open, &QPushButton::clicked, this, [this] {
      if (Navigator* nav = Navigator::of(this))
        nav->push(new InternalBrowserPage(_address, (*_texts)[u"service_web_title"],
                                          _headers, _webViews, _log));
    });
    _layout->addWidget(card);
    return;
  }
  if (!_ready) {
    auto* area = new QWidget;
    area->setFixedHeight(200);
    auto* l = new QVBoxLayout(area);
    l->addWidget(new ProgressRing(36, 4), 0, Qt::AlignCenter);
    _layout->addWidget(area);
    return;
  }
  _frame = new QFrame;
  _frame->setObjectName("serviceWebFrame");
  _frame->setStyleSheet("#serviceWebFrame { border-radius: 12px; }");
  auto* l = new QVBoxLayout(_frame);
  l->setContentsMargins(0, 0, 0, 0);
  if (QWidget* view = _web->display()) l->addWidget(view);
  // Starts from the stored height; a later measurement animates the frame from there.
  _frame->setFixedHeight(static_cast<int>(std::lround(_height)));
  _layout->addWidget(_frame);
}

// ---- connect page ----

namespace {

// The parts have no margins and the same inner spacing, and they are plain containers: _rebuild
// empties and refills their layouts while the parts keep their places in the column.
QWidget* stackPart(const char* name) {
  auto* part = new QWidget;
  part->setObjectName(name);
  auto* layout = new QVBoxLayout(part);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  return part;
}

// Empties a part of the column. Its widgets leave the tree now (a press handler may still be
// on the stack) and are deleted later.
void clearPart(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    delete item;
  }
}

}  // namespace

// The logo has to exist before _statusRow, which puts it into the row. The parts are created once
// and the first _rebuild fills them, so it comes last.
ConnectPage::ConnectPage(AppController& controller, std::function<void()> showAddService,
                         toolkit::WebViewFactory* webViews, QString assetsDir, AppDebugLog log,
                         Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      _controller(controller),
      _showAddService(std::move(showAddService)),
      _webViews(webViews),
      _log(log),
      _scheduler(scheduler) {
  setObjectName("connectPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _scroll = new ScrollColumn(520);
  layout->addWidget(_scroll);
  _logo = new ConnectStatusLogo(_controller.status(), _controller.dataTransport(),
                                _controller.selectedProtocol(), _s(), std::move(assetsDir));
  _status = _statusRow();
  _above = stackPart("connectAbove");
  _below = stackPart("connectBelow");
  QVBoxLayout* column = _scroll->column();
  column->addWidget(_status);
  column->addWidget(_above);
  column->addWidget(_below);
  column->addStretch();
  // The controller's notification is the only thing that lifts the latch on the connect button,
  // and it does so before the redraw.
  connect(&_controller, &AppController::changed, this, [this] {
    _latched = false;
    _rebuild();
  });
  _rebuild();
}

const AppStrings& ConnectPage::_s() const { return _controller._s(); }

// Order matters on screen: status row, the part above, the embedded page, the part below. The
// parts are emptied and refilled, so nothing kept in their widgets survives a notification;
// lasting state belongs in the controller or in this page.
void ConnectPage::_rebuild() {
  _maybeShowSessionPreemptDialog();
  const AppController& c = _controller;
  // A status in transition counts as busy even when the controller's own busy flag is down.
  // _onConnectPressed uses the same rule, so a change to one needs the same change in the other.
  const bool busy = (c.status() == VpnStatus::connecting || c.status() == VpnStatus::disconnecting)
                        ? true
                        : c.isBusy();
  const bool connected = c.status() == VpnStatus::connected;

  QLayout* above = _above->layout();
  clearPart(above);
  _logo->setInputs(c.status(), c.dataTransport(), c.selectedProtocol(), _s());
  // The cast relies on _statusRow giving the row a QHBoxLayout; it is not checked at run time.
  auto* statusLayout = static_cast<QHBoxLayout*>(_status->layout());
  // The button is replaced rather than changed, as its kind, content and width depend on the
  // state. It may be the very button whose click led here, hence deleteLater.
  if (_connectButton) {
    statusLayout->removeWidget(_connectButton);
    _connectButton->hide();
    _connectButton->setParent(nullptr);
    _connectButton->deleteLater();
  }
  _connectButton = _connectButtonFor(busy, connected);
  statusLayout->addWidget(_connectButton, 0, Qt::AlignRight | Qt::AlignVCenter);
  if (c.errorMessage()) {
    auto* error = label(*c.errorMessage(), QColor(theme::kError), 13);
    error->setObjectName("connectError");
    error->setWordWrap(true);
    above->addWidget(error);
  }
  if (!c.services().isEmpty()) {
    above->addWidget(fieldLabel(_s()[u"site_dropdown_label"]));
    above->addWidget(_serviceDropdown(busy, connected));
  }
  if (!c.username().isEmpty() || c.activeService()) above->addWidget(_userInfoRow(busy, connected));
  above->addWidget(fieldLabel(_s()[u"node_dropdown_label"]));
  above->addWidget(_nodeDropdown(busy, connected));
  // Both ends are left out: at 0 nothing has arrived yet, and at 1 the download is complete, so
  // the row shows only in between.
  if (c.isBusy() && c.routeDownloadProgress() > 0 && c.routeDownloadProgress() < 1)
    above->addWidget(_routeDownloadRow());

  _syncServiceWebView();

  QLayout* below = _below->layout();
  clearPart(below);
  const std::optional<PageHeaders> bearer = c.embedBearerHeaders();
  const QString zelmo = c.zuInfo() ? c.zuInfo()->zelmoUrl.value_or(QString()) : QString();
  const QString custom = c.zuInfo() ? c.zuInfo()->customServiceUrl.value_or(QString()) : QString();
  // One quick link at most: the first address wins and the custom one is used only when that is
  // empty.
  const QString quick = zelmo.isEmpty() ? custom : zelmo;
  if (!quick.isEmpty()) {
    below->addWidget(fieldLabel(_s()[u"quick_service"]));
    // The bearer headers go only with the first kind of address. A custom address gets none, so
    // the session's token is not sent to it.
    below->addWidget(_serviceUrlCard(quick, zelmo.isEmpty() ? std::nullopt : bearer));
  }
  below->addWidget(new IcpFooter(QMargins(0, 24, 0, 8)));
}

// Keeps at most one embedded page in step with the service address: it is created when an address
// appears, updated while there is one and deleted when the address becomes empty. It stands apart
// from the two parts because emptying them would destroy and reload it.
void ConnectPage::_syncServiceWebView() {
  const AppController& c = _controller;
  const QString serviceUrl = c.zuInfo() ? c.zuInfo()->serviceUrl.value_or(QString()) : QString();
  if (serviceUrl.isEmpty()) {
    delete _webView;
    return;
  }
  if (_webView) {
    _webView->setInputs(serviceUrl, c.embedBearerHeaders(), _s());
    return;
  }
  _webView = new ServiceWebView(serviceUrl, c.embedBearerHeaders(), _webViews, _log, _s());
  // Between the two parts, where it stays until its address goes.
  _scroll->column()->insertWidget(_scroll->column()->indexOf(_below), _webView);
}

// The logo takes all the spare width, which pushes the connect button to the right edge when
// _rebuild appends it.
QWidget* ConnectPage::_statusRow() {
  auto* row = new QWidget;
  row->setObjectName("connectStatusRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->addWidget(_logo, 1);
  return row;
}

// Connected is tested before busy, so while connected the disconnect button shows even if the
// controller is busy. A busy button is disabled and carries a ring, with a text only for switching
// and automatic login.
QPushButton* ConnectPage::_connectButtonFor(bool busy, bool connected) {
  const AppController& c = _controller;
  QPushButton* button = nullptr;
  if (connected) {
    button = makeButton(_s()[u"connect_btn_disconnect"], ButtonKind::kDanger);
  } else if (busy) {
    button = makeButton(QString(), ButtonKind::kFilled);
    button->setEnabled(false);
    auto* inner = new QHBoxLayout(button);
    inner->setContentsMargins(12, 0, 12, 0);
    inner->setSpacing(8);
    auto* ring = new ProgressRing(18, 2);
    ring->setColor(Qt::white);
    inner->addWidget(ring, 0, Qt::AlignVCenter);
    QString text;
    if (c.isSwitching()) text = _s()[u"connect_btn_switching"];
    else if (c.isAutoLoggingIn()) text = _s()[u"connect_btn_checking_service"];
    if (!text.isEmpty()) {
      auto* l = label(text, Qt::white);
      l->setObjectName("connectButtonText");
      inner->addWidget(l, 0, Qt::AlignVCenter);
      // The button's own text is empty and QPushButton's size hint ignores a layout placed inside
      // it, so the width is added up by hand: ring 18, gap 8, the text and 12 on each side. A text
      // 60 wide gives 110.
      button->setMinimumWidth(18 + 8 + l->sizeHint().width() + 24);
      // With no text of its own the button would have no name for a screen reader.
      button->setAccessibleName(text);
    } else {
      button->setMinimumWidth(64);
    }
  } else {
    button = makeButton(_s()[u"connect_btn_connect"], ButtonKind::kFilled);
  }
  button->setObjectName("connectButton");
  button->setFixedHeight(40);
  connect(button, &QPushButton::clicked, this, &ConnectPage::_onConnectPressed);
  return button;
}

// Decides by the controller's state at the moment of the press, not by the state the button was
// drawn for.
void ConnectPage::_onConnectPressed() {
  // A second press before the controller's next notification starts nothing.
  if (_latched) return;
  AppController& c = _controller;
  const bool busy = (c.status() == VpnStatus::connecting || c.status() == VpnStatus::disconnecting)
                        ? true
                        : c.isBusy();
  if (c.status() == VpnStatus::connected) {
    // Returns without setting the latch, so that the next press is tried again without waiting for
    // a notification.
    if (c.isUiDisconnectGuarded()) return;
    // Set before the call, here and below: if the controller notifies during the call, the latch
    // is lifted again. Set afterwards, it would stay on until some later notification.
    _latched = true;
    c.AppController::disconnect();
  } else if (!busy) {
    _latched = true;
    c.AppController::connect();
  }
}

// The service can be changed only while idle and disconnected; otherwise the field is dimmed and
// does not react.
QWidget* ConnectPage::_serviceDropdown(bool busy, bool connected) {
  const AppController& c = _controller;
  const bool enabled = !busy && !connected;
  auto* field = new PickerField(enabled, [this](QWidget* anchor) { _openServiceMenu(anchor); });
  field->setObjectName("servicePicker");
  auto* row = new QHBoxLayout(field);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new IconView(Icon::kServer, Qt::white, 22));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const std::optional<QString> name =
      _serviceDisplayName(c.activeService(), c.zuInfo() ? std::optional(c.zuInfo()->serviceName)
                                                      : std::nullopt);
  auto* title = new ElidedLabel(name.value_or(c.portalUrl()), theme::withOpacity(0xFFFFFFFF, enabled ? 1.0 : 0.55),
                                theme::kBodySize, QFont::Bold);
  title->setObjectName("servicePickerTitle");
  texts->addWidget(title);
  // Without a name the address is already the title, so the second line is left out rather than
  // repeating it.
  if (name) {
    auto* second = new ElidedLabel(c.portalUrl(), theme::withOpacity(0xFFFFFFFF, enabled ? 0.75 : 0.45),
                                   theme::kSmallSize);
    second->setObjectName("servicePickerSubtitle");
    texts->addWidget(second);
  }
  row->addLayout(texts, 1);
  row->addWidget(new IconView(Icon::kDropDown, theme::withOpacity(0xFFFFFFFF, enabled ? 1.0 : 0.55), 22));
  auto* box = new ConnectFieldBox(field, enabled);
  box->setObjectName("servicePickerBox");
  return box;
}

// Builds the list from the services as they are now. Each item carries the service id, not a
// position, so a choice still finds its entry if the list has changed while the menu was open.
void ConnectPage::_openServiceMenu(QWidget* anchor) {
  const AppController& c = _controller;
  QList<PickerItem> items;
  for (const ServiceEntry& entry : c.services()) {
    PickerItem item;
    const bool deleteOnly = c.isDeleteOnlyService(entry);
    item.title = entry.displayName();
    item.subtitle = entry.username;
    item.value = entry.id;
    // Tested before the match with the current account, so an entry that is both gets the block
    // icon and cannot be chosen.
    if (deleteOnly) {
      item.icon = Icon::kBlock;
      item.iconColor = QColor(theme::kDisabled);
      item.subtitle += QStringLiteral(" · ") + _s()[u"service_delete_only_badge"];
      item.disabled = true;
    } else if (entry.zuUrl == c.portalUrl() && entry.username == c.username()) {
      item.icon = Icon::kRadioOn;
      item.iconColor = QColor(theme::kPrimary);
    } else {
      item.icon = Icon::kRadioOff;
    }
    items.append(item);
  }
  items.append(PickerItem::Divider());
  PickerItem add;
  add.title = _s()[u"add_new_service"];
  add.icon = Icon::kAdd;
  add.iconColor = QColor(theme::kPrimary);
  add.value = kAddServiceMarker;
  items.append(add);
  auto* menu = new PickerMenu;
  menu->setObjectName("serviceMenu");
  menu->setItems(items);
  QPointer<ConnectPage> self(this);
  connect(menu, &PickerMenu::chosen, this, [self](const QVariant& value) {
    if (!self) return;
    const QString id = value.toString();
    if (id == kAddServiceMarker) {
      if (self->_showAddService) self->_showAddService();
      return;
    }
    // Tested again on arrival: the entry may have become delete-only meanwhile.
    for (const ServiceEntry& entry : self->_controller.services()) {
      if (entry.id != id) continue;
      if (self->_controller.isDeleteOnlyService(entry)) return;
      // Uses the handler's own copy of the id and leaves the loop at once, so the entry is not
      // read again after a switch that may change the list.
      self->_controller.switchService(id);
      return;
    }
  });
  // A menu that did not open would otherwise stay behind, as it has no parent yet to delete it.
  if (!menu->openBelow(anchor)) menu->deleteLater();
}

QWidget* ConnectPage::_userInfoRow(bool busy, bool connected) {
  const AppController& c = _controller;
  const std::optional<ServiceEntry> active = c.activeService();
  // The controller's current user name comes first; the stored entry fills in when that is empty.
  const QString name = !c.username().isEmpty() ? c.username() : active ? active->username : QString();
  auto* content = new QWidget;
  content->setObjectName("userInfoRow");
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(new IconView(Icon::kPerson, Qt::white, 22), 0, Qt::AlignTop);
  row->addWidget(label(_s()[u"user_label"] + QStringLiteral(": "), Qt::white), 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(4);
  auto* user = new ElidedLabel(name, Qt::white, theme::kBodySize, QFont::Bold);
  user->setObjectName("userName");
  col->addWidget(user);
  if (c.userConfig() && c.userConfig()->expiryTime.isValid()) {
    const QDateTime expiry = c.userConfig()->expiryTime.dateTime();
    auto* line = new ElidedLabel(_s()[u"connect_expiry"] + QStringLiteral(" ") + _fmtExpiry(expiry),
                                 theme::withOpacity(0xFFFFFFFF, 0.75), theme::kSmallSize);
    line->setObjectName("expiryLine");
    col->addWidget(line);
    const int days = _daysUntilExpiry(expiry, _scheduler.now().toLocalTime().date());
    // The badge covers the last week and what lies beyond: 8 days left shows none, 7 down to 0
    // show the soon text, and -1 or less shows expired.
    if (days <= 7) {
      const bool expired = days < 0;
      auto* badge = label(expired ? _s()[u"connect_expired"] : _s()[u"connect_expiry_soon"],
                          QColor(expired ? theme::kOnError : theme::kAmberText), theme::kCaptionSize,
                          QFont::Bold);
      badge->setObjectName("expiryBadge");
      badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 1px 6px;")
                               .arg(theme::cssColor(QColor(expired ? theme::kOnError : theme::kAmberText)),
                                    theme::cssColor(QColor(expired ? theme::kError : theme::kAmberBackground))));
      col->addWidget(badge, 0, Qt::AlignLeft);
    }
  }
  row->addLayout(col, 1);
  QPushButton* change = makeButton(_s()[u"change_user"], ButtonKind::kText);
  change->setObjectName("changeUserButton");
  // Changing the account follows the same rule as the pickers: only while idle and disconnected.
  change->setEnabled(!busy && !connected);
  if (!change->isEnabled())
    change->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(theme::withOpacity(0xFFFFFFFF, 0.4))));
  connect(change, &QPushButton::clicked, this, &ConnectPage::_showEditCurrentCredentials);
  row->addWidget(change, 0, Qt::AlignVCenter);
  // The box itself stays enabled even when the button is not, since it mainly displays the user.
  auto* box = new ConnectFieldBox(content, true);
  box->setObjectName("userInfoBox");
  return box;
}

QWidget* ConnectPage::_nodeDropdown(bool busy, bool connected) {
  const AppController& c = _controller;
  const QList<ZuNode> nodes = c.availableNodes();
  // Without server information or with an empty list there is nothing to choose, so the field
  // stays disabled.
  const bool hasNodes = c.zuInfo().has_value() && !nodes.isEmpty();
  const bool enabled = hasNodes && !busy && !connected;
  // Taken from the current list, not from the stored selection, so name and protocol are up to
  // date. A selection that is no longer in the list shows the placeholder.
  std::optional<ZuNode> shown;
  for (const ZuNode& n : nodes)
    if (sameNode(c.selectedNode(), n)) {
      shown = n;
      break;
    }
  auto* field = new PickerField(enabled, [this](QWidget* anchor) { _openNodeMenu(anchor); });
  field->setObjectName("nodePicker");
  auto* row = new QHBoxLayout(field);
  row->setContentsMargins(0, 0, 0, 0);
  const QColor main = theme::withOpacity(0xFFFFFFFF, enabled ? 1.0 : 0.55);
  const QColor second = theme::withOpacity(0xFFFFFFFF, enabled ? 0.75 : 0.45);
  row->addWidget(new IconView(Icon::kHub, main, 22));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  if (!shown) {
    auto* placeholder = new ElidedLabel(_s()[u"connect_select_node"], theme::withOpacity(0xFFFFFFFF, 0.55),
                                        theme::kBodySize);
    placeholder->setObjectName("nodePickerTitle");
    texts->addWidget(placeholder);
  } else {
    auto* title = new ElidedLabel(shown->name, main, theme::kBodySize, QFont::Bold);
    title->setObjectName("nodePickerTitle");
    texts->addWidget(title);
    auto* proto = label(protocolLabel(shown->protocol), second, theme::kSmallSize);
    proto->setObjectName("nodePickerSubtitle");
    texts->addWidget(proto);
  }
  row->addLayout(texts, 1);
  row->addWidget(new IconView(Icon::kDropDown, main, 22));
  auto* box = new ConnectFieldBox(field, enabled);
  box->setObjectName("nodePickerBox");
  return box;
}

void ConnectPage::_openNodeMenu(QWidget* anchor) {
  const AppController& c = _controller;
  const QList<ZuNode> nodes = c.availableNodes();
  // Only the first match is marked, so duplicates in the list never show two selected entries.
  int shownIndex = -1;
  for (int i = 0; i < nodes.size(); ++i)
    if (sameNode(c.selectedNode(), nodes[i])) {
      shownIndex = i;
      break;
    }
  QList<PickerItem> items;
  for (int i = 0; i < nodes.size(); ++i) {
    PickerItem item;
    item.title = nodes[i].name;
    item.subtitle = protocolLabel(nodes[i].protocol);
    item.icon = i == shownIndex ? Icon::kRadioOn : Icon::kRadioOff;
    if (i == shownIndex) item.iconColor = QColor(theme::kPrimary);
    // The value is an index into this list. The handler captures the same list, so the index still
    // names the node the user saw, even if the controller's nodes change meanwhile.
    item.value = i;
    items.append(item);
  }
  auto* menu = new PickerMenu;
  menu->setObjectName("nodeMenu");
  menu->setItems(items);
  QPointer<ConnectPage> self(this);
  connect(menu, &PickerMenu::chosen, this, [self, nodes](const QVariant& value) {
    const int i = value.toInt();
    if (self && i >= 0 && i < nodes.size()) self->_controller.selectNode(nodes[i]);
  });
  if (!menu->openBelow(anchor)) menu->deleteLater();
}

QWidget* ConnectPage::_routeDownloadRow() {
  const double fraction = _controller.routeDownloadProgress();
  auto* row = new QWidget;
  row->setObjectName("routeDownloadRow");
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label(_s()[u"connect_downloading_route"] + QStringLiteral("…"), QColor(theme::kMuted),
                          theme::kSmallSize));
  auto* bar = new QProgressBar;
  bar->setRange(0, 1000);
  // The bar counts in thousandths and so moves more finely than the text: 0.125 sets it to 125 of
  // 1000, while the label reads 13%.
  bar->setValue(static_cast<int>(std::lround(fraction * 1000)));
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  layout->addWidget(bar, 1);
  // A half rounds up.
  auto* percent = label(QString::number(static_cast<int>(std::floor(fraction * 100 + 0.5))) + "%",
                        QColor(theme::kMuted), theme::kSmallSize);
  percent->setObjectName("routeDownloadPercent");
  layout->addWidget(percent);
  return row;
}

QWidget* ConnectPage::_serviceUrlCard(const QString& address,
                                      const std::optional<PageHeaders>& headers) {
  // Address and headers are captured by value, because the tap comes long after this method's
  // reference arguments are gone.
  auto* card = new TapCard([this, address, headers] {
    if (Navigator* nav = Navigator::of(this))
      nav->push(new InternalBrowserPage(address, std::nullopt, headers, _webViews, _log));
  });
  card->setObjectName("serviceUrlCard");
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 14, 12);
  row->addWidget(new IconView(Icon::kGlobe, QColor(theme::kPrimary), 24));
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  col->addWidget(label(_s()[u"service_web_entry"], Qt::white, theme::kBodySize, QFont::Bold));
  col->addWidget(new ElidedLabel(address, QColor(theme::kMuted), theme::kSmallSize));
  row->addLayout(col, 1);
  row->addWidget(new IconView(Icon::kOpenInNew, QColor(theme::kMuted), 20));
  return card;
}

// Collects a new user name and password for the active service and passes them to
// _applyCredentials on confirm. Without an active service there is nothing to edit and no dialog
// opens.
void ConnectPage::_showEditCurrentCredentials() {
  const std::optional<ServiceEntry> active = _controller.activeService();
  if (!active) return;
  const AppStrings& s = _s();
  auto* dialog = new OverlayDialog;
  dialog->setObjectName("changeUserDialog");
  dialog->setBarrierDismissible(false);
  dialog->setTitle(s[u"change_user"]);
  auto* body = new QWidget;
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(0, 0, 0, 0);
  col->addWidget(fieldLabel(s[u"server_address"]));
  auto* server = new QLineEdit(active->zuUrl);
  server->setReadOnly(true);
  server->setCursorPosition(0);
  col->addWidget(server);
  col->addWidget(fieldLabel(s[u"login_username"]));
  auto* user = new QLineEdit(!_controller.username().isEmpty() ? _controller.username() : active->username);
  user->setObjectName("changeUserName");
  user->setPlaceholderText(s[u"add_step2_hint_user"]);
  col->addWidget(user);
  col->addWidget(fieldLabel(s[u"login_password"]));
  auto* password = new QLineEdit;
  password->setObjectName("changeUserPassword");
  password->setEchoMode(QLineEdit::Password);
  password->setPlaceholderText(s[u"add_step2_hint_pwd"]);
  col->addWidget(password);
  auto* note = label(s[u"err_need_relogin"], QColor(theme::kOutline), theme::kSmallSize);
  note->setWordWrap(true);
  col->addWidget(note);
  dialog->setBody(body);
  dialog->addAction(s[u"cancel"], ButtonKind::kText, QVariant(false));
  dialog->addAction(s[u"confirm"], ButtonKind::kFilled, QVariant(true));
  QPointer<ConnectPage> self(this);
  // The fields belong to the dialog and may be deleted with it, so the handler watches them
  // through QPointer.
  QPointer<QLineEdit> userField(user), passwordField(password);
  // Copied now, so the new credentials go to the service the dialog was opened for, even if
  // another one becomes active meanwhile.
  const QString id = active->id;
  connect(dialog, &Popup::closed, this, [self, userField, passwordField, id](const QVariant& result) {
    if (!self || !result.toBool() || !userField || !passwordField) return;
    // The name is trimmed but the password is not, since blanks can be part of a password. A name
    // of blanks alone counts as empty.
    const QString name = userField->text().trimmed();
    const QString pwd = passwordField->text();
    if (name.isEmpty() || pwd.isEmpty()) {
      SnackBar::show(self, self->_s()[u"err_field_empty"], self->_scheduler);
      return;
    }
    _applyCredentials(self, id, name, pwd);
  });
  if (!dialog->open(this)) {
    dialog->deleteLater();
    return;
  }
  // Focus is given only after the dialog has opened and its field is on screen.
  user->setFocus();
}

// The arguments are taken by value because the coroutine outlives the handler that starts it;
// references would dangle after the first suspension. The page comes as a QPointer for the same
// reason.
QCoro::Task<void> ConnectPage::_applyCredentials(QPointer<ConnectPage> self, QString id,
                                                 QString username, QString password) {
  if (!self) co_return;
  bool ok = false;
  try {
    ok = co_await self->_controller.updateServiceCredentials(password, username, id);
  } catch (...) {
    // An exception counts as a plain failure; what the user sees is the controller's error
    // message, if it has one.
    ok = false;
  }
  // The page is tested again, as it can disappear during the await. A failure without a message
  // ends silently.
  if (ok || !self || !self->_controller.errorMessage()) co_return;
  auto* alert = new OverlayDialog;
  alert->setObjectName("changeUserFailed");
  alert->setTitle(self->_s()[u"change_user"]);
  alert->setMessage(*self->_controller.errorMessage());
  alert->addAction(self->_s()[u"confirm"], ButtonKind::kFilled, QVariant(true));
  if (!alert->open(self)) alert->deleteLater();
}

// Runs at the start of each _rebuild, the constructor's own included, when the page is not on
// screen yet. The dialog is therefore put off with afterFrame.
void ConnectPage::_maybeShowSessionPreemptDialog() {
  if (!_controller.showSessionPreemptDialog()) return;
  QPointer<ConnectPage> self(this);
  Navigator::afterFrame(this, [self] {
    // Several rebuilds can each queue this callback before the first one runs. The request is
    // tested again here, so a callback that comes after it has been dropped shows nothing.
    if (!self || !self->_controller.showSessionPreemptDialog()) return;
    // Consumed before the dialog is built and opened, so that a rebuild set off by opening it does
    // not find the same request still pending.
    self->_controller.consumeSessionPreemptDialog();
    const AppStrings& s = self->_s();
    auto* dialog = new OverlayDialog;
    dialog->setObjectName("sessionPreemptDialog");
    dialog->setBarrierDismissible(true);
    dialog->setCardColor(QColor(theme::kDialogDark));
    dialog->setTitle(s[u"err_session_kicked"]);
    dialog->titleLabel()->setFont(theme::font(theme::kLargeTitleSize, QFont::DemiBold));
    dialog->setMessage(s[u"err_session_kicked_hint"]);
    dialog->messageLabel()->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme::cssColor(theme::withOpacity(0xFFFFFFFF, 0.8))));
    dialog->addAction(s[u"confirm"], ButtonKind::kFilled, QVariant(true));
    if (!dialog->open(self)) dialog->deleteLater();
  });
}
