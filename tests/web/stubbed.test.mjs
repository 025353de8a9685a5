// The page served by the real client, with its API answered by the test:
// states that an idle client on this machine cannot produce (connected, eight
// busy links, a full log, an update notice) and replies to the link and app
// endpoints, so that what the page shows and sends can be checked exactly.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { makeHome, startClient, somePort, launchBrowser, openPage, screenshot, waitToast, sleep } from "./harness.mjs";

let home, client, browser;

before(async () => {
  home = makeHome();
  client = await startClient(home, somePort());
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await client?.stop();
  home?.remove();
});

const iso = (d) => d.toISOString();

function link(i, over = {}) {
  return {
    id: i + 1, name: "Link " + (i + 1), kind: ["lan", "wifi", "usb", "bt"][i % 4], local_ip: "10.201." + (i + 1) + ".2",
    enabled: true, priority: i, state: "online", rtt: 20 + i, jitter: 1, loss: 0, up: 1.2e6, down: 8.4e6,
    bytes_up: 1234567, bytes_down: 98765432, spark: Array.from({ length: 40 }, (_, k) => (k * 37 + i * 11) % 100 * 1e5),
    ...over,
  };
}

function state(over = {}) {
  const cfgOver = over.config || {};
  delete over.config;
  const paths = over.paths || [link(0), link(1)];
  return {
    running: true, reconnecting: false, uptime: 3605.4, server: "relay.example", client_ip: "10.77.0.2",
    rate_up: 2.4e6, rate_down: 16.8e6, total_up: 2469134, total_down: 197530864, fec_recovered: 3, holes_skipped: 1,
    bond_safe: true, update_required: false, server_version: "", update_url: "", system_proxy: false,
    proxy_listen: "", tun_read: 100, tun_sent: 100, tun_dropped: 0, error: "", paths,
    chart_down: [0, 1e6, 5e6, 9e6, 16.8e6], chart_up: [0, 2e5, 1e6, 2e6, 2.4e6],
    logs: [{ at: iso(new Date()), message: "bond: connected", level: "info" }],
    config: {
      server: "relay.example", port: 47823, psk: "a long shared key", slot: 2, fec: "10:1", mtu: 1280, strategy: "auto",
      mode: "bond", proxy_direct: true, proxy_port: 0, proxy_listen: 7789, system_proxy: true, bond_fallback_proxy: true,
      auto_connect: false, auto_stop: true, paths: paths.map((p) => ({ id: p.id, name: p.name, kind: p.kind, local_ip: p.local_ip, enabled: p.enabled })),
      ...cfgOver,
    },
    mode: "bond", mode_notice: "",
    proxy_running: false, proxy_links: 0, proxy_active: 0, proxy_total: 0, proxy_failed: 0, proxy_up: 0, proxy_down: 0, proxy_last_error: "",
    ...over,
  };
}

// Answers every API request: `handlers` maps a path to a function of the
// parsed body returning {status, body} (or a plain object for 200 JSON);
// /api/state follows `page.kvState` (a function may throw to fail the poll).
async function stubApi(page, handlers = {}) {
  page.requestsSeen = [];
  await page.route("**/api/**", async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname;
    let body;
    try { body = req.postData() ? JSON.parse(req.postData()) : undefined; } catch { body = req.postData(); }
    page.requestsSeen.push({ path: p, method: req.method(), body, key: req.headers()["x-korvane-key"] });
    if (p === "/api/state") {
      if (page.kvStateFails) return route.abort("connectionrefused");
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(page.kvState()) });
    }
    const h = handlers[p];
    if (!h) return route.fulfill({ status: 404, contentType: "text/plain", body: "404 page not found\n" });
    const r = await h(body);
    if (r && r.status) {
      return route.fulfill({ status: r.status, contentType: r.status === 200 ? "application/json" : "text/plain",
        body: typeof r.body === "string" ? r.body : JSON.stringify(r.body) });
    }
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(r) });
  });
}

async function stubbedPage(initial, handlers, options) {
  const page = await openPage(browser, null, options);
  page.kvState = () => initial;
  await stubApi(page, handlers);
  await page.goto(client.url);
  await page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Connecting…");
  return page;
}
const text = (page, sel) => page.locator(sel).first().textContent();
const sent = (page, p) => page.requestsSeen.filter((r) => r.path === p);

