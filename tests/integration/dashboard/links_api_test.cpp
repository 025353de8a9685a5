// The link, app-focus and link-test endpoints over real HTTP on 127.0.0.1:
// replies and texts, the changes they store, refused and failed saves, and
// parallel changes that must all survive.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/task.h"
#include "dashboard/api_server.h"
#include "dashboard/proxy_view.h"
#include "proxy/app_tracker.h"
#include "testing/fake_adapter_scanner.h"
#include "testing/fake_engine_backends.h"
#include "testing/http_raw.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

using testing::httpExchange;
using testing::rawReply;
using testing::rawRequest;

// Gives ports from 20000 to 39999. Only the starting point is random; listen() moves on if that
// port is busy.
int somePort() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(unixNanos()) ^ 0x5eedu);
  return 20000 + static_cast<int>(rng() % 20000);
}

// A fixed connection table, so the list of programs does not depend on what runs on the machine.
class StaticConnTable final : public ConnTable {
 public:
  connTables readTables() override {
    connTables t;
    // Two rows belong to process 100, although the app list must show that program once.
    t.tcp = std::vector<connRow>{{41000, 100, 1}, {41001, 100, 1}};
    t.udp = std::vector<connRow>{{5353, 200, 2}};
    return t;
  }
  std::string processImage(uint32_t pid, uint64_t) override {
    return pid == 100 ? "/usr/lib/firefox-esr/firefox-esr" : "/usr/bin/avahi-daemon";
  }
};

// A TCP listener on 127.0.0.1 with a system-chosen port.
struct loopbackListener {
  // Nothing ever calls accept(): the kernel completes connects into the backlog, which is enough
  // for a test that only connects.
  loopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    // The port was left at 0 for bind(), so the number the system chose has to be read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~loopbackListener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

// Runs a real server over an engine with fake backends, like a live client, but with a fake
// adapter scanner, a fixed connection table and a save hook that can be made to fail.
class LinksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initLogFileIn(dir.path());
    owner.setBond(bond);
    owner.setProxy(proxyBackend);
    apiHooks hooks;
    hooks.saveConfig = [this](const Config& config) -> Result<void> {
      std::lock_guard lock(mu);
      // A failed save records nothing, so `saved` holds only configurations whose save was
      // reported as done.
      if (!saveError.empty()) return fail(saveError);
      saved.push_back(config);
      return {};
    };
    // The hooks hold plain pointers to members of the fixture, so the server has to be gone before
    // these are destroyed; TearDown sees to that.
    hooks.scanner = &scanner;
    hooks.apps = &tracker;
    server = std::make_unique<apiServer>(owner, proxyView, 0, quit, hooks);
    auto bound = server->listen(somePort());
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    port = server->port();
    // The shared_ptr keeps the lambda copyable; the listener is moved out of it when serving
    // starts.
    serving = safeGo("dashboard-server", [this, listener = std::shared_ptr<dashboardListener>(std::move(*bound))] {
      server->serve(std::make_unique<dashboardListener>(std::move(*listener)));
    });
  }

  void TearDown() override {
    // Closing the channel first makes the stop a requested one. The stop is repeated until the
    // task has ended, because one that lands before the server runs is lost, and only then may the
    // server be destroyed.
    quit->close();
    owner.signalShutdown();
    do {
      server->stopServing();
    } while (!serving.waitFor(std::chrono::milliseconds(50)));
    server.reset();
    closeLogFile();
  }

  rawReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    rawRequest r;
    r.method = method;
    r.path = path;
    r.host = "127.0.0.1:" + std::to_string(port);
    r.key = server->token();
    r.body = body;
    return httpExchange(port, r.text());
  }

  // For requests that must return 200 with JSON. The parse does not throw; a broken body shows up
  // as a discarded value.
  nlohmann::json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    const rawReply reply = call(method, path, body);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body;
    return parsed;
  }

  void expectText(const rawReply& reply, int status, const std::string& text) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, text);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // Adds a link through the API and returns the whole list after the change. It expects success,
  // so refused adds are sent with call(). It touches no state of the fixture, which lets the
  // parallel test run it from several tasks.
  nlohmann::json addLink(const std::string& ip, const std::string& name = "eth") {
    return callJson("POST", "/api/paths/add",
                    nlohmann::json{{"name", name}, {"kind", "lan"}, {"local_ip", ip}, {"gateway", "10.0.0.1"},
                                   {"ifindex", 2}}
                        .dump());
  }

  // Sets the engine's flag directly, under the engine's own mutex. A test gets the rules that
  // apply while connected without any backend being started, and has to reset the flag itself.
  void setRunning(bool running) {
    std::lock_guard lock(owner.mu);
    owner.running = running;
  }

  std::vector<int64_t> linkIds() {
    std::vector<int64_t> ids;
    // Paths is optional, and an unset list counts as empty. value_or() returns a vector of its
    // own, which the loop keeps alive.
    for (const auto& link : owner.getConfig().Paths.value_or(std::vector<PathConfig>{})) ids.push_back(link.ID);
    return ids;
  }

  bool logHas(const std::string& text) {
    for (const auto& entry : owner.activityLog()) {
      if (entry.Message == text) return true;
    }
    return false;
  }

  testing::TempDir dir;
  engine owner{Config{}};
  std::shared_ptr<testing::FakeBondBackend> bond = std::make_shared<testing::FakeBondBackend>();
  std::shared_ptr<testing::FakeProxyBackend> proxyBackend = std::make_shared<testing::FakeProxyBackend>();
  neverStartedProxy proxyView;
  testing::FakeAdapterScanner scanner;
  // Declared before the tracker, which is constructed with it and so must also be destroyed before
  // it.
  StaticConnTable table;
  appTracker tracker{table, [] {
                       appTrackerOptions o;
                       // A refresh once an hour does not come round during a test, so timed
                       // rereads cannot disturb it.
                       o.refreshEvery = std::chrono::hours(1);
                       return o;
                     }()};
  std::shared_ptr<Signal> quit = std::make_shared<Signal>();
  std::unique_ptr<apiServer> server;
  TaskHandle serving;
  int port = 0;

  std::mutex mu;
  // While this is empty, saves succeed; otherwise it is the error text the save hook returns.
  std::string saveError;      // guarded by mu
  std::vector<Config> saved;  // guarded by mu
};

