/*
 * Checks which node the controller selects when it takes over a session. The last connected node
 * is kept in preferences, in one JSON map with an entry per service address and user. A takeover
 * first selects a node at once, and a restore that runs afterwards may move the selection to the
 * remembered node. The tests therefore call idle() before they look at the restored choice, and
 * leave it out where they want to act in between.
 */
#include "app/core/services/preferences_store.h"
#include "tests/unit/app/core/state/controller_harness.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using controller_harness::ControllerTest;
using fixtures::FixtureService;

const char kMemory[] = "last_connected_node_by_service";

class NodeChoiceTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be tested again
    // here.
    if (IsSkipped()) return;
    service.nodes.push_back(FixtureService::node(3, "n3.example", 443, "auto"));
    service.serve(api);
  }

  std::optional<qint64> selected() const {
    return controller->selectedNode() ? std::optional<qint64>(controller->selectedNode()->id)
                                    : std::nullopt;
  }
  // A missing id records a failure and yields a default node, so the test carries on instead of
  // stopping here.
  ZuNode offered(qint64 id) const {
    for (const ZuNode& n : controller->availableNodes())
      if (n.id == id) return n;
    ADD_FAILURE() << "node " << id << " not offered";
    return {};
  }
  // Reads the map from preferences, so it shows what was stored and not what the controller holds.
  Json memory() const { return Nodes::_loadLastNodeMap(*prefs); }

  // The held session again with these nodes, as a refresh of the service information gives.
  void takeOverWith(QList<ZuNode> nodes, bool keepSelection = false) {
    // Needs a signed-in controller, because zuInfo and userConfig are dereferenced. Token and
    // session id are reused, so nothing but the node list differs from the held session.
    LoginSession s;
    s.accessToken = controller->accessToken();
    s.sessionId = controller->sessionId();
    s.zuInfo = *controller->zuInfo();
    s.zuInfo.nodes = std::move(nodes);
    s.userConfig = *controller->userConfig();
    AppControllerTestAccess::networkConfig(*controller).reset();
    // With the selection emptied the controller has to choose afresh; with keepSelection it has to
    // find the selected node in the new list.
    if (!keepSelection) AppControllerTestAccess::selectedNode(*controller).reset();
    controller->_applySession(s, controller->sessionApiBase());
  }
};

TEST_F(NodeChoiceTest, TheLastNodeIsRememberedPerServiceAndUserAcrossRestarts) {
  start();
  login(api.baseUrl(0), "alice");
  EXPECT_EQ(selected(), 1);
  run(controller->_rememberLastNode(offered(2)));
  const QString aliceKey = *controller->_lastNodeMapEntryKey();
  // The key joins address and user with "|", which is what keeps two users of one service apart.
  EXPECT_EQ(aliceKey, api.baseUrl(0) + "|alice");
  EXPECT_EQ(memory()[aliceKey.toStdString()],
            (Json{{"id", 2}, {"url", "n2.example"}, {"port", 8443}, {"name", "node-2"}}));

  login(api.baseUrl(0), "bob");  // the same service, another user: nothing remembered yet
  idle();
  EXPECT_EQ(selected(), 1);
  restart();  // bob is active
  EXPECT_EQ(controller->username(), "bob");
  EXPECT_EQ(selected(), 1);

  QString aliceId;
  for (const ServiceEntry& e : controller->services())
    if (e.username == "alice") aliceId = e.id;
  run(controller->switchService(aliceId));
  idle();
  EXPECT_EQ(selected(), 2);
  // The restore moves the automatic choice along with the selection.
  EXPECT_EQ(controller->autoSelectedNodeId(), 2);
  restart();
  EXPECT_EQ(controller->username(), "alice");
  EXPECT_EQ(selected(), 2);
}