test("connected bond: figures, formats, chart and session as the state says", async () => {
  const s = state({ paths: [link(0, { loss: 1.5, rtt: 23.4 }), link(1, { enabled: false, state: "offline", rtt: 0 }), link(2, { state: "dead", name: "" })] });
  s.config.app_rules = [{ match: "game.bin", path_id: 3 }];
  const page = await stubbedPage(s);
  assert.equal(await text(page, "#statusText"), "Connected");
  assert.equal(await text(page, "#power"), "Disconnect & close");
  assert.match(await page.locator("#power").getAttribute("class"), /danger/);
  assert.equal(await text(page, "#serverChip"), "relay.example:47823");
  assert.equal(await text(page, "#tunnelChip"), "10.77.0.2");
  assert.equal(await text(page, "#mDown"), "16.8");
  assert.equal(await text(page, "#mUp"), "2.40");
  assert.equal(await text(page, "#mSum"), "19.2");
  assert.equal(await text(page, "#mDownSub"), "188.4 MB total");
  assert.equal(await text(page, "#mUpSub"), "2.35 MB total");
  assert.equal(await text(page, "#mSumSub"), "FEC repaired 3 · holes 1");
  assert.equal(await text(page, "#mLat"), "23");  // links with an RTT: 23.4 and 22 (the disabled one has none)
  assert.equal(await text(page, "#mLatSub"), "average of 2 live links");
  assert.equal(await text(page, "#linkCount"), "2 of 3 links enabled");
  const rows = page.locator("#links .link");
  assert.equal(await rows.count(), 3);
  assert.match(await rows.nth(0).textContent(), /Link 1.*LIVE.*PRIMARY.*RTT23 ms.*Loss1\.50%.*Down8\.40 Mbps.*Up1\.20 Mbps.*Data94\.2 MB \/ 1\.18 MB/);
  assert.match(await rows.nth(1).textContent(), /DISABLED.*RTT—/);
  assert.match(await rows.nth(2).textContent(), /^Link 3usbDOWNapp focus/);
  assert.match(await rows.nth(0).getAttribute("class"), /live/);
  assert.match(await rows.nth(1).getAttribute("class"), /dim/);
  assert.equal(await page.locator("#links .link .spark polyline").count(), 3);
  assert.equal(await text(page, "#uptimeHead"), "up 1h 0m 5s");
  const session = await text(page, "#session");
  assert.match(session, /ModeBond \(TUN\)Uptime1h 0m 5sServerrelay\.example:47823Tunnel IP10\.77\.0\.2FEC10:1MTU1280Schedulerauto/);
  // The chart was drawn: some pixels of the canvas are not transparent.
  const painted = await page.evaluate(() => {
    const c = document.querySelector("#chart");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });
  assert.ok(painted > 1000, "chart drawn (" + painted + " pixels)");
  await screenshot(page, "connected-bond");
  await page.context().close();
});

test("Disconnect & close in bond mode sends close_app true and shows the closing screen", async () => {
  const page = await stubbedPage(state(), { "/api/stop": () => ({ stopped: true, closing: true }) });
  await page.click("#power");
  await page.waitForFunction(() => document.querySelector("h1") && document.querySelector("h1").textContent === "Disconnected safely");
  assert.deepEqual(sent(page, "/api/stop")[0].body, { close_app: true });
  assert.equal(await page.locator("body").innerText(), "Disconnected safely\n\nKorVane Cloud cleaned up its session and is closing. You may close this tab.");
  await screenshot(page, "closing-screen");
  const polls = sent(page, "/api/state").length;
  await sleep(2000);
  assert.equal(sent(page, "/api/state").length, polls, "the closing screen does not poll");
  await page.context().close();
});

test("proxy disconnect keeps the desktop client running; a bond fallback closes it", async () => {
  const cases = [
    { name: "proxy shown and configured", over: { mode: "proxy", config: { mode: "proxy" } }, closeApp: false },
    { name: "bond configured, proxy as fallback", over: { mode: "proxy", mode_notice: "bond unavailable", config: { mode: "bond" } }, closeApp: true },
  ];
  for (const c of cases) {
    const page = await stubbedPage(state(structuredClone(c.over)), { "/api/stop": (b) => ({ stopped: true, closing: b.close_app }) });
    assert.equal(await text(page, "#power"), "Disconnect", c.name);
    assert.equal(await text(page, "#statusText"), c.over.mode_notice ? "Proxy running (bond fallback)" : "Proxy running", c.name);
    await page.click("#power");
    if (c.closeApp) {
      await page.waitForSelector("text=Disconnected safely");
    } else {
      await waitToast(page, "Disconnected. KorVane Cloud is still running.");
    }
    assert.deepEqual(sent(page, "/api/stop")[0].body, { close_app: c.closeApp }, c.name);
    await page.context().close();
  }
});