TEST_F(LinksApiTest, AdaptersSortedByInterfaceIndex) {
  // Given in the order 3, 2, so the reply comes out as expected only if the server sorts by index.
  scanner.setAdapters({{"wlan0", "Intel Wireless-AC 9560 (wireless)", "192.168.1.20", "192.168.1.1", "", 3, "", ""},
                       {"eth0", "Realtek r8169", "10.0.0.2", "10.0.0.1", "1 Gbps", 2, "", ""}});
  const auto adapters = callJson("GET", "/api/adapters");
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0]["name"], "eth0");
  EXPECT_EQ(adapters[1]["name"], "wlan0");
  EXPECT_EQ(adapters[1]["kind"], "wifi");
  std::vector<std::string> keys;
  for (auto it = adapters[0].begin(); it != adapters[0].end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The whole set of keys is compared, so an extra field fails as much as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"desc", "gw", "ifindex", "ip", "kind", "label", "name", "speed"}));

  scanner.setAdapters({});
  // No adapters gives an empty array and not null, so a client can loop over the reply without a
  // special case.
  EXPECT_EQ(call("GET", "/api/adapters").body, "[]\n");
  scanner.setError(Error("netlink: permission denied"));
  expectText(call("GET", "/api/adapters"), 500, "failed to scan adapters: netlink: permission denied");
}