TEST_F(NodeChoiceTest, TheUsersPickWinsOverARestoreThatFinishesLater) {
  start();
  login(api.baseUrl(0), "alice");
  run(controller->_rememberLastNode(offered(2)));
  const ZuNode third = offered(3);
  const QList<ZuNode> nodes = controller->availableNodes();

  takeOverWith(nodes);
  EXPECT_EQ(selected(), 1);  // at once; the restore runs after this returns
  // The pick falls between the takeover and its pending restore, which would otherwise move the
  // selection to node 2.
  controller->selectNode(third);
  idle();
  EXPECT_EQ(selected(), 3);
  // The restore that lost to the pick leaves the automatic choice at node 1 too.
  EXPECT_EQ(controller->autoSelectedNodeId(), 1);

  // Without a pick the restore lands on the remembered node.
  takeOverWith(nodes);
  idle();
  EXPECT_EQ(selected(), 2);
  // A refresh that still offers the selected node keeps it, the fresh copy.
  QList<ZuNode> renamed = nodes;
  // Index 1 is node 2, the selected one. No idle() follows, so the fresh copy must be in place as
  // soon as the takeover returns.
  renamed[1].name = "renamed";
  takeOverWith(renamed, true);
  EXPECT_EQ(controller->selectedNode()->name, "renamed");
}

TEST_F(NodeChoiceTest, TheRememberedNodeIsMatchedByIdUrlAndPort) {
  start();
  login(api.baseUrl(0), "alice");
  const std::string key = controller->_lastNodeMapEntryKey()->toStdString();
  const ZuNode n1 = offered(1), n2 = offered(2);
  ZuNode n2Moved = n2;
  n2Moved.port = 9000;
  ZuNode n2Renumbered = n2;
  n2Renumbered.id = 20;
  struct Case {
    const char* name;
    Json entry;
    QList<ZuNode> nodes;
    qint64 expected;
    // Whether the entry is still in the map afterwards; one that matches no offered node is
    // dropped.
    bool kept;
  };
  // Example: id 2 at n2.example:8443 is remembered, but that address is now offered as id 20. The
  // id finds nothing, url and port match, and node 20 is selected. If neither way matches, the
  // selection stays at node 1.
  const std::vector<Case> cases = {
      {"all three", {{"id", 2}, {"url", "n2.example"}, {"port", 8443}}, {n1, n2}, 2, true},
      {"port changed: id alone", {{"id", 2}, {"url", "n2.example"}, {"port", 8443}}, {n1, n2Moved}, 2, true},
      {"id changed: url and port", {{"id", 2}, {"url", "n2.example"}, {"port", 8443}}, {n1, n2Renumbered}, 20, true},
      {"migrated form: id only", {{"id", 2}}, {n1, n2}, 2, true},
      {"no longer offered", {{"id", 9}, {"url", "gone.example"}, {"port", 1}}, {n1, n2}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole map, so no case sees what an earlier one left.
    prefs->setString(kMemory, QString::fromStdString(Json{{key, c.entry}}.dump()));
    takeOverWith(c.nodes);
    idle();
    EXPECT_EQ(selected(), c.expected);
    EXPECT_EQ(memory().contains(key), c.kept);
  }

  // The older per-service form moves into the memory once.
  prefs->remove(kMemory);
  const QString legacy = "last_node_" + controller->activeService()->id;
  prefs->setInt(legacy, 2);
  takeOverWith({n1, n2});
  idle();
  EXPECT_EQ(selected(), 2);
  // The old key held just a node id, so the moved entry has no url or port and can be matched by
  // id alone.
  EXPECT_EQ(memory()[key], (Json{{"id", 2}}));
  EXPECT_FALSE(prefs->contains(legacy));
}

TEST_F(NodeChoiceTest, ProtocolsAndTheMemoryKey) {
  start();
  login(api.baseUrl(0), "alice");
  controller->selectNode(offered(3));
  EXPECT_EQ(controller->availableProtocolsForNode(),
            (QList<VpnProtocol>{VpnProtocol::ssl, VpnProtocol::wireguard}));
  controller->selectNode(offered(2));
  EXPECT_EQ(controller->availableProtocolsForNode(), QList<VpnProtocol>{VpnProtocol::wireguard});
  // Blanks are trimmed, letters lowered and the trailing slash dropped; an address already in that
  // form stays as it is.
  EXPECT_EQ(Nodes::_normalizePortalUrl(" HTTPS://Svc.Example/ "), "https://svc.example");
  EXPECT_EQ(Nodes::_normalizePortalUrl("https://svc.example"), "https://svc.example");
}

}  // namespace