test("one failed poll changes nothing, the second shows the unavailable view, a success restores it", async () => {
  const page = await stubbedPage(state());
  const before = await page.locator(".content").innerText();
  page.kvStateFails = true;
  const n = sent(page, "/api/state").length;
  while (sent(page, "/api/state").length < n + 1) await sleep(50);
  await sleep(300);
  assert.equal(await page.locator(".content").innerText(), before, "one failure shows nothing");
  await page.waitForSelector("#stale:not(.hidden)", { timeout: 10000 });
  assert.equal(await text(page, "#statusText"), "Local dashboard service unreachable — tunnel state unknown");
  assert.equal(await text(page, "#power"), "Check dashboard");
  assert.match(await text(page, "#staleText"), /^Live dashboard data is unavailable\. .* Last successful API state: \d\d:\d\d:\d\d\. The activity log below is only the last log received\.$/);
  assert.equal(await text(page, "#mDown"), "—");
  assert.equal(await text(page, "#mDownSub"), "no live data");
  assert.equal(await text(page, "#mLatSub"), "tunnel state unknown");
  assert.equal(await text(page, "#links"), "No current link data. Check the local dashboard service.");
  assert.equal(await text(page, "#session"), "No current session data");
  assert.equal(await text(page, "#logTitle"), "Activity log — last received");
  page.kvStateFails = false;
  await page.waitForSelector("#stale.hidden", { state: "attached", timeout: 10000 });
  assert.equal(await text(page, "#statusText"), "Connected");
  assert.equal(await text(page, "#mDown"), "16.8");
  await page.context().close();
});

test("text from the API is shown as text, never run as markup", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  const s = state({
    paths: [link(0, { name: evil, local_ip: "<b>ip</b>" })],
    error: "<script>alert(3)</script>",
    logs: [{ at: iso(new Date()), message: "<img src=y onerror=alert(2)>", level: "error" }],
    update_required: true, server_version: "<i>9</i>", update_url: "",
  });
  s.config.server = "<svg onload=alert(4)>";
  const page = await stubbedPage(s, {
    "/api/adapters": () => [{ name: evil, desc: "d", ip: "10.0.0.5", gw: "", speed: "1 Gbps", ifindex: 3, kind: "lan", label: "<u>LAN</u>" }],
    "/api/apps": () => ({ apps: [{ pid: 5, name: evil, path: "/usr/bin/<b>x</b>" }], rules: [], paths: [{ id: 1, name: evil, enabled: true }] }),
  });
  assert.equal(await text(page, "#links .link-name"), evil);
  assert.equal(await text(page, "#links .link-ip"), "<b>ip</b>");
  assert.equal(await text(page, "#serverChip"), "<svg onload=alert(4)>:47823");
  assert.match(await text(page, "#session"), /Error<script>alert\(3\)<\/script>/);
  assert.equal(await text(page, "#log .m"), "<img src=y onerror=alert(2)>");
  assert.equal(await text(page, "#updateText"), "This client is no longer accepted. Server requires <i>9</i>.");
  assert.equal(await text(page, "#updateBtn"), "Ask the server operator");
  await page.click("#scanBtn");
  await page.waitForSelector("#adaptersDlg:not(.hidden)");
  assert.equal(await text(page, "#adapterList b"), evil);
  assert.equal(await text(page, "#adapterList .pd"), "<u>LAN</u> · 10.0.0.5 · 1 Gbps");
  await page.click("#adaptersDlg [data-close]");
  await page.click("#appsBtn");
  await page.waitForSelector("#appsDlg:not(.hidden)");
  assert.equal(await text(page, "#appList b"), evil);
  assert.equal(await page.locator("img:not([src='/icon.svg']), svg[onload], script:not([src])").count(), 1, "only the page's own script");
  await sleep(300);
  assert.deepEqual(page.dialogsSeen, []);
  await page.context().close();
});

