// The page against the real client, as a user meets it: first paint and
// polling, the settings dialog and its checks, the mode switch, the service
// pausing (SIGSTOP) and coming back, a restart with a new session key, and,
// inside a network namespace of the test's own, a real bond connection to a
// relay on loopback that ends with "Disconnect & close". The link, adapter,
// app-focus and link-test endpoints are exercised when this build has them.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  makeHome, startClient, startRelay, somePort, launchBrowser, openPage, screenshot, waitToast, apiCall,
  hasEndpoint, inPrivateNetwork, sleep,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, sel) => page.locator(sel).first().textContent();
const live = (page) => page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Connecting…", null, { timeout: 15000 });

describe("idle client", () => {
  let home, client;
  before(async () => {
    home = makeHome({
      mode: "bond",
      paths: [
        { id: 1, name: "<img src=x onerror=alert(1)>", kind: "wifi", local_ip: "127.0.0.1", gateway: "", ifindex: 0, enabled: true, priority: 0 },
        { id: 2, name: "Spare", kind: "lan", local_ip: "", gateway: "", ifindex: 0, enabled: false, priority: 1 },
      ],
    });
    client = await startClient(home, somePort());
  });
  after(async () => { await client?.stop(); home?.remove(); });

  test("first paint, polling with the session key, and link names as text", async () => {
    const page = await openPage(browser, null);
    const polls = [];
    page.on("request", (r) => { if (r.url().endsWith("/api/state")) polls.push(r.headers()["x-korvane-key"]); });
    await page.goto(client.url);
    assert.equal(await page.title(), "KorVane Cloud");
    await live(page);
    assert.equal(await text(page, "#statusText"), "Disconnected");
    assert.equal(await text(page, "#power"), "Connect");
    assert.equal(await text(page, "#serverChip"), "not configured");
    assert.equal(await text(page, "#tunnelChip"), "10.77.0.2");
    assert.equal(await text(page, "#uptimeHead"), "idle");
    assert.equal(await text(page, "#links .link-name"), "<img src=x onerror=alert(1)>");
    assert.match(await text(page, "#links .link"), /READY/);
    assert.match(await page.locator("#links .link").nth(1).textContent(), /^SparelanDISABLED/);
    assert.equal(await text(page, "#linkCount"), "1 of 2 links enabled");
    await sleep(2500);
    const key = await page.locator('meta[name="pkey"]').getAttribute("content");
    assert.match(key, /^[A-Za-z0-9]{32}$/);
    assert.ok(polls.length >= 3, "polls about every 900 ms (" + polls.length + ")");
    assert.ok(polls.every((k) => k === key), "every poll carries the key");
    assert.deepEqual(page.dialogsSeen, []);
    await screenshot(page, "idle");
    await page.context().close();
  });

  test("settings dialog: defaults, the bond checks and the proxy block", async () => {
    const page = await openPage(browser, client.url);
    await live(page);
    const posts = [];
    page.on("request", (r) => { if (r.method() === "POST") posts.push(r.url()); });
    await page.click("#power");
    await page.waitForSelector("#settingsDlg:not(.hidden)");
    assert.equal(await text(page, "#settingsDlg h2"), "Connection settings");
    assert.equal(await text(page, "#saveBtn"), "Save & Connect");
    assert.equal(await page.inputValue("#sServer"), "");
    assert.equal(await page.getAttribute("#sServer", "placeholder"), "Hostname or IP (not prefilled)");
    assert.equal(await page.inputValue("#sPort"), "47823");
    assert.equal(await page.inputValue("#sSlot"), "2");
    assert.equal(await page.inputValue("#sFec"), "10:1");
    assert.equal(await page.inputValue("#sMtu"), "1280");
    assert.equal(await page.inputValue("#sStrategy"), "auto");
    assert.equal(await page.isChecked("#sFallback"), true);
    assert.equal(await page.isVisible("#proxyBlock"), false);
    await screenshot(page, "settings-bond");

    await page.click("#saveBtn");
    assert.equal(await waitToast(page, "Enter your own remote relay host for Bond."), "Enter your own remote relay host for Bond.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "sServer");
    await page.fill("#sServer", "  relay.example  ");
    await page.fill("#sPsk", "  1234567  ");
    await page.click("#saveBtn");
    await waitToast(page, "Bond requires a PSK of at least 8 characters.");
    assert.equal(await page.evaluate(() => document.activeElement.id), "sPsk");
    assert.deepEqual(posts, [], "nothing is sent");
    // Escape in a field only leaves the field; a press on the backdrop closes.
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.activeElement.id), "");
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible("#settingsDlg"), false);
    await page.context().close();
  });

  test("mode switch to proxy and back; a connect the client refuses keeps the dialog", async () => {
    const page = await openPage(browser, client.url);
    await live(page);
    const configBody = page.waitForRequest((r) => r.url().endsWith("/api/config") && r.method() === "POST");
    await page.click('#modeSwitch [data-mode="proxy"]');
    assert.deepEqual(JSON.parse((await configBody).postData()), { mode: "proxy" });
    await waitToast(page, "Proxy mode — point apps to 127.0.0.1:7789");
    await page.waitForFunction(() => document.querySelector("#serverChip").textContent === "local direct");
    assert.equal(await text(page, "#tunnelLabel"), "Proxy");
    assert.match(await page.getAttribute('#modeSwitch [data-mode="proxy"]', "class"), /on/);
    assert.match(await text(page, "#session"), /^ModeLocal Proxy \(SOCKS5 \+ HTTP\)Uptime—RoutingDirect via local adapter\(s\)Proxy listen/);

    await page.click("#power");
    assert.equal(await page.isVisible("#bondBlock"), false);
    assert.equal(await page.inputValue("#sProxyAddr"), "127.0.0.1:7789");
    await page.fill("#sProxyPort", "8080");
    assert.equal(await page.inputValue("#sProxyAddr"), "127.0.0.1:8080");
    await page.fill("#sProxyPort", "");
    assert.equal(await page.inputValue("#sProxyAddr"), "127.0.0.1:7789");
    await page.fill("#sProxyPort", String(somePort()));
    // The desktop's own proxy settings stay untouched by the test.
    await page.uncheck("#sSysProxy");
    await screenshot(page, "settings-proxy");
    const start = page.waitForResponse((r) => r.url().endsWith("/api/start"));
    await page.click("#saveBtn");
    const reply = await start;
    if (reply.status() === 200) {
      // This build runs proxy mode: connected, and a disconnect keeps the client.
      await page.waitForFunction(() => document.querySelector("#statusText").textContent.startsWith("Proxy running"), null, { timeout: 20000 });
      const stop = page.waitForRequest((r) => r.url().endsWith("/api/stop"));
      await page.click("#power");
      assert.deepEqual(JSON.parse((await stop).postData()), { close_app: false });
      await waitToast(page, "Disconnected. KorVane Cloud is still running.", 60000);
    } else {
      const why = await reply.text();
      await waitToast(page, why);
      assert.equal(await page.isVisible("#settingsDlg"), true, "the dialog stays open on failure");
      await page.click("#settingsDlg [data-close]");
    }
    await page.click('#modeSwitch [data-mode="bond"]');
    await waitToast(page, "Bond mode selected");
    await page.waitForFunction(() => document.querySelector("#tunnelLabel").textContent === "Tunnel");
    await page.context().close();
  });

  test("copy log copies every line as time, two spaces, message", async () => {
    const page = await openPage(browser, client.url, { permissions: ["clipboard-read", "clipboard-write"] });
    await live(page);
    // A start writes to the activity log whatever its outcome: without a relay
    // the bond fails and the client falls back to the proxy.
    const started = await apiCall(client.url, "POST", "/api/start");
    await page.waitForFunction(() => document.querySelectorAll("#log .log-line").length > 1, null, { timeout: 10000 });
    await page.click("#logHead");
    const first = await page.locator("#log .log-line").first().evaluate((l) => [l.querySelector(".t").textContent, l.querySelector(".m").textContent]);
    await page.click("#copyLog");
    const toast = await waitToast(page, /^Log copied \(\d+ lines\)$/);
    const copied = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
    assert.equal(toast, "Log copied (" + copied.length + " lines)");
    assert.equal(copied[0], first[0] + "  " + first[1]);
    for (const line of copied) assert.match(line, /^\d\d:\d\d:\d\d  \S/);
    if (started.status === 200) await apiCall(client.url, "POST", "/api/stop", { close_app: false });
    await page.context().close();
  });

  test("a paused service shows the unavailable view; it recovers when resumed", async () => {
    const page = await openPage(browser, client.url);
    await live(page);
    client.signal("SIGSTOP");
    try {
      await page.waitForSelector("#stale:not(.hidden)", { timeout: 20000 });
      assert.equal(await text(page, "#statusText"), "Local dashboard service unreachable — tunnel state unknown");
      assert.equal(await text(page, "#power"), "Check dashboard");
      assert.equal(await text(page, "#linkCount"), "live status unavailable");
      assert.equal(await text(page, "#mLatSub"), "tunnel state unknown");
      await screenshot(page, "unavailable");
      await page.click("#power");
      await waitToast(page, "Local dashboard service is unreachable. Tunnel state is unknown; retrying.", 10000);
    } finally {
      client.signal("SIGCONT");
    }
    await page.waitForSelector("#stale.hidden", { state: "attached", timeout: 20000 });
    assert.notEqual(await text(page, "#linkCount"), "live status unavailable");
    await page.context().close();
  });
});

