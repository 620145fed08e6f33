/*
 * Tests the list of saved services through sign-in, editing, switching, removal and restart. After
 * each operation the tests compare what has to stay in step: the entry marked active in memory and
 * on disk, the portal address and user, the session's base address and the API client's. Passwords
 * live outside the list, in the secure store under a key made from the entry's id. Overlapping
 * operations are held as started tasks and driven with runUntil, while the remaining ones run to
 * their end one after another.
 */
#include "app/core/i18n/app_strings.h"
#include "app/core/services/route_table_cache.h"
#include "tests/unit/app/core/state/controller_harness.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using controller_harness::ControllerTest;
using controller_harness::kPassword;
using fixtures::FixtureAnswer;

// Requests to this path are counted to tell whether an edit or a start signed in.
const char kLogin[] = "/api/v1/auth/login";

// The three listeners stand for three services A, B and C, each answering the sign-in.
class SavedServicesTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The base SetUp may have skipped the test, and that ends just the base function.
    if (IsSkipped()) return;
    service.serve(api);
  }

  QString A() const { return api.baseUrl(0); }
  QString B() const { return api.baseUrl(1); }
  QString C() const { return api.baseUrl(2); }

  // User names are compared exactly, so "alice" and "Alice" are different entries. If none
  // matches, a failure is recorded and an empty id returned.
  QString idOf(const QString& address, const QString& user) const {
    for (const ServiceEntry& e : controller->services())
      if (e.zuUrl == address && e.username == user) return e.id;
    ADD_FAILURE() << "no service " << address.toStdString() << " " << user.toStdString();
    return {};
  }

  // The ids of the entries marked active, in memory and as saved.
  QStringList activeIds() const {
    QStringList ids;
    for (const ServiceEntry& e : controller->services())
      if (e.isActive) ids << e.id;
    return ids;
  }
  QStringList savedActiveIds() const {
    QStringList ids;
    // A new store object reads the file itself, so this shows what was really saved. The cast is
    // needed because the store takes a scheduler it may change, while this method is const.
    const auto text = PreferencesStore(folder, const_cast<ManualScheduler&>(clock)).getString("saved_services");
    for (const auto& item : Json::parse(text.value_or("[]").toStdString()))
      if (item["isActive"] == true) ids << QString::fromStdString(item["id"].get<std::string>());
    return ids;
  }

  // A refused edit comes back as the value false with a message in errorMessage(), not as an
  // error, so an error fails the test here.
  bool update(const QString& pw, const QString& user, const QString& id,
              std::optional<QString> name = std::nullopt) {
    auto out = run(controller->updateServiceCredentials(pw, user, id, name));
    EXPECT_FALSE(out.error);
    return out.value && *out.value;
  }

  QString text(const char16_t* key) const { return AppStrings::zh()[key]; }
  QString hostPortOf(const QString& base) const { return base.mid(QStringLiteral("https://").size()); }
};