test("eight busy links and a full log: one poll's render time", async () => {
  // A full activity log (300 entries) that grows by three entries a poll, as
  // the client's does, while every link's figures change.
  let seq = 0;
  const entry = () => {
    seq++;
    return { at: iso(new Date(Date.now() - 600000 + seq * 1000)), message: "path " + (seq % 8 + 1) + ": rtt sample " + seq + " ms, loss 0.00%, queue " + (seq * 7 % 50), level: seq % 17 ? "info" : "warn" };
  };
  let logs = Array.from({ length: 300 }, entry);
  let tick = 0;
  const make = () => {
    tick++;
    logs = logs.concat([entry(), entry(), entry()]).slice(-300);
    return state({ paths: Array.from({ length: 8 }, (_, i) => link(i, { rtt: 10 + i + tick % 3, down: (i + tick % 7) * 1e6, spark: Array.from({ length: 40 }, (_, k) => ((k + tick + i) % 9) * 1e6) })), logs,
      chart_down: Array.from({ length: 90 }, (_, i) => (i * 13 + tick) % 40 * 1e6), chart_up: Array.from({ length: 90 }, (_, i) => (i * 7 + tick) % 20 * 1e6) });
  };
  const page = await stubbedPage(make());
  page.kvState = make;
  await page.click("#logHead");
  await page.waitForFunction(() => performance.getEntriesByName("kv-render", "measure").length >= 12, null, { timeout: 30000 });
  // The first render builds the page; the ones after it are the steady state.
  const times = (await page.evaluate(() => performance.getEntriesByName("kv-render", "measure").map((m) => m.duration))).slice(1);
  assert.equal(await page.locator("#links .link").count(), 8);
  assert.equal(await page.locator("#log .log-line").count(), 120);
  const shown = await page.locator("#log .log-line .m").allTextContents();
  assert.ok(shown.every((m, i) => i === 0 || Number(m.split(" ")[4]) === Number(shown[i - 1].split(" ")[4]) + 1), "appended in order, none lost");
  const script = (await page.evaluate(() => performance.getEntriesByName("kv-render-script", "measure").map((m) => m.duration))).slice(1);
  const summary = (xs) => {
    const sorted = [...xs].sort((a, b) => a - b);
    return "median " + sorted[Math.floor(sorted.length / 2)].toFixed(2) + " ms, max " + sorted[sorted.length - 1].toFixed(2) + " ms";
  };
  console.log("render of one poll (8 links, 300 log entries) over " + times.length + " polls: with style and layout " +
    summary(times) + "; script alone " + summary(script) + " (frame budget 16 ms)");
  await screenshot(page, "eight-links-full-log");
  await page.setViewportSize({ width: 1000, height: 800 });
  await sleep(300);
  await screenshot(page, "narrow-window");
  await page.context().close();
});

test("log: follows new lines only at the bottom, copies every line, and the empty log", async () => {
  const logs = Array.from({ length: 60 }, (_, i) => ({ at: "2026-12-16T08:05:0" + (i % 10) + ".123456789+00:00", message: "line " + i, level: "info" }));
  const page = await stubbedPage(state({ logs }), {}, { permissions: ["clipboard-read", "clipboard-write"] });
  assert.equal(await page.locator("#log").isVisible(), false, "collapsed by default");
  await page.focus("#logHead");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#log").isVisible(), true);
  await page.click("#copyLog");
  await waitToast(page, "Log copied (60 lines)");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const lines = copied.split("\n");
  assert.equal(lines.length, 60);
  assert.match(lines[0], /^\d\d:\d\d:00  line 0$/);
  // Scrolled up, new lines do not move the view; at the bottom they do.
  await page.evaluate(() => { document.querySelector("#log").scrollTop = 0; });
  page.kvState = () => state({ logs: logs.concat([{ at: iso(new Date()), message: "newer", level: "info" }]) });
  await page.waitForFunction(() => document.querySelector("#log").textContent.includes("newer"));
  assert.equal(await page.evaluate(() => document.querySelector("#log").scrollTop), 0);
  await page.evaluate(() => { const l = document.querySelector("#log"); l.scrollTop = l.scrollHeight; });
  page.kvState = () => state({ logs: logs.concat([{ at: iso(new Date()), message: "newest", level: "info" }]) });
  await page.waitForFunction(() => document.querySelector("#log").textContent.includes("newest"));
  assert.ok(await page.evaluate(() => { const l = document.querySelector("#log"); return l.scrollHeight - l.scrollTop - l.clientHeight <= 24; }));
  page.kvState = () => state({ logs: [] });
  await page.waitForFunction(() => document.querySelectorAll("#log .log-line").length === 0);
  await page.click("#copyLog");
  await waitToast(page, "The log is empty");
  await page.context().close();
});