test("after a restart with a new key the page reloads once and goes on", async () => {
  const home = makeHome();
  const port = somePort();
  let client = await startClient(home, port);
  const page = await openPage(browser, client.url);
  try {
    await live(page);
    const oldKey = await page.locator('meta[name="pkey"]').getAttribute("content");
    let loads = 0;
    page.on("load", () => loads++);
    await apiCall(client.url, "POST", "/api/quit");
    await client.exited;
    client = await startClient(home, port);
    await page.waitForFunction((k) => {
      const m = document.querySelector('meta[name="pkey"]');
      return m && m.content !== k && document.querySelector("#statusText").textContent === "Disconnected";
    }, oldKey, { timeout: 30000 });
    await sleep(2000);
    assert.equal(loads, 1, "exactly one reload");
  } finally {
    await page.context().close();
    await client.stop();
    home.remove();
  }
});

test("the key refused while the page itself is gone: offline, then Retry", async () => {
  const home = makeHome();
  const client = await startClient(home, somePort());
  const page = await openPage(browser, null);
  try {
    // The key is refused (another run's page) and the server then stops.
    await page.route("**/api/state", (route) => route.fulfill({ status: 401, contentType: "text/plain", body: "invalid session key" }));
    await page.route(client.url + "/", async (route) => {
      if (page.kvFirstLoadDone) return route.abort("connectionrefused");
      page.kvFirstLoadDone = true;
      return route.continue();
    });
    await page.goto(client.url);
    await page.waitForFunction(() => document.querySelector("#statusText").textContent === "KorVane Cloud is not responding", null, { timeout: 15000 });
    assert.equal(await text(page, "#power"), "Retry");
    await page.click("#power");
    await waitToast(page, "KorVane Cloud is not running. Start korvane first.");
    await screenshot(page, "offline");
  } finally {
    await page.context().close();
    await client.stop();
    home.remove();
  }
});