TEST_F(LinksApiTest, AddRemoveToggleOrder) {
  auto links = addLink("10.0.1.2", "eth0");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0], (nlohmann::json{{"id", 1}, {"name", "eth0"}, {"kind", "lan"}, {"local_ip", "10.0.1.2"},
                                      {"gateway", "10.0.0.1"}, {"ifindex", 2}, {"enabled", true}, {"priority", 0}}));
  // Looks at the raw text because the order of the fields is lost once the reply is parsed. The
  // link is already enabled, so this toggle changes nothing the later steps rely on.
  const rawReply raw = call("POST", "/api/paths/toggle", R"({"id": 1, "enabled": true})");
  EXPECT_TRUE(raw.body.starts_with(R"([{"id":1,"name":"eth0","kind":"lan","local_ip")")) << raw.body;

  addLink("10.0.2.2");
  links = callJson("POST", "/api/paths/remove", R"({"id": 1})");
  ASSERT_EQ(links.size(), 1u);
  // Link 2 is still there, so the new id is one more than the largest, 3, and the freed id 1 stays
  // unused.
  links = addLink("10.0.3.2");
  EXPECT_EQ(links.back()["id"], 3) << "ids are not reused while a larger one exists";
  expectText(call("POST", "/api/paths/add", R"({"local_ip": "10.0.3.2"})"), 400, "this adapter is already in use");

  addLink("10.0.4.2");  // links 2, 3, 4
  // Link 4 comes first and its repeat is ignored, 9 names no link and is skipped, then comes 2.
  // Link 3 is not listed and follows at the end, which gives 4, 2, 3 with priorities renumbered
  // from 0.
  links = callJson("POST", "/api/paths/order", R"({"order": [4, 4, 9, 2]})");
  std::vector<int64_t> order;
  std::vector<int64_t> priorities;
  for (const auto& link : links) {
    order.push_back(link["id"]);
    priorities.push_back(link["priority"]);
  }
  EXPECT_EQ(order, (std::vector<int64_t>{4, 2, 3}));
  EXPECT_EQ(priorities, (std::vector<int64_t>{0, 1, 2}));

  links = callJson("POST", "/api/paths/toggle", R"({"id": 2})");
  EXPECT_EQ(links[1]["enabled"], false) << "an absent enabled is false";
  // Index 1 is link 2, because the list itself was put into the new order.
  EXPECT_FALSE((*owner.getConfig().Paths)[1].Enabled);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(saved.back(), owner.getConfig()) << "every change is written";
  }

  // For these three a body that cannot be parsed is called invalid JSON; for an add, the same
  // fault is reported as incomplete link data.
  for (const char* path : {"/api/paths/remove", "/api/paths/toggle", "/api/paths/order"}) {
    SCOPED_TRACE(path);
    expectText(call("POST", path, "{not json"), 400, "invalid JSON");
  }
  expectText(call("POST", "/api/paths/add", R"({"local_ip": ""})"), 400, "incomplete link data");
  expectText(call("POST", "/api/paths/add", "garbage"), 400, "incomplete link data");

  while (linkIds().size() < 8) addLink("10.0." + std::to_string(10 + linkIds().size()) + ".2");
  expectText(call("POST", "/api/paths/add", R"({"local_ip": "10.9.9.9"})"), 400, "maximum 8 links");
}

TEST_F(LinksApiTest, NothingChangesWhileConnected) {
  addLink("10.0.1.2");
  const Config before = owner.getConfig();
  setRunning(true);
  // An add checks its data before the connection, so incomplete data is reported even while
  // connected.
  expectText(call("POST", "/api/paths/add", R"({"local_ip": ""})"), 400, "incomplete link data");
  expectText(call("POST", "/api/paths/add", R"({"local_ip": "10.0.2.2"})"), 400,
             "disconnect the tunnel before adding a link");
  // Here the order is the other way round: the connection is checked before the body is parsed, so
  // even broken JSON gets the text about disconnecting.
  expectText(call("POST", "/api/paths/remove", "{not json"), 400, "disconnect the tunnel before changing links");
  expectText(call("POST", "/api/paths/toggle", R"({"id": 1})"), 400, "disconnect the tunnel before changing links");
  expectText(call("POST", "/api/paths/order", R"({"order": [1]})"), 400,
             "disconnect the tunnel before reordering links");
  EXPECT_EQ(owner.getConfig(), before);

  // App rules may change at any time.
  EXPECT_EQ(callJson("POST", "/api/app-rules", R"({"rules": [{"match": "curl", "path_id": 1}]})")["saved"], 1);
  // The flag was set by hand, so it is put back by hand before TearDown shuts the engine down.
  setRunning(false);
}