test("adapters: the first two are ticked, links are added one after another, the first failure stops", async () => {
  const adapters = [
    { name: "eth0", desc: "Ethernet", ip: "10.0.0.2", gw: "10.0.0.1", speed: "1000 Mbps", ifindex: 2, kind: "lan", label: "LAN" },
    { name: "wlan0", desc: "Wi-Fi", ip: "10.0.1.2", gw: "10.0.1.1", speed: "", ifindex: 3, kind: "wifi", label: "Wi-Fi" },
    { name: "", desc: "", ip: "10.0.2.2", gw: "", ifindex: 0, kind: "", label: "" },
  ];
  let inFlight = 0, overlapped = false, fails = false;
  const page = await stubbedPage(state({ running: false, paths: [] }), {
    "/api/adapters": () => ({ adapters }),
    "/api/paths/add": async (b) => {
      inFlight++;
      if (inFlight > 1) overlapped = true;
      await sleep(50);
      inFlight--;
      if (fails && b.local_ip === "10.0.1.2") return { status: 400, body: "this adapter is already in use" };
      return [];
    },
  });
  assert.match(await text(page, "#links"), /^No adapters yet\. Press Scan adapters to add your internet links/);
  assert.equal(await text(page, "#linkCount"), "0 of 0 active");
  await page.click("#scanBtn");
  await page.waitForSelector("#adaptersDlg:not(.hidden)");
  const boxes = page.locator("#adapterList input");
  assert.deepEqual(await boxes.evaluateAll((b) => b.map((x) => x.checked)), [true, true, false]);
  assert.equal(await text(page, "#adapterList .pick:nth-child(3)"), "AdapterAdapter · 10.0.2.2");
  await boxes.nth(2).check();
  await page.click("#addSelected");
  await waitToast(page, "3 link(s) added");
  assert.deepEqual(sent(page, "/api/paths/add").map((r) => r.body), [
    { name: "eth0", local_ip: "10.0.0.2", kind: "lan", gateway: "10.0.0.1", ifindex: 2 },
    { name: "wlan0", local_ip: "10.0.1.2", kind: "wifi", gateway: "10.0.1.1", ifindex: 3 },
    { name: "Link", local_ip: "10.0.2.2", kind: "lan", gateway: "", ifindex: 0 },
  ]);
  assert.equal(overlapped, false, "strictly one after another");
  assert.equal(await page.locator("#adaptersDlg").isHidden(), true);

  fails = true;
  page.requestsSeen.length = 0;
  await page.click("#scanBtn");
  await boxes.nth(2).check();
  await page.click("#addSelected");
  await waitToast(page, "this adapter is already in use");
  assert.equal(sent(page, "/api/paths/add").length, 2, "the chain stops at the first failure");
  assert.equal(await page.locator("#adaptersDlg").isVisible(), true);
  await boxes.evaluateAll((b) => b.forEach((x) => { x.checked = false; }));
  await page.click("#addSelected");
  await waitToast(page, "Select at least one adapter");
  await page.context().close();
});

test("link switch and remove send what the configuration implies", async () => {
  const s = state({ running: false, paths: [link(0, { state: "ready" }), link(1, { enabled: false, state: "idle" })] });
  const page = await stubbedPage(s, { "/api/paths/toggle": () => [], "/api/paths/remove": () => [] });
  await page.locator("#links .switch").nth(1).click();
  await waitToast(page, "Link enabled");
  await page.locator("#links .switch").nth(0).click();
  await waitToast(page, "Link disabled");
  assert.deepEqual(sent(page, "/api/paths/toggle").map((r) => r.body), [{ id: 2, enabled: true }, { id: 1, enabled: false }]);
  await page.locator("#links .remove").nth(1).click();
  assert.equal(await text(page, "#confirmTitle"), "Remove this link?");
  assert.equal(await text(page, "#confirmText"), "Apps pinned to this link will go back to Auto.");
  assert.equal(await text(page, "#confirmOk"), "Remove");
  await page.click("#confirmDlg [data-close]");
  assert.equal(sent(page, "/api/paths/remove").length, 0, "cancel sends nothing");
  await page.locator("#links .remove").nth(1).click();
  await page.click("#confirmOk");
  await page.waitForFunction(() => true);
  while (sent(page, "/api/paths/remove").length === 0) await sleep(20);
  assert.deepEqual(sent(page, "/api/paths/remove")[0].body, { id: 2 });
  assert.equal(await page.locator("#confirmDlg").isHidden(), true);
  await page.context().close();
});