describe("link endpoints of the client", () => {
  let home, client;
  before(async () => {
    home = makeHome({ paths: [] });
    client = await startClient(home, somePort());
  });
  after(async () => { await client?.stop(); home?.remove(); });

  test("scan adapters, add, toggle and remove a link", async (t) => {
    for (const p of ["/api/adapters", "/api/paths/add", "/api/paths/toggle", "/api/paths/remove"]) {
      if (!(await hasEndpoint(client.url, p))) return t.skip(p + " is not in this build");
    }
    const page = await openPage(browser, client.url);
    await live(page);
    const adapters = (await apiCall(client.url, "GET", "/api/adapters")).json();
    await page.click("#scanBtn");
    if (!adapters.length) {
      await waitToast(page, "No adapters found");
      await page.context().close();
      return t.skip("this machine has no adapter to add");
    }
    await page.waitForSelector("#adaptersDlg:not(.hidden)", { timeout: 15000 });
    await page.locator("#adapterList input").evaluateAll((b) => b.forEach((x, i) => { x.checked = i === 0; }));
    await page.click("#addSelected");
    await waitToast(page, "1 link(s) added");
    await page.waitForSelector("#links .link");
    await page.locator("#links .switch").first().click();
    await waitToast(page, "Link disabled");
    await page.waitForFunction(() => document.querySelector("#links .badge").textContent === "DISABLED");
    await page.locator("#links .remove").first().click();
    await page.click("#confirmOk");
    await page.waitForSelector("#links .empty", { timeout: 10000 });
    await page.context().close();
  });

  test("app focus dialog and the link test", async (t) => {
    for (const p of ["/api/apps", "/api/app-rules", "/api/link-test"]) {
      if (!(await hasEndpoint(client.url, p))) return t.skip(p + " is not in this build");
    }
    const page = await openPage(browser, client.url);
    await live(page);
    await page.click("#appsBtn");
    await page.waitForSelector("#appsDlg:not(.hidden)", { timeout: 15000 });
    assert.equal(await page.isVisible("#appsWarn"), true, "no links yet");
    await page.click("#saveRules");
    await waitToast(page, /^\d+ app rule\(s\) saved$/);
    page.onDialog = (d) => d.accept("127.0.0.1:9");
    await page.click("#testBtn");
    await waitToast(page, /^(No usable adapter links found|TCP test \d+\/\d+ links reached 127\.0\.0\.1:9; see Activity log for per-link details\.)$/, 15000);
    await page.context().close();
  });
});

