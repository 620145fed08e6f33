/*
 * Drives the add-service page inside a real Navigator against the HTTP fixture server of the
 * controller harness. A test starts the harness, signs in first if it needs a saved service, then
 * opens the page, fills its three fields and presses Enter. What comes back is read from the open
 * dialogs, the texts left in the fields, the controller's state and the login requests the server
 * recorded. Waiting ends on either an error dialog or the completion count, so an unexpected
 * success comes out as an empty error text and fails the comparison.
 */
#include "app/features/connect/add_service_page.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/core/i18n/app_strings.h"
#include "app/core/views/animations.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/theme.h"
#include "tests/unit/app/core/state/controller_harness.h"

namespace {

using controller_harness::kPassword;
using fixtures::FixtureAnswer;
const char kLogin[] = "/api/v1/auth/login";

class AddServicePageTest : public controller_harness::ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the rest is set up.
    if (IsSkipped()) return;
    // The product's look, so the screenshots show the page as a user sees it.
    theme::applyToApplication();
    // A static switch that outlives this fixture, which is why TearDown turns it on again.
    Animations::setEnabled(false);
    service.serve(api);
  }
  void TearDown() override {
    // The page holds a reference to the controller and a callback into this fixture, so it goes
    // before the base class tears down. After a skipped SetUp nav_ is still null and the reset
    // does nothing.
    nav_.reset();
    Animations::setEnabled(true);
    ControllerTest::TearDown();
  }
  // Needs start() first, since it dereferences the controller. A second call replaces the
  // navigator and points page_ at the new page, but done_ keeps its count.
  void Open() {
    nav_ = std::make_unique<Navigator>();
    nav_->resize(490, 800);
    page_ = new AddServicePage(*controller, [this] { ++done_; }, clock);
    nav_->setRoot(page_);
    nav_->show();
  }
  // Looks up by Qt object name and gives null for an unknown one. Callers dereference the result
  // directly, so the names must match those the page sets.
  QLineEdit* Field(const char* name) { return page_->findChild<QLineEdit*>(name); }
  void Fill(const QString& address, const QString& user, const QString& pw) {
    Field("addServiceAddress")->setText(address);
    Field("addServiceUsername")->setText(user);
    Field("addServicePassword")->setText(pw);
  }
  OverlayDialog* Dialog(const char* name) {
    // A dialog that was closed but is still in the widget tree is passed over, so a test can raise
    // the same dialog repeatedly and get the current one.
    for (OverlayDialog* d : nav_->findChildren<OverlayDialog*>(name))
      if (d->isOpen()) return d;
    return nullptr;
  }
  // Presses Enter on the page and runs until an error dialog or the completion.
  QString SubmitForError() {
    // The key goes to the page itself, not to one of its line edits.
    page_->setFocus();
    QTest::keyClick(page_, Qt::Key_Enter);
    runUntil([&] { return Dialog("addServiceErrorDialog") || done_ > 0; });
    OverlayDialog* d = Dialog("addServiceErrorDialog");
    return d ? d->messageLabel()->text() : QString();
  }
  void CloseError() {
    // Stands for the user's answer and needs an open error dialog. The short wait lets the event
    // loop run, so the page can finish what it does after the dialog before the next check.
    Dialog("addServiceErrorDialog")->done(QVariant(true));
    QTest::qWait(1);
  }
  QString T(const char16_t* key) { return AppStrings::zh()[key]; }

  // Submits a new service on listener 1 while alice is signed in on listener 0; a switch to
  // alice's service comes while the sign-in waits for its answer. Returns the error shown.
  QString SubmitOvertakenBySwitch() {
    // Queued before the submission, and held back, so that the sign-in is sure to be pending when
    // the switch comes.
    api.queue("POST", kLogin,
              {FixtureAnswer::envelope({{"access_token", "tok-n"}, {"session_id", "s-n"}})
                   .untilReleased()},
              1);
    Fill(api.baseUrl(1), "nina", "pw-nina");
    page_->setFocus();
    QTest::keyClick(page_, Qt::Key_Enter);
    // One held answer means the sign-in request has reached the server. Starting the switch
    // earlier could let it finish before there was anything to overtake.
    EXPECT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
    // The switch runs to its end before the held answer is released, so a good answer carrying
    // tok-n arrives last and must still not win.
    run(controller->switchService(controller->services()[0].id));
    api.release();
    runUntil([&] { return Dialog("addServiceErrorDialog") || done_ > 0; });
    OverlayDialog* d = Dialog("addServiceErrorDialog");
    return d ? d->messageLabel()->text() : QString();
  }

  std::unique_ptr<Navigator> nav_;
  AddServicePage* page_ = nullptr;
  int done_ = 0;
};