test("app focus: choices follow the rules, saving keeps rules of programs not running", async () => {
  const page = await stubbedPage(state({ running: false }), {
    "/api/apps": () => ({
      apps: [{ pid: 10, name: "browser", path: "/usr/bin/browser" }, { pid: 11, name: "game.bin", path: "/opt/game/game.bin" }, { pid: 12, name: "Editor", path: "/usr/bin/Editor" }],
      rules: [{ match: "game.bin", path_id: 2 }, { match: "backup", path_id: 1 }, { match: "editor", path_id: -1 }],
      paths: [{ id: 1, name: "Link 1", enabled: true }, { id: 2, name: "Link 2", enabled: true }],
    }),
    "/api/app-rules": (b) => ({ saved: b.rules.length }),
  });
  await page.click("#appsBtn");
  await page.waitForSelector("#appsDlg:not(.hidden)");
  const selects = page.locator("#appList select");
  assert.deepEqual(await selects.evaluateAll((s) => s.map((x) => x.value)), ["0", "2", "-1"]);
  assert.deepEqual(await selects.nth(0).locator("option").allTextContents(), ["Auto (scheduler)", "All links (aggregate)", "Link 1", "Link 2"]);
  assert.equal(await page.locator("#appsWarn").isHidden(), true);
  await selects.nth(0).selectOption("1");
  await selects.nth(1).selectOption("0");
  await page.click("#saveRules");
  await waitToast(page, "3 app rule(s) saved");
  assert.deepEqual(sent(page, "/api/app-rules")[0].body, { rules: [
    { match: "browser", path_id: 1 }, { match: "Editor", path_id: -1 }, { match: "backup", path_id: 1 },
  ] });
  await page.context().close();
});

test("link test: the prompt, the summary toast and the empty result", async () => {
  let results = [{ link: "Link 1", local_ip: "10.0.0.2", ok: true, latency_ms: 12.5 }, { link: "Link 2", local_ip: "10.0.1.2", ok: false, error: "timeout" }];
  const page = await stubbedPage(state(), { "/api/link-test": (b) => ({ target: "example.net:443", protocol: "TCP", results, asked: b }) });
  let prompt = "";
  page.onDialog = (d) => { prompt = d.message() + "|" + d.defaultValue(); d.accept("example.net"); };
  await page.click("#testBtn");
  await waitToast(page, "TCP test 1/2 links reached example.net:443; see Activity log for per-link details.");
  assert.match(prompt, /^Enter a website URL or host\/IP \(optionally with :port\)\. .*UDP game protocol\.\|https:\/\//);
  assert.deepEqual(sent(page, "/api/link-test")[0].body, { target: "example.net" });
  results = [];
  await page.click("#testBtn");
  await waitToast(page, "No usable adapter links found");
  page.onDialog = (d) => d.dismiss();
  await page.click("#testBtn");
  await sleep(300);
  assert.equal(sent(page, "/api/link-test").length, 2, "a cancelled prompt sends nothing");
  assert.equal(await page.locator("#testBtn").isEnabled(), true);
  await page.context().close();
});

test("update banner, traffic hint and the reconnecting state", async () => {
  const page = await stubbedPage(state({ update_required: true, server_version: "3.3.0", update_url: "https://example.net/update", tun_read: 50, tun_sent: 0 }),
    { "/api/open-update": () => ({ opened: "https://example.net/update" }) });
  assert.equal(await text(page, "#updateText"), "This client is no longer accepted. Server requires 3.3.0.");
  await page.click("#updateBtn");
  await waitToast(page, "Update page opened: https://example.net/update");
  assert.equal(await text(page, "#hint"), "Packets are not leaving the PC (50 read, 0 sent). Open Settings and set MTU to 1200, then reconnect.");
  page.kvState = () => state({ tun_read: 100, tun_sent: 40, tun_dropped: 60 });
  await page.waitForFunction(() => document.querySelector("#hint").textContent.startsWith("Many packets"));
  assert.equal(await text(page, "#hint"), "Many packets are being dropped (60 of 100). Set MTU to 1200 in Settings if apps cannot reach the internet.");
  page.kvState = () => state({ running: false, reconnecting: true });
  await page.waitForFunction(() => document.querySelector("#statusText").textContent === "Restoring routes — reconnecting…");
  assert.equal(await text(page, "#power"), "Cancel reconnect");
  assert.equal(await page.locator("#hint").isHidden(), true);
  await page.context().close();
});