TEST_F(SavedServicesTest, AddingTheSameServiceAgainKeepsItsEntryAndEditsSignInOnlyWhenNeeded) {
  start();
  login(A(), "alice");
  const QString alice = idOf(A(), "alice");
  // Blanks, one trailing slash and a missing scheme are the same address.
  login(" " + A() + "/ ", "alice");
  login(hostPortOf(A()), "alice");
  // Stops the test if the count is wrong, since the next line indexes the list.
  ASSERT_EQ(controller->services().size(), 1);
  EXPECT_EQ(controller->services()[0].id, alice);
  // Another letter case is another user: appended, and the only active one.
  login(A(), "Alice");
  ASSERT_EQ(controller->services().size(), 2);
  const QString upper = idOf(A(), "Alice");
  EXPECT_EQ(activeIds(), QStringList{upper});
  EXPECT_EQ(savedActiveIds(), QStringList{upper});
  EXPECT_TRUE(controller->isDuplicateService(A() + "/", " alice "));
  EXPECT_FALSE(controller->isDuplicateService(A(), "bob"));
  // The third argument leaves that entry out of the comparison, so an entry being edited does not
  // clash with itself.
  EXPECT_FALSE(controller->isDuplicateService(A(), "alice", alice));
  EXPECT_EQ(controller->findServiceByUrl(hostPortOf(A()))->id, upper);  // signed in last

  // An entry that is neither active nor signed in: edited, no sign-in.
  int logins = api.requestsTo("POST", kLogin).size();
  // An empty password means that the stored one is kept.
  EXPECT_TRUE(update("", "carol", alice));
  EXPECT_EQ(controller->services()[0].username, "carol");
  EXPECT_EQ(int(api.requestsTo("POST", kLogin).size()), logins);
  // A user name another entry of the address has: refused, nothing changes.
  EXPECT_FALSE(update("", "Alice", alice));
  EXPECT_EQ(controller->errorMessage(), text(u"err_service_already_exists"));
  EXPECT_EQ(controller->services()[0].username, "carol");

  // The signed-in service with a new password: stored, and signed in with it.
  extraSecret = "new-pw-4Rt-secret";
  EXPECT_TRUE(update(extraSecret, "Alice", upper));
  // The key depends on the id and not on the user name, so the password is still found after the
  // renaming below.
  EXPECT_EQ(secureRead("svc_pwd_" + upper), extraSecret);
  EXPECT_EQ(QString::fromStdString(api.requestsTo("POST", kLogin).back().json()["password"]), extraSecret);
  EXPECT_EQ(controller->password(), extraSecret);
  // A new user name alone signs in with the stored password, into the same entry.
  EXPECT_TRUE(update("", "dave", upper));
  const auto last = api.requestsTo("POST", kLogin).back().json();
  EXPECT_EQ(last["username"], "dave");
  EXPECT_EQ(QString::fromStdString(last["password"]), extraSecret);
  EXPECT_EQ(controller->username(), "dave");
  ASSERT_EQ(controller->services().size(), 2);
  // The same id under the new name shows that the entry was edited in place and not appended.
  EXPECT_EQ(idOf(A(), "dave"), upper);
  // The name alone: no sign-in.
  logins = api.requestsTo("POST", kLogin).size();
  EXPECT_TRUE(update("", "dave", upper, QStringLiteral(" Mine ")));
  // The given name is trimmed before it is stored.
  EXPECT_EQ(controller->services()[1].serverName, "Mine");
  EXPECT_EQ(int(api.requestsTo("POST", kLogin).size()), logins);
  // A user name of blanks alone counts as empty and is refused.
  EXPECT_FALSE(update("", " ", upper));
  EXPECT_EQ(controller->errorMessage(), text(u"err_field_empty"));
  EXPECT_FALSE(update("", "x", "no-such-id"));
  EXPECT_EQ(controller->errorMessage(), text(u"err_service_not_found"));
}

TEST_F(SavedServicesTest, OfTwoQuickSwitchesOnlyTheNewestActs) {
  start();
  login(A(), "alice");
  login(B(), "bob");
  login(C(), "carol");
  const QString a = idOf(A(), "alice"), b = idOf(B(), "bob");
  // Cleared so that the counts below come from the two switches and not from the three sign-ins.
  api.clearRequests();
  host.clearCalls();

  // Both tasks are alive at once: the second switch starts before the first has finished.
  fixtures::StartedTask<void> first(controller->switchService(a));
  fixtures::StartedTask<void> second(controller->switchService(b));
  ASSERT_TRUE(runUntil([&] { return first.done() && second.done(); }));
  // A got as far as its disconnect before B began, and stopped there.
  EXPECT_EQ(loginsOn(0), 0);
  EXPECT_EQ(loginsOn(1), 1);
  EXPECT_GE(host.count("disconnect"), 1);
  const AppController& c = *controller;
  EXPECT_EQ(c.portalUrl(), B());
  EXPECT_EQ(c.username(), "bob");
  EXPECT_EQ(c.sessionApiBase(), B());
  EXPECT_EQ(deps->apiClient->baseUrl(), B());
  EXPECT_EQ(activeIds(), QStringList{b});
  EXPECT_EQ(savedActiveIds(), QStringList{b});
  EXPECT_FALSE(c.isBusy() || c.isSwitching());
  EXPECT_FALSE(c.errorMessage());
  // Both switches are counted, the overtaken one included; comparing this number lets a switch
  // notice a newer one.
  EXPECT_EQ(c.switchGeneration(), 2);
}

TEST_F(SavedServicesTest, AFailedSwitchKeepsTheListTheActiveMarkAndTheSessionInStep) {
  start();
  login(A(), "alice");
  login(B(), "bob");
  const QString b = idOf(B(), "bob");
  // Just listener 0 refuses, so B could still answer a sign-in.
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::envelope({}, 401, "用户名或密码错误"));

  run(controller->switchService(idOf(A(), "alice")));
  const AppController& c = *controller;
  // The localized prefix is followed by the message the server sent with its 401.
  EXPECT_EQ(c.errorMessage(), text(u"err_login_failed") + ": 用户认证 失败: 用户名或密码错误");
  // A failed switch must not be taken for a failure to add a service.
  EXPECT_EQ(c.addServiceErrorKind(), AddServiceErrorKind::none);
  EXPECT_FALSE(c.accessToken().isEmpty());
  EXPECT_EQ(c.portalUrl(), B());
  EXPECT_EQ(c.username(), "bob");
  // The switch had turned to A, so the session base, the client's base and the saved address must
  // all name B again at the end.
  EXPECT_EQ(c.sessionApiBase(), B());
  EXPECT_EQ(deps->apiClient->baseUrl(), B());
  EXPECT_EQ(prefs->getString("api_base_url"), B());
  EXPECT_EQ(activeIds(), QStringList{b});
  EXPECT_EQ(savedActiveIds(), QStringList{b});
  EXPECT_FALSE(c.isBusy() || c.isSwitching());
}

