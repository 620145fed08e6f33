/*
 * Checks the saved-services list and its edit page by clicking cards, dialogs and form buttons,
 * then reading both the widgets and the controller's service list. The fixture seeds three
 * differing services and pushes the page before a test body runs. Whether a tap started a switch
 * is read from the controller's switchGeneration counter. Changes to connection state are written
 * through AppControllerTestAccess and need h.notify() before the cards are checked again.
 */
#include "app/features/settings/service_management_page.h"

#include <gtest/gtest.h>

#include <QGraphicsEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/features/settings/edit_service_page.h"
#include "tests/unit/app/features/settings/settings_test_support.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// A fresh harness and page for each test, as gtest builds a new fixture object every time; changes
// to the services do not carry over.
class ServiceManagementTest : public ::testing::Test {
 protected:
  // The services are in place before the page is built. Service a is active and named, b is plain
  // and has neither name nor active mark, and c is without a password, which makes it delete only.
  // The order matters: tests reach b as services()[1].
  void SetUp() override {
    auto& c = *h.controller;
    AppControllerTestAccess::services(c) = {SettingsHarness::service("a", "https://a.example", "alice", true, "Office"),
                  SettingsHarness::service("b", "https://b.example", "bob"),
                  SettingsHarness::service("c", "https://c.example", "carol", false, "Old")};
    // The late hour is deliberate test data: converting 23:30 to a zone further east would show
    // 2025-03-08, while the card must say 2025-03-07.
    AppControllerTestAccess::services(c)[1].expiryTime = Timestamp(QDateTime(QDate(2025, 3, 7), QTime(23, 30)));
    AppControllerTestAccess::servicesMissingPassword(c).insert("c");
    page = h.push(new ServiceManagementPage(c));
  }
  // Looks the card up afresh on each call, so no pointer outlives a change of the list. Null means
  // the card is gone, which the delete test relies on.
  QFrame* card(const QString& id) { return page->findChild<QFrame*>("service_" + id); }
  // Tells whether a card offers a button. The card itself must exist, as its pointer is not
  // checked.
  bool has(const QString& id, const char* button) {
    return card(id)->findChild<QToolButton*>(button) != nullptr;
  }

  SettingsHarness h;
  ServiceManagementPage* page = nullptr;
};

TEST_F(ServiceManagementTest, CardsShowActiveDeleteOnlyAndConnectedServices) {
  EXPECT_EQ(h.topTitle(), "Service Management");
  // The active card: checked, bold, editable, deletable while not connected; tapping it does
  // nothing (no switch starts).
  const int switches = h.controller->switchGeneration();
  EXPECT_TRUE(card("a")->property("active").toBool());
  EXPECT_EQ(card("a")->findChild<QLabel*>("serviceName")->text(), "Office");
  EXPECT_TRUE(card("a")->findChild<QLabel*>("serviceName")->font().bold());
  EXPECT_EQ(card("a")->findChild<QLabel*>("serviceExpiry")->text(), "—");
  EXPECT_TRUE(has("a", "serviceEdit"));
  EXPECT_TRUE(has("a", "serviceDelete"));
  // The position is near the top left corner of the card, away from its centre.
  QTest::mouseClick(card("a"), Qt::LeftButton, {}, QPoint(20, 20));
  h.settle();
  EXPECT_EQ(h.controller->switchGeneration(), switches);

  // A plain card: listed by its address, its expiry date as held.
  EXPECT_EQ(card("b")->findChild<QLabel*>("serviceName")->text().remove(QChar(0x200B)), "https://b.example");
  EXPECT_EQ(card("b")->findChild<QLabel*>("serviceExpiry")->text(), "Expires 2025-03-07");

  // Delete only: greyed at 72 %, its pill and status line, no edit, no tap; still deletable.
  QFrame* old = card("c");
  EXPECT_TRUE(old->property("deleteOnly").toBool());
  auto* fade = qobject_cast<QGraphicsOpacityEffect*>(old->graphicsEffect());
  ASSERT_NE(fade, nullptr);
  EXPECT_DOUBLE_EQ(fade->opacity(), 0.72);
  EXPECT_EQ(old->findChild<QLabel*>("serviceDeleteOnlyPill")->text(), "Delete only");
  EXPECT_EQ(old->findChild<QLabel*>("serviceDeleteOnlyStatus")->text(), "Cannot connect · Delete only");
  EXPECT_FALSE(old->findChild<QLabel*>("serviceName")->font().bold());
  EXPECT_FALSE(has("c", "serviceEdit"));
  EXPECT_TRUE(has("c", "serviceDelete"));
  // The tap must not be taken as a choice of this service, so the counter still has its starting
  // value.
  QTest::mouseClick(old, Qt::LeftButton, {}, QPoint(20, 20));
  h.settle();
  EXPECT_EQ(h.controller->switchGeneration(), switches);

  // Connected to the active one (same address and user): no delete until disconnected.
  AppControllerTestAccess::portalUrl(*h.controller) = "https://a.example";
  AppControllerTestAccess::username(*h.controller) = "alice";
  AppControllerTestAccess::status(*h.controller) = VpnStatus::connected;
  // The page is told about the three fields together, after the address, user and status have all
  // been set.
  h.notify();
  EXPECT_TRUE(card("a")->property("connected").toBool());
  EXPECT_FALSE(has("a", "serviceDelete"));
  // Being connected takes away deletion only; editing stays available.
  EXPECT_TRUE(has("a", "serviceEdit"));
  // The address and user name still match service a, so the return of the delete button depends on
  // the status alone.
  AppControllerTestAccess::status(*h.controller) = VpnStatus::disconnected;
  h.notify();
  EXPECT_TRUE(has("a", "serviceDelete"));

  // Tapping another card asks the controller to make it the default.
  QTest::mouseClick(card("b"), Qt::LeftButton, {}, QPoint(20, 20));
  h.settle();
  // Exactly one more than at the start, so the taps on the active and the delete-only card added
  // nothing in between.
  EXPECT_EQ(h.controller->switchGeneration(), switches + 1);
}