test("bond connection to a relay on loopback, ended by Disconnect & close", async (t) => {
  if (!inPrivateNetwork) return t.skip("bond mode changes routes: runs only inside the test's own network namespace (tests/web/run.sh as root)");
  const psk = "web test shared key";
  const relayPort = somePort();
  const relay = startRelay(relayPort, psk);
  const home = makeHome({ mode: "bond", port: relayPort, paths: [{ id: 1, name: "Loopback", kind: "lan", local_ip: "127.0.0.1", gateway: "", ifindex: 0, enabled: true, priority: 0 }] });
  const client = await startClient(home, somePort());
  const page = await openPage(browser, client.url);
  try {
    await live(page);
    await page.click("#power");
    await page.fill("#sServer", "127.0.0.1");
    await page.fill("#sPort", String(relayPort));
    await page.fill("#sPsk", psk);
    await page.click("#saveBtn");
    await waitToast(page, "Settings saved — connecting…", 30000);
    await page.waitForFunction(() => document.querySelector("#statusText").textContent === "Connected", null, { timeout: 30000 });
    assert.equal(await text(page, "#power"), "Disconnect & close");
    await page.waitForFunction(() => document.querySelector("#links .badge") && document.querySelector("#links .badge").textContent === "LIVE", null, { timeout: 20000 });
    await sleep(3000);  // a few samples for the chart and the sparkline
    await screenshot(page, "bond-connected");
    const stop = page.waitForRequest((r) => r.url().endsWith("/api/stop"));
    await page.click("#power");
    assert.deepEqual(JSON.parse((await stop).postData()), { close_app: true });
    await page.waitForSelector("text=Disconnected safely", { timeout: 60000 });
    const ended = await Promise.race([client.exited, sleep(20000).then(() => null)]);
    assert.ok(ended, "the client ends after the closing reply");
    assert.equal(ended.code, 0);
  } finally {
    await page.context().close();
    await client.stop();
    await relay.stop();
    home.remove();
  }
});