TEST_F(SavedServicesTest, ACredentialsUpdateWhoseSignInAnotherOperationOvertookIsNoSuccess) {
  start();
  login(A(), "alice");
  login(B(), "bob");
  const QString a = idOf(A(), "alice"), b = idOf(B(), "bob");
  // Listener 1, which is B, holds its answer back until release(). The answer carries its own
  // token, so a late takeover of it would show in the accessToken check below.
  api.queue("POST", kLogin,
            {FixtureAnswer::envelope({{"access_token", "tok-b2"}, {"session_id", "s-b2"}})
                 .untilReleased()},
            1);
  fixtures::StartedTask<bool> edit(controller->updateServiceCredentials("pw-new-bob", "bob", b));
  // The switch may begin only when the edit's sign-in is waiting at the server, or the two would
  // not overlap.
  ASSERT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
  run(controller->switchService(a));
  // Released after the switch has finished, so the edit gets a good answer that is already out of
  // date.
  api.release();
  ASSERT_TRUE(runUntil([&] { return edit.done(); }));
  EXPECT_FALSE(edit.outcome().error);
  ASSERT_TRUE(edit.outcome().value);
  // Being overtaken is neither an error nor a success: the task ends normally with false.
  EXPECT_FALSE(*edit.outcome().value);
  const AppController& c = *controller;
  EXPECT_EQ(c.portalUrl(), A());
  EXPECT_EQ(c.username(), "alice");
  // The token of the switch to A is still held, not the "tok-b2" that arrived later.
  EXPECT_EQ(c.accessToken(), controller_harness::kToken);
  EXPECT_EQ(activeIds(), QStringList{a});
  EXPECT_FALSE(c.isBusy() || c.isSwitching());
  EXPECT_FALSE(c.errorMessage());
}

TEST_F(SavedServicesTest, RemovingTheActiveServiceSwitchesToItsSuccessor) {
  start();
  login(A(), "alice");
  login(C(), "carol");
  login(B(), "bob");  // saved after C, so the list is A, C, B
  const QString a = idOf(A(), "alice"), b = idOf(B(), "bob"), cId = idOf(C(), "carol");
  // Switching changes the active mark but not the order, so C stays in the middle.
  run(controller->switchService(cId));
  ASSERT_EQ(controller->portalUrl(), C());
  RouteTableCache cache(clock, cacheFolder());
  cache.save("h", "", "", "https://routes.example/r.txt", {"10.0.0.0/8"}, cId);
  // Confirms that the entry is there first, so its absence after the removal means that it was
  // deleted.
  ASSERT_TRUE(cache.tryLoadEntry("https://routes.example/r.txt", cId));
  // Set directly, so that the removal has a connection to end without a real connect.
  AppControllerTestAccess::status(*controller) = VpnStatus::connected;
  host.clearCalls();

  // C is in the middle: the next one after it (B) follows.
  run(controller->removeService(cId));
  EXPECT_GE(host.count("disconnect"), 1);
  EXPECT_EQ(controller->status(), VpnStatus::disconnected);
  ASSERT_EQ(controller->services().size(), 2);
  EXPECT_EQ(controller->portalUrl(), B());
  EXPECT_FALSE(controller->accessToken().isEmpty());
  EXPECT_EQ(activeIds(), QStringList{b});
  EXPECT_EQ(savedActiveIds(), QStringList{b});
  // Removing a service takes its stored password and its cached routes with it, since both are
  // kept under its id.
  EXPECT_FALSE(secureRead("svc_pwd_" + cId));
  EXPECT_FALSE(cache.tryLoadEntry("https://routes.example/r.txt", cId));

  // B is last: the nearest before it (A) follows; then the last one leaves no session.
  run(controller->removeService(b));
  EXPECT_EQ(controller->portalUrl(), A());
  EXPECT_EQ(activeIds(), QStringList{a});
  run(controller->removeService(a));
  const AppController& c = *controller;
  EXPECT_TRUE(c.services().isEmpty());
  // With no successor left, the identity and secrets of the last session must be emptied, not just
  // the list.
  EXPECT_TRUE(c.portalUrl().isEmpty() && c.username().isEmpty() && c.accessToken().isEmpty() &&
              c.password().isEmpty() && c.sessionId().isEmpty());
  EXPECT_FALSE(c.zuInfo() || c.userConfig() || c.selectedNode() || c.errorMessage());
  EXPECT_EQ(savedActiveIds(), QStringList{});
}