TEST_F(AddServicePageTest, EmptyFieldsAreRefusedBeforeAnyRequest) {
  start();
  Open();
  struct Row {
    QString address, user, pw;
  };
  // The rows are all empty, password missing, user name of blanks, and address of blanks. Blanks
  // count as empty for the address and the user name.
  for (const Row& r : {Row{"", "", ""}, Row{api.baseUrl(0), "alice", ""},
                       Row{api.baseUrl(0), "   ", "pw"}, Row{"  ", "alice", "pw"}}) {
    Fill(r.address, r.user, r.pw);
    EXPECT_EQ(SubmitForError(), T(u"err_field_empty"));
    EXPECT_FALSE(page_->isSubmitting());
    CloseError();
  }
  // Counted before the next submission, which does reach the server.
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), 0u);
  // A password of blanks is a password.
  Fill(api.baseUrl(0), "alice", "   ");
  // With a 401 waiting, the credentials error can appear only if the blank password got past the
  // empty-field check and was sent.
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::envelope({}, 401, "用户名或密码错误"));
  EXPECT_EQ(SubmitForError(), T(u"err_add_service_credentials"));
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), 1u);
  CloseError();
}

TEST_F(AddServicePageTest, ErrorDialogByKindKeepsWhatWasTyped) {
  start();
  Open();
  // Wrong password: the credentials text, the form kept, the controller's error gone after.
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::envelope({}, 401, "用户名或密码错误"));
  Fill(api.baseUrl(0), "alice", "wrong");
  EXPECT_FALSE(Dialog("verifyingDialog"));
  EXPECT_EQ(SubmitForError(), T(u"err_add_service_credentials"));
  EXPECT_FALSE(Dialog("verifyingDialog"));
  EXPECT_EQ(Field("addServicePassword")->text(), "wrong");
  EXPECT_EQ(Field("addServiceUsername")->text(), "alice");
  CloseError();
  EXPECT_FALSE(controller->errorMessage());
  EXPECT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::none);

  // Another refusal: the controller's own text, as it sorted it, in each language; "Login
  // failed" in it is no refused password.
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::http(500));
  for (AppLocale locale : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    controller->setLocale(locale);
    const AppStrings& s = AppStrings::forIndex(static_cast<int>(locale));
    const QString generic = SubmitForError();
    ASSERT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::generic);
    // Compared while the dialog is still open, because closing it clears the controller's error,
    // as the first part of this test checks.
    EXPECT_EQ(generic, *controller->errorMessage());
    EXPECT_TRUE(generic.startsWith(s[u"err_login_failed"] + ": ")) << generic.toStdString();
    EXPECT_NE(generic, s[u"err_add_service_credentials"]);
    EXPECT_NE(generic, s[u"err_add_service_address_connect"]);
    CloseError();
  }
  // T() reads the Chinese table, so the comparisons below need this language back.
  controller->setLocale(AppLocale::zh);

  // The address answers as a service, its sign-in never does.
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::drop());
  EXPECT_EQ(SubmitForError(), T(u"err_add_service_address_connect"));
  CloseError();

  // An address that answers nothing.
  Fill("https://127.0.0.1:1", "alice", "pw");
  EXPECT_EQ(SubmitForError(), T(u"err_add_service_address_connect"));
  CloseError();
  EXPECT_EQ(done_, 0);
}

TEST_F(AddServicePageTest, SuccessClosesTheDialogThenCompletes400msLater) {
  start();
  Open();
  Fill(api.baseUrl(0), "alice", kPassword);
  QTest::keyClick(page_, Qt::Key_Enter);
  // Checked right after the key press with no wait between, so the flag and the dialog must both
  // be set by the time the key has been handled.
  EXPECT_TRUE(page_->isSubmitting());
  EXPECT_TRUE(Dialog("verifyingDialog"));
  // Neither a click beside the dialog nor Escape may close it while the sign-in runs.
  EXPECT_FALSE(Dialog("verifyingDialog")->barrierDismissible());
  EXPECT_FALSE(Dialog("verifyingDialog")->escapeDismissible());
  QTest::keyClick(page_, Qt::Key_Return);  // a second submission starts nothing
  ASSERT_TRUE(runUntil([&] { return done_ > 0; }));
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), 1u);
  // By the time the completion callback has run, the submission must already be over and its
  // dialog closed.
  EXPECT_FALSE(page_->isSubmitting());
  EXPECT_FALSE(page_->isVerifyingDialogOpen());
  EXPECT_EQ(controller->services().size(), 1);
}