TEST_F(LinksApiTest, RemovingALinkSendsItsProgramsBackToAuto) {
  addLink("10.0.1.2");
  addLink("10.0.2.2");
  callJson("POST", "/api/app-rules",
           R"({"rules": [{"match": "firefox", "path_id": 2}, {"match": "game", "path_id": 1}]})");
  // Also drops the rule that pointed to link 2. If it stayed, the next link to be given that id
  // would inherit the program.
  callJson("POST", "/api/paths/remove", R"({"id": 2})");
  // Only link 1 is left, so the largest id plus one is 2 again.
  addLink("10.0.3.2");  // takes id 2 again
  const auto apps = callJson("GET", "/api/apps");
  EXPECT_EQ(apps["rules"], nlohmann::json::parse(R"([{"match": "game", "path_id": 1}])"));
  EXPECT_EQ(owner.getConfig().AppRules, (std::vector<AppRule>{{"game", 1}}));
}

TEST_F(LinksApiTest, RefusedOrFailedSaveIsAFailure) {
  addLink("10.0.1.2");
  addLink("10.0.2.2");
  // A configuration the engine would refuse as a whole (set behind its back).
  {
    // Written straight into the engine's configuration, since setConfig() would refuse this MTU.
    // From here on each change that is checked as a whole must fail.
    std::lock_guard lock(owner.mu);
    owner.config.MTU = 1500;
  }
  const Config refusedBase = owner.getConfig();
  // Each of these requests would succeed with a valid configuration. As none of them is stored,
  // every case starts from the same two links.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/paths/remove", R"({"id": 1})"},
           {"/api/paths/toggle", R"({"id": 1, "enabled": false})"},
           {"/api/paths/order", R"({"order": [2, 1]})"},
           {"/api/paths/add", R"({"local_ip": "10.0.3.2"})"}}) {
    SCOPED_TRACE(path);
    expectText(call("POST", path, body), 400, "MTU must be between 1200 and 1472");
    EXPECT_EQ(owner.getConfig(), refusedBase);
  }
  {
    std::lock_guard lock(owner.mu);
    // A value within 1200 to 1472, so from here on only the save can fail.
    owner.config.MTU = 1280;
  }

  const Config before = owner.getConfig();
  {
    std::lock_guard lock(mu);
    saveError = "rename config.json: read-only file system";
  }
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/paths/remove", R"({"id": 1})"},
           {"/api/paths/toggle", R"({"id": 1, "enabled": false})"},
           {"/api/paths/order", R"({"order": [2, 1]})"},
           {"/api/paths/add", R"({"local_ip": "10.0.3.2"})"}}) {
    SCOPED_TRACE(path);
    // A failed save gives 500, while a refused configuration gave 400: the request was fine, but
    // the result could not be kept.
    expectText(call("POST", path, body), 500, "settings not saved: rename config.json: read-only file system");
    EXPECT_EQ(owner.getConfig(), before) << "the engine keeps what the file holds";
  }
}