TEST_F(SavedServicesTest, AServiceWithoutAStoredPasswordIsDeleteOnly) {
  start();
  login(A(), "alice");
  login(B(), "bob");
  const QString a = idOf(A(), "alice"), b = idOf(B(), "bob");
  // Deletes the password behind the controller's back; the list entry stays as it was.
  run(secure->remove("svc_pwd_" + a));

  restart();  // the check at start finds it; the silent sign-in goes to B
  EXPECT_EQ(controller->portalUrl(), B());
  EXPECT_FALSE(controller->accessToken().isEmpty());
  EXPECT_TRUE(controller->servicesMissingPassword().contains(a));
  // The list is in sign-in order, so index 0 is A and index 1 is B.
  EXPECT_TRUE(controller->isDeleteOnlyService(controller->services()[0]));
  EXPECT_FALSE(controller->isDeleteOnlyService(controller->services()[1]));
  host.clearCalls();

  run(controller->switchService(a));
  EXPECT_EQ(controller->errorMessage(), text(u"service_delete_only_status"));
  EXPECT_EQ(activeIds(), QStringList{b});
  // The switch is refused before it touches the connection, so the running session at B is left
  // alone.
  EXPECT_EQ(host.count("disconnect"), 0);
  EXPECT_EQ(controller->portalUrl(), B());

  // Signing in to it again with its password ends that.
  login(A(), "alice");
  EXPECT_FALSE(controller->servicesMissingPassword().contains(a));
  // The same id shows that signing in again repaired the existing entry instead of adding another.
  EXPECT_EQ(idOf(A(), "alice"), a);
}

TEST_F(SavedServicesTest, APlainPasswordOfAnEarlierVersionMovesIntoTheSecureStore) {
  extraSecret = "legacy-pw-8Zw-secret";
  {
    // The block destroys the seeding store before start() runs, so the controller finds this state
    // as if an earlier run had left it.
    PreferencesStore seed(folder, clock);
    // The entry has no API base address; the last check of this test expects the sign-in to have
    // filled it in.
    Json list = Json::array({Json{{"id", "legacy-1"}, {"zuUrl", A().toStdString()},
                                  {"username", "alice"}, {"isActive", true}}});
    seed.setString("saved_services", QString::fromStdString(list.dump()));
    seed.setString("svc_pwd_legacy-1", extraSecret);
  }
  start();
  EXPECT_TRUE(sawAutoLoggingIn);
  EXPECT_FALSE(controller->accessToken().isEmpty());
  // The sign-in at start already uses the moved password, so the user is not asked for it.
  EXPECT_EQ(QString::fromStdString(api.requestsTo("POST", kLogin).back().json()["password"]),
            extraSecret);
  // Leaving the preference behind would keep the password in plain text beside the secure copy.
  EXPECT_FALSE(prefs->contains("svc_pwd_legacy-1"));
  EXPECT_EQ(secureRead("svc_pwd_legacy-1"), extraSecret);
  EXPECT_TRUE(controller->servicesMissingPassword().isEmpty());
  ASSERT_EQ(controller->services().size(), 1);
  EXPECT_EQ(controller->services()[0].id, "legacy-1");
  EXPECT_EQ(controller->services()[0].apiBaseUrl, A());
  // TearDown: the file that held it in the clear no longer does.
}

TEST_F(SavedServicesTest, WithNoneMarkedActiveTheFirstBecomesActiveAndNoPasswordAsksToSignIn) {
  {
    PreferencesStore seed(folder, clock);
    // Neither entry has an active mark, and no password is stored for them in either place.
    Json list = Json::array({Json{{"id", "s-1"}, {"zuUrl", A().toStdString()}, {"username", "alice"}},
                             Json{{"id", "s-2"}, {"zuUrl", B().toStdString()}, {"username", "bob"}}});
    seed.setString("saved_services", QString::fromStdString(list.dump()));
  }
  start();
  EXPECT_EQ(activeIds(), QStringList{"s-1"});
  // The choice is also saved, so the next run finds an entry marked active.
  EXPECT_EQ(savedActiveIds(), QStringList{"s-1"});
  EXPECT_EQ(controller->portalUrl(), A());
  EXPECT_EQ(controller->errorMessage(), text(u"err_need_relogin"));
  // Without a password no sign-in is attempted; the user sees the message instead.
  EXPECT_EQ(api.requestsTo("POST", kLogin).size(), 0u);
  EXPECT_EQ(controller->servicesMissingPassword().size(), 2);
}

}  // namespace