TEST_F(ServiceManagementTest, DeleteAsksFirstAndTheLastRemovalShowsTheEmptyList) {
  // Finds the dialog anew each time; null is how the test sees that it has closed and been
  // removed.
  auto dialog = [&] { return h.navigator->findChild<OverlayDialog*>("serviceDeleteDialog"); };
  // Cancel, then a tap outside: both keep the service.
  ClickNamed<QToolButton>(card("b"), "serviceDelete");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->messageLabel()->text(), "Delete this service?");
  for (QPushButton* b : dialog()->findChildren<QPushButton*>())
    if (b->text() == "Cancel") QTest::mouseClick(b, Qt::LeftButton);
  h.settle();
  EXPECT_EQ(dialog(), nullptr);
  ClickNamed<QToolButton>(card("b"), "serviceDelete");
  // Close to the corner of the dialog widget, outside its panel, which counts as a cancel.
  QTest::mouseClick(dialog(), Qt::LeftButton, {}, QPoint(5, 5));
  h.settle();
  EXPECT_EQ(h.controller->services().size(), 3);

  // The plain card goes first, then the active one, then the delete-only one, so each kind is
  // shown to be removable. Service a qualifies because nothing is connected in this test.
  for (const QString id : {"b", "a", "c"}) {
    ClickNamed<QToolButton>(card(id), "serviceDelete");
    for (QPushButton* b : dialog()->findChildren<QPushButton*>())
      if (b->text() == "Confirm") QTest::mouseClick(b, Qt::LeftButton);
    h.settle();
    EXPECT_EQ(card(id), nullptr) << id.toStdString();
  }
  EXPECT_TRUE(h.controller->services().isEmpty());
  // The empty list comes with its own add button, so the user is not left without a way on.
  EXPECT_NE(page->findChild<QWidget*>("servicesEmpty"), nullptr);
  EXPECT_NE(page->findChild<QPushButton*>("serviceAddEmpty"), nullptr);
}

TEST_F(ServiceManagementTest, EditRefusesABlankUserNameAndClosesOnSuccess) {
  ClickNamed<QToolButton>(card("b"), "serviceEdit");
  auto* edit = qobject_cast<EditServicePage*>(h.navigator->topPage());
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(h.topTitle(), "Edit Service");
  EXPECT_EQ(edit->findChild<QLineEdit*>("editAddress")->text(), "https://b.example");
  EXPECT_TRUE(edit->findChild<QLineEdit*>("editAddress")->isReadOnly());
  // An unnamed service opens with an empty name field, even though its card shows the address in
  // that place.
  EXPECT_EQ(edit->nameField()->text(), "");
  EXPECT_EQ(edit->userField()->text(), "bob");
  // The password field starts empty, so the form does not reveal a stored password, not even its
  // length.
  EXPECT_EQ(edit->passwordField()->text(), "");
  EXPECT_EQ(edit->passwordField()->echoMode(), QLineEdit::Password);

  // Spaces instead of an empty string, to show that blank text counts as missing too.
  edit->userField()->setText("   ");
  ClickNamed<QPushButton>(edit, "editConfirm");
  // A refusal keeps the page open and, as checked below, leaves the stored user name untouched.
  EXPECT_EQ(h.navigator->topPage(), edit);
  SnackBar* bar = h.navigator->findChild<SnackBar*>();
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), AppStrings::en()[u"err_field_empty"]);
  EXPECT_EQ(h.controller->services()[1].username, "bob");

  // The user name of another saved service at the same address is refused with its text.
  AppControllerTestAccess::services(*h.controller).push_back(SettingsHarness::service("d", "https://b.example", "dave"));
  AppControllerTestAccess::servicesMissingPassword(*h.controller).remove("d");
  // Service d has the same address as b, so this user name would make two saved services
  // identical.
  edit->userField()->setText("dave");
  ClickNamed<QPushButton>(edit, "editConfirm");
  EXPECT_EQ(h.navigator->topPage(), edit);
  EXPECT_EQ(h.navigator->findChild<SnackBar*>()->text(), "This service already exists");
  // The typed text survives the refusal, so it can be corrected without starting over.
  EXPECT_EQ(edit->userField()->text(), "dave");

  // The surrounding spaces are dropped on saving: "  bob2 " is stored as "bob2".
  edit->userField()->setText("  bob2 ");
  edit->nameField()->setText("HQ");
  ClickNamed<QPushButton>(edit, "editConfirm");
  // The page does not have to close within the click, so the return to the list is polled for.
  QTRY_COMPARE(h.navigator->topPage(), page);
  EXPECT_EQ(h.controller->services()[1].username, "bob2");
  h.settle();
  // With a name set, the card shows it in place of the address.
  EXPECT_EQ(card("b")->findChild<QLabel*>("serviceName")->text(), "HQ");
}

}  // namespace
