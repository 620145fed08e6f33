/*
 * Checks how a Session's values are cleared, put back and partly dropped, and how its number stays
 * apart from them. The tests start from a fully filled session, change it and compare it value by
 * value with an empty or held one.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "app/core/state/session.h"

namespace {

ZuNode Node(qint64 id) {
  ZuNode node;
  node.id = id;
  node.url = QStringLiteral("node%1.example").arg(id);
  return node;
}

// A session with every value set, signed in on a base of its own.
Session SignedIn(const QString& tag) {
  Session session;
  session.setAccount("https://" + tag + ".example", "user-" + tag);
  session.setPassword("secret-" + tag);
  ZuInfo info;
  info.serviceName = tag;
  info.nodes = {Node(1), Node(2)};
  session.takeOver(LoginSession{"token-" + tag, "session-" + tag, info,
                                UserConfig::defaults(QDateTime::currentDateTime())},
                   "https://api." + tag + ".example");
  // Carries a route-table address but no routes; setRoutes() below adds them to this same config.
  NetworkConfig config;
  config.routeTableUrl = "https://routes." + tag + ".example";
  session.setNetworkConfig(config);
  session.setRoutes({"10.0.0.0/8"});
  session.autoSelectNode(Node(2));
  return session;
}

// Leaves out number() on purpose, since clear() and putBack() replace the values but not the
// number.
void ExpectSameValues(const Session& a, const Session& b) {
  EXPECT_EQ(a.portalUrl(), b.portalUrl());
  EXPECT_EQ(a.username(), b.username());
  EXPECT_EQ(a.password(), b.password());
  EXPECT_EQ(a.accessToken(), b.accessToken());
  EXPECT_EQ(a.sessionId(), b.sessionId());
  EXPECT_EQ(a.apiBase(), b.apiBase());
  EXPECT_EQ(a.zuInfo(), b.zuInfo());
  EXPECT_EQ(a.userConfig(), b.userConfig());
  EXPECT_EQ(a.networkConfig(), b.networkConfig());
  EXPECT_EQ(a.selectedNode(), b.selectedNode());
  EXPECT_EQ(a.autoSelectedNodeId(), b.autoSelectedNodeId());
}

TEST(SessionTest, ClearEmptiesEveryValueAndKeepsTheNumber) {
  Session session = SignedIn("a");
  session.next();
  session.next();
  session.clear();
  ExpectSameValues(session, Session());
  EXPECT_EQ(session.number(), 2);
}

// The held copy has number 0 and the session moves on twice, so 2 at the end shows that putBack()
// did not bring the old number back.
TEST(SessionTest, PutBackRestoresTheHeldValuesButNotTheirNumber) {
  Session session = SignedIn("a");
  const Session held = session;
  session.next();
  session.clear();
  session.setAccount("https://b.example", "user-b");
  session.next();
  session.putBack(held);
  ExpectSameValues(session, held);
  EXPECT_EQ(held.number(), 0);
  EXPECT_EQ(session.number(), 2);
}

TEST(SessionTest, ARouteTableFillsOnlyAMissingOneAndANewSessionChoosesAgain) {
  Session session = SignedIn("a");
  // The service information came without a table, so the first address is adopted and the second
  // ignored.
  session.adoptRouteTableUrl("https://routes.a.example");
  EXPECT_EQ(session.zuInfo()->routeTableUrl, QString("https://routes.a.example"));
  session.adoptRouteTableUrl("https://other.example");
  EXPECT_EQ(session.zuInfo()->routeTableUrl, QString("https://routes.a.example"));
  EXPECT_EQ(session.networkConfig()->routes, QStringList{"10.0.0.0/8"});
  EXPECT_EQ(session.networkConfig()->routeTableUrl, QString("https://routes.a.example"));

  // Drops the node and its network config but keeps the sign-in.
  session.clearNodeChoice();
  EXPECT_FALSE(session.selectedNode());
  EXPECT_FALSE(session.networkConfig());
  EXPECT_EQ(session.accessToken(), "token-a");
  // With no config left, setRoutes() has to create one.
  session.setRoutes({"192.168.0.0/16"});
  EXPECT_EQ(session.networkConfig()->routes, QStringList{"192.168.0.0/16"});
}

}  // namespace