TEST_F(LinksApiTest, AppsAndRules) {
  EXPECT_TRUE(call("GET", "/api/apps").body.starts_with(R"({"apps":[{"pid":100,"name":"firefox-esr","path":)"))
      << "map keys sorted, records in their own order";
  auto apps = callJson("GET", "/api/apps");
  // With no links stored, the lists are empty arrays and not null.
  EXPECT_EQ(apps["paths"], nlohmann::json::array());
  EXPECT_EQ(apps["rules"], nlohmann::json::array());
  EXPECT_EQ(apps["apps"], nlohmann::json::parse(R"([
      {"pid": 100, "name": "firefox-esr", "path": "/usr/lib/firefox-esr/firefox-esr"},
      {"pid": 200, "name": "avahi-daemon", "path": "/usr/bin/avahi-daemon"}])"));
  // The test has not started the tracker itself; it is running after the requests for the app
  // list.
  EXPECT_TRUE(tracker.started());

  addLink("10.0.1.2");
  addLink("10.0.2.2");
  callJson("POST", "/api/paths/toggle", R"({"id": 2, "enabled": false})");
  expectText(call("GET", "/api/app-rules"), 405, "gunakan POST");
  const rawReply bad = call("POST", "/api/app-rules", R"({"rules": [)");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("invalid JSON: ")) << bad.body;

  // Two of the four rules remain. "  FireFox-ESR " is trimmed and put into lower case, and link 2
  // counts although it is disabled. "curl" names link 5, which does not exist, and the empty match
  // is dropped. "game" with -1 is kept.
  EXPECT_EQ(callJson("POST", "/api/app-rules", R"({"rules": [
      {"match": "  FireFox-ESR ", "path_id": 2}, {"match": "curl", "path_id": 5},
      {"match": "", "path_id": -1}, {"match": "game", "path_id": -1}]})")["saved"],
            2);
  EXPECT_TRUE(logHas("app focus rules saved (2 rules)"));
  apps = callJson("GET", "/api/apps");
  EXPECT_EQ(apps["rules"], nlohmann::json::parse(R"([{"match": "firefox-esr", "path_id": 2},
                                                      {"match": "game", "path_id": -1}])"));
  EXPECT_EQ(apps["paths"], nlohmann::json::parse(R"([{"id": 1, "name": "eth", "enabled": true},
                                                      {"id": 2, "name": "eth", "enabled": false}])"));

  nlohmann::json many = {{"rules", nlohmann::json::array()}};
  for (int i = 0; i < 70; ++i) many["rules"].push_back({{"match", "app" + std::to_string(i)}, {"path_id", 1}});
  // Of the 70 rules sent, 64 are stored. The reply gives the number kept, not the number sent, and
  // the surplus is no error.
  EXPECT_EQ(callJson("POST", "/api/app-rules", many.dump())["saved"], 64);
  EXPECT_EQ(owner.getConfig().AppRules.size(), 64u);

  // A configuration the engine refuses still takes the rules.
  {
    // Set directly under the engine's mutex, because this value would not get through the normal
    // check.
    std::lock_guard lock(owner.mu);
    owner.config.Slot = 40;
  }
  EXPECT_EQ(callJson("POST", "/api/app-rules", R"({"rules": [{"match": "curl", "path_id": 1}]})")["saved"], 1);
  // The new list replaces the 64 earlier rules; it is not added to them.
  EXPECT_EQ(owner.getConfig().AppRules, (std::vector<AppRule>{{"curl", 1}}));
  std::lock_guard lock(mu);
  EXPECT_EQ(saved.back().AppRules, (std::vector<AppRule>{{"curl", 1}}));
}

// Quick changes from several requests at once: every one of them survives.
TEST_F(LinksApiTest, ParallelChangesAreNotLost) {
  // Equal to the maximum number of links, so each add finds room and a missing link can only be a
  // lost change.
  constexpr int kWorkers = 8;
  std::vector<TaskHandle> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(safeGo("test-add", [this, i] { addLink("10.0." + std::to_string(i + 1) + ".2"); }));
  }
  for (auto& w : workers) w.wait();
  // The adds finish in no fixed order, so the ids are sorted before the comparison.
  auto ids = linkIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8})) << "no add lost, no id given twice";

  // Toggles of different links, rule saves and settings merges at once.
  workers.clear();
  for (int i = 0; i < kWorkers; ++i) {
    // Captures `i` by value, since the loop has moved on by the time the task runs.
    workers.push_back(safeGo("test-toggle", [this, i] {
      callJson("POST", "/api/paths/toggle", nlohmann::json{{"id", i + 1}, {"enabled", i % 2 == 0}}.dump());
    }));
  }
  workers.push_back(safeGo("test-rules", [this] {
    callJson("POST", "/api/app-rules", R"({"rules": [{"match": "curl", "path_id": 3}]})");
  }));
  // The rules and the settings go through other endpoints but change the same configuration. If
  // one of them wrote back an older copy, it would undo a toggle made in between.
  workers.push_back(safeGo("test-config", [this] { callJson("POST", "/api/config", R"({"strategy": "game"})"); }));
  for (auto& w : workers) w.wait();

  const Config after = owner.getConfig();
  for (const auto& link : *after.Paths) {
    SCOPED_TRACE(link.ID);
    // Mirrors the request: link ID came from worker ID - 1, which enabled it for an even number.
    // Link 1 (worker 0) ends enabled, link 4 (worker 3) disabled.
    EXPECT_EQ(link.Enabled, (link.ID - 1) % 2 == 0);
  }
  EXPECT_EQ(after.AppRules, (std::vector<AppRule>{{"curl", 3}}));
  EXPECT_EQ(after.Strategy, "game");
}

