/*
 * Tests the loop that tries to sign in on the portal and its backup addresses until one accepts. A
 * fake repository supplies the backups, refuses chosen bases and records each base it was asked to
 * sign in on. The tests compare that record, the winner and the kept error with what a table of
 * cases expects.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <QTemporaryDir>
#include <stdexcept>

#include "app/core/api/api_client.h"
#include "app/core/api/api_exception.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/sign_in.h"
#include "tests/app_testing/run_task.h"

namespace {

// Expected bases go through the client's own normalisation, because the loop's bases are compared
// with them as exact strings.
QString N(const QString& base) { return ApiClient::normalizeBaseUrl(base); }

// Signs in on whatever base is bound, unless that base refuses.
class CandidateRepository : public BackendRepository {
 public:
  QStringList backupDomains;
  bool infoFails = false;
  QSet<QString> refusing;
  QStringList tried;

  // The sign-in below gets no base as an argument, so whatever was bound last decides where it
  // goes.
  void bindApiBase(QString base) override { _bound = base; }
  QCoro::Task<LoginSession> loginAndCreateSession(QString, QString, QString) override {
    // Recorded before the refusal, so refused bases are listed too.
    tried << _bound;
    if (refusing.contains(_bound)) throw ApiException("refused " + _bound, 500, false);
    LoginSession session;
    session.accessToken = "token@" + _bound;
    co_return session;
  }
  QCoro::Task<std::optional<ZuInfo>> fetchZuInfo(QString) override {
    // Not an ApiException, so the loop has to survive other kinds of failure when it asks for the
    // backups.
    if (infoFails) throw std::runtime_error("no answer");
    ZuInfo info;
    info.backupDomains = backupDomains;
    co_return info;
  }

  // Without a co_return this is a plain function, not a coroutine, so the error leaves at the call
  // itself instead of being held in the task. The same goes for the overrides below.
  QCoro::Task<ZuInfo> refreshZuInfo(QString, QString, std::optional<QString>) override { throw Unused(); }
  QCoro::Task<NetworkConfig> fetchNetworkConfig(QString, std::optional<QString>) override { throw Unused(); }
  QCoro::Task<HeartbeatResponse> sendHeartbeat(QString, QString, QString, std::optional<QString>) override {
    throw Unused();
  }
  QCoro::Task<std::optional<VersionInfo>> checkVersion(QString) override { throw Unused(); }
  QCoro::Task<void> uploadLog(QString, QString, QString, QString, std::optional<QString>) override {
    throw Unused();
  }
  QCoro::Task<RouteTableProbeResult> downloadRouteTableWithMeta(QString, RouteTableClient::Progress, QString,
                                                                std::optional<QString>) override {
    throw Unused();
  }
  QCoro::Task<RouteTableProbeResult> probeRouteTable(QString, QString, QString, QString, RouteTableClient::Progress,
                                                     QString, std::optional<QString>) override {
    throw Unused();
  }

 private:
  static std::logic_error Unused() { return std::logic_error("not asked by a sign-in"); }
  QString _bound;
};

const QString kPortal = QStringLiteral("https://svc.example");

QCoro::Task<bool> Online() { co_return true; }

struct LoopCase {
  const char* name;
  QStringList backups;
  QString preferred;
  QStringList refusing;
  bool infoFails;
  QStringList tried;  // in order
  QString winner;     // empty: none signed in, the last refusal kept
};

// For example, with the second backup preferred but refusing, the order is b2, then the portal,
// which wins, so b1 is not reached. In the last case the portal refuses and no backups are known,
// so the loop ends after one try.
TEST(SignInTest, TheOneCandidateLoopTriesInOrderAndFallsBack) {
  const QString p = N(kPortal), b1 = N("b1.example"), b2 = N("https://b2.example");
  const std::vector<LoopCase> cases = {
      {"the portal when it signs in", {"b1.example"}, "", {}, false, {p}, p},
      {"a backup after a refusal, each once", {"b1.example", kPortal, "b1.example", ""}, "", {p},
       false, {p, b1}, b1},
      {"no backup without TLS", {"http://plain.example", "https://b2.example"}, "", {p}, false,
       {p, b2}, b2},
      {"every one refuses", {"b1.example"}, "", {p, b1}, false, {p, b1}, ""},
      {"the preferred first", {"b1.example", "https://b2.example"}, "https://b2.example", {},
       false, {b2}, b2},
      {"the preferred, then the rest in order", {"b1.example", "https://b2.example"},
       "https://b2.example", {b2}, false, {b2, p}, p},
      {"a preferred one not offered is not tried", {"b1.example"}, "https://other.example", {p},
       false, {p, b1}, b1},
      {"no service information: the portal alone", {"b1.example"}, "", {p}, true, {p}, ""},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and repository for each case keep stored values and recorded tries from leaking
    // into the next.
    QTemporaryDir dir;
    auto prefs = std::make_shared<PreferencesStore>(dir.path());
    CandidateRepository repository;
    repository.backupDomains = c.backups;
    repository.infoFails = c.infoFails;
    repository.refusing = QSet<QString>(c.refusing.begin(), c.refusing.end());
    SignIn signIn(repository, prefs, Online);
    const std::function<bool()> current = [] { return true; };
    const std::optional<SignIn::Attempt> attempt = RunTask(
        signIn._signInOverCandidates(kPortal, c.preferred, "pw", "alice", "login", current));
    // An attempt comes back even when every base refused; its absence is kept for a caller that
    // has gone.
    ASSERT_TRUE(attempt);
    EXPECT_EQ(repository.tried, c.tried);
    EXPECT_EQ(attempt->winner, c.winner);
    EXPECT_EQ(attempt->session.has_value(), !c.winner.isEmpty());
    if (attempt->session) {
      // The token names the base that issued it, which ties the session to the winner.
      EXPECT_EQ(attempt->session->accessToken, "token@" + c.winner);
    }
    // Trying binds without persisting: the caller stores the base that won.
    EXPECT_FALSE(prefs->getString("api_base_url"));
    if (!c.winner.isEmpty()) continue;
    ASSERT_TRUE(attempt->lastError);
    // The error kept is that of the last base tried. When the service information fails as well,
    // the text is still the portal's refusal and not "no answer".
    EXPECT_EQ(SignIn::_errorMessageText(*attempt->lastError), "refused " + c.tried.last());
  }
}

TEST(SignInTest, TheLoopStopsOnceItsCallerIsGone) {
  QTemporaryDir dir;
  CandidateRepository repository;
  repository.backupDomains = {"b1.example"};
  repository.refusing = {N(kPortal)};
  SignIn signIn(repository, std::make_shared<PreferencesStore>(dir.path()), Online);
  // Holds until the first sign-in is recorded, so the caller vanishes while the portal is
  // refusing. The loop must then give nullopt and leave the waiting backup untried.
  const std::function<bool()> current = [&repository] { return repository.tried.isEmpty(); };
  EXPECT_FALSE(RunTask(signIn._signInOverCandidates(kPortal, "", "pw", "alice", "login", current)));
  EXPECT_EQ(repository.tried, QStringList{N(kPortal)});
}

}  // namespace