TEST_F(AddServicePageTest, OverwriteQuestionForASavedAddressAndUser) {
  start();
  login(api.baseUrl(0), "alice");
  ASSERT_EQ(controller->services().size(), 1);
  Open();
  // The blanks around the name must not hide the match with the saved "alice".
  Fill(api.baseUrl(0), " alice ", kPassword);
  QTest::keyClick(page_, Qt::Key_Enter);
  OverlayDialog* question = Dialog("overwriteDialog");
  ASSERT_TRUE(question);
  EXPECT_EQ(question->messageLabel()->text(), T(u"err_service_already_exists_overwrite"));
  EXPECT_FALSE(question->barrierDismissible());
  // Taken as a starting count, since the login above may have posted to the same path.
  const size_t before = api.requestsTo("POST", kLogin).size();
  question->done(QVariant(false));
  // Gives a wrongly started sign-in the chance to show before the checks that nothing happened.
  QTest::qWait(5);
  EXPECT_FALSE(page_->isSubmitting());
  EXPECT_FALSE(Dialog("verifyingDialog"));
  EXPECT_FALSE(Dialog("addServiceErrorDialog"));
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), before);

  // The fields still hold the first entry, so Enter alone asks the question again.
  QTest::keyClick(page_, Qt::Key_Enter);
  ASSERT_TRUE(Dialog("overwriteDialog"));
  Dialog("overwriteDialog")->done(QVariant(true));
  ASSERT_TRUE(runUntil([&] { return done_ > 0; }));
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), before + 1);
  EXPECT_EQ(controller->services().size(), 1);  // replaced, not added
}

TEST_F(AddServicePageTest, ASignInAnotherOperationOvertookStaysWithWhatWasTyped) {
  start();
  login(api.baseUrl(0), "alice");
  Open();
  EXPECT_EQ(SubmitOvertakenBySwitch(), T(u"err_add_service_overtaken"));
  EXPECT_EQ(done_, 0);
  EXPECT_FALSE(page_->isSubmitting());
  EXPECT_FALSE(Dialog("verifyingDialog"));
  EXPECT_EQ(Field("addServiceAddress")->text(), api.baseUrl(1));
  EXPECT_EQ(Field("addServiceUsername")->text(), "nina");
  EXPECT_EQ(Field("addServicePassword")->text(), "pw-nina");
  CloseError();
  EXPECT_EQ(done_, 0);
  // The switch's session stays, and the new service was not added.
  EXPECT_EQ(controller->portalUrl(), api.baseUrl(0));
  // The token of alice's session, not the tok-n that the late answer carried.
  EXPECT_EQ(controller->accessToken(), controller_harness::kToken);
  ASSERT_EQ(controller->services().size(), 1);
  EXPECT_EQ(controller->services()[0].username, "alice");
}

TEST_F(AddServicePageTest, ScreenshotASignInAnotherOperationOvertook) {
  const QString dir = QString(TBQ_BINARY_DIR) + "/test-artifacts";
  QDir().mkpath(dir);
  start();
  login(api.baseUrl(0), "alice");
  // Each round opens a new page on the same controller. None of them completes, so done_ stays 0;
  // otherwise the wait inside the submission would end at once.
  for (AppLocale locale : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    controller->setLocale(locale);
    Open();
    const QString shown = SubmitOvertakenBySwitch();
    EXPECT_EQ(shown, AppStrings::forIndex(static_cast<int>(locale))[u"err_add_service_overtaken"]);
    QTest::qWait(50);
    EXPECT_TRUE(
        nav_->grab().save(dir + "/add_service_overtaken_" + AppLocaleLabel::name(locale) + ".png"));
    CloseError();
  }
}

TEST_F(AddServicePageTest, AStoredPasswordFilledInCannotBeRevealed) {
  start();
  login(api.baseUrl(0), "alice");
  Open();
  controller->setPendingZuUrl(api.baseUrl(0));
  // The password arrives some time after the address is handed over, so the test waits for it
  // before reading the other fields.
  ASSERT_TRUE(runUntil([&] { return !Field("addServicePassword")->text().isEmpty(); }));
  EXPECT_EQ(Field("addServiceAddress")->text(), api.baseUrl(0));
  EXPECT_EQ(Field("addServiceUsername")->text(), "alice");
  auto* eye = page_->findChild<QToolButton*>("addServiceEye");
  EXPECT_FALSE(eye->isEnabled());
  // A click on a disabled button does nothing in Qt, so the echo mode must stay as it was.
  eye->click();
  EXPECT_EQ(Field("addServicePassword")->echoMode(), QLineEdit::Password);
  // What the user types afresh may be shown.
  Field("addServicePassword")->clear();
  // clear() and setText() emit textChanged but not textEdited, so a page listening only for the
  // latter would keep the eye disabled here.
  Field("addServicePassword")->setText("typed");
  EXPECT_TRUE(eye->isEnabled());
  eye->click();
  EXPECT_EQ(Field("addServicePassword")->echoMode(), QLineEdit::Normal);
}

}  // namespace