TEST_F(LinksApiTest, LinkTestOverLoopback) {
  loopbackListener listener;
  addLink("127.0.0.1", "lo");
  addLink("192.0.2.77", "gone");  // an address no interface has: the bind fails at once
  addLink("127.0.0.2", "");       // no name
  const std::string target = "127.0.0.1:" + std::to_string(listener.port);
  // The spaces around the target must be trimmed; the reply shows the bare form.
  const auto reply = callJson("POST", "/api/link-test", nlohmann::json{{"target", " " + target + " "}}.dump());
  EXPECT_EQ(reply["target"], target);
  EXPECT_EQ(reply["protocol"], "TCP connect (system DNS resolver)");
  const auto& results = reply["results"];
  ASSERT_EQ(results.size(), 3u);
  // The link without a name is reported as "Link 3". The results are sorted by name in byte order,
  // where capitals come first: "Link 3", "gone", "lo".
  EXPECT_EQ(results[0]["link"], "Link 3");
  EXPECT_EQ(results[1]["link"], "gone");
  EXPECT_EQ(results[2]["link"], "lo");
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["ok"], true) << results[i].dump();
    EXPECT_GT(results[i]["latency_ms"].get<double>(), 0.0);
    EXPECT_FALSE(results[i].contains("error"));
  }
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_NE(results[1]["error"].get<std::string>().find("bind"), std::string::npos) << results[1].dump();
  // A result has either a latency or an error, never both in these cases.
  EXPECT_FALSE(results[1].contains("latency_ms"));

  bool connectedLine = false;
  bool failedLine = false;
  for (const auto& entry : owner.activityLog()) {
    // Only the start of the line is compared, because the measured time after it differs from run
    // to run.
    if (entry.Message.starts_with("link test: lo (127.0.0.1) -> " + target + " TCP CONNECTED in ")) connectedLine = true;
    if (entry.Message.starts_with("link test: gone (192.0.2.77) -> " + target + " TCP FAILED: ")) failedLine = true;
  }
  EXPECT_TRUE(connectedLine);
  EXPECT_TRUE(failedLine);
}

TEST_F(LinksApiTest, LinkTestRequests) {
  expectText(call("GET", "/api/link-test"), 405, "use POST");
  expectText(call("POST", "/api/link-test", ""), 400, "invalid request");
  expectText(call("POST", "/api/link-test", R"({"target": 5})"), 400, "invalid request");
  // The JSON is well formed; it is the length, more than 2100 bytes, that gets it refused before
  // the target is looked at.
  expectText(call("POST", "/api/link-test", R"({"target": ")" + std::string(2100, 'a') + "\"}"), 400,
             "invalid request");
  expectText(call("POST", "/api/link-test", R"({"target": ""})"), 400,
             "enter one hostname, IP address, or HTTP(S) URL");
  expectText(call("POST", "/api/link-test", R"({"target": "https://u:p@example.com"})"), 400,
             "use an HTTP(S) URL without embedded credentials");
  expectText(call("POST", "/api/link-test", R"({"target": "a.example:0"})"), 400, "invalid hostname or TCP port");

  // With no links stored and no adapters to report, there is nothing to test. The target is still
  // parsed, and a name without a port gets 443.
  scanner.setAdapters({});
  EXPECT_EQ(callJson("POST", "/api/link-test", R"({"target": "a.example"})"),
            nlohmann::json::parse(R"({"target": "a.example:443", "protocol": "TCP", "results": []})"));
  // The raw text shows that the top-level keys are written in alphabetical order.
  EXPECT_EQ(call("POST", "/api/link-test", R"({"target": "a.example"})").body,
            R"({"protocol":"TCP","results":[],"target":"a.example:443"})"
            "\n");

  // An IPv6 destination is parsed, and every link reports a failure.
  addLink("127.0.0.1", "lo");
  // A bare "::1" is taken as an address and not as a host with a port; the reply puts it in
  // brackets so that the port can be told apart. The link's own address is IPv4, so it cannot
  // reach this target.
  const auto six = callJson("POST", "/api/link-test", R"({"target": "::1"})");
  EXPECT_EQ(six["target"], "[::1]:443");
  ASSERT_EQ(six["results"].size(), 1u);
  EXPECT_EQ(six["results"][0]["ok"], false);
}

}  // namespace
}  // namespace korvane
