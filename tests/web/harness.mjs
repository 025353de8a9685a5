// Shared pieces of the page tests: the real client in a temporary home, the
// relay, headless Chromium, and small helpers around them.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
export const buildDir = process.env.KORVANE_BUILD_DIR || path.join(root, "build/release");
export const clientBin = path.join(buildDir, "src/korvane");
export const relayBin = path.join(buildDir, "src/korvane-relay");
export const artifacts = process.env.KORVANE_WEB_ARTIFACTS || path.join(buildDir, "web-artifacts");
// Bond mode changes routes: only inside a network namespace of the test's own.
export const inPrivateNetwork = process.env.KORVANE_WEB_NETNS === "1";

mkdirSync(artifacts, { recursive: true });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function somePort() {
  return 20000 + Math.floor(Math.random() * 20000);
}

// A temporary home with the client's folders; `config` is written as
// config.json before the client starts.
export function makeHome(config) {
  const home = mkdtempSync(path.join(tmpdir(), "korvane-web-"));
  for (const d of ["config/KorVane", "data", "run"]) mkdirSync(path.join(home, d), { recursive: true });
  if (config) writeFileSync(path.join(home, "config/KorVane/config.json"), JSON.stringify(config, null, 2));
  return {
    dir: home,
    log: () => readFileSync(path.join(home, "config/KorVane/korvane.log"), "utf8"),
    remove: () => rmSync(home, { recursive: true, force: true }),
  };
}

// The real client, without a window, serving its dashboard from `port`.
export async function startClient(home, port, extraArgs = []) {
  const args = ["-no-browser", "-no-elevate", "-ui-port", String(port), ...extraArgs];
  const child = spawn(clientBin, args, {
    env: {
      HOME: home.dir,
      XDG_CONFIG_HOME: path.join(home.dir, "config"),
      XDG_DATA_HOME: path.join(home.dir, "data"),
      XDG_RUNTIME_DIR: path.join(home.dir, "run"),
      PATH: "/usr/sbin:/usr/bin:/sbin:/bin",
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("client did not start: " + stderr)), 20000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/dashboard: (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on("exit", () => { clearTimeout(timer); reject(new Error("client ended at start: " + stderr)); });
  });
  return {
    url,
    pid: child.pid,
    exited,
    signal: (sig) => child.kill(sig),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGCONT");
      child.kill("SIGTERM");
      const done = await Promise.race([exited, sleep(10000).then(() => null)]);
      if (!done) { child.kill("SIGKILL"); await exited; }
    },
  };
}

// Calls the API as the page does, with the key from the page itself.
export async function apiCall(base, method, p, body) {
  const page = await (await fetch(base + "/", { cache: "no-store" })).text();
  const key = (page.match(/<meta name="pkey" content="([A-Za-z0-9]{32})">/) || [])[1];
  const init = { method, headers: { "X-Korvane-Key": key } };
  if (body !== undefined) { init.headers["Content-Type"] = "application/json"; init.body = JSON.stringify(body); }
  const r = await fetch(base + p, init);
  const text = await r.text();
  return { status: r.status, text, json: () => JSON.parse(text) };
}

// Whether this build serves `p` (an unknown path answers 404 with a key).
export async function hasEndpoint(base, p) {
  const r = await apiCall(base, "GET", p);
  return r.status !== 404;
}

export function startRelay(port, psk) {
  const child = spawn(relayBin, ["-listen", "127.0.0.1", "-port", String(port)], {
    env: { KORVANE_RELAY_PSK: psk, PATH: "/usr/sbin:/usr/bin:/sbin:/bin" },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    async stop() {
      if (child.exitCode !== null) return;
      child.kill("SIGTERM");
      await Promise.race([exited, sleep(5000)]);
      if (child.exitCode === null) child.kill("SIGKILL");
    },
  };
}

export async function launchBrowser() {
  const executablePath = process.env.CHROMIUM || "/usr/bin/chromium";
  if (!existsSync(executablePath)) throw new Error("Chromium not found at " + executablePath);
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// A page in a fresh context of the size of the app window. Every dialog the
// page raises is recorded (an executed injection would raise one).
export async function openPage(browser, url, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1300, height: 900 }, ...options });
  const page = await context.newPage();
  page.dialogsSeen = [];
  page.on("dialog", (d) => {
    page.dialogsSeen.push(d.type() + ": " + d.message());
    if (page.onDialog) page.onDialog(d);
    else d.dismiss().catch(() => {});
  });
  if (url) await page.goto(url);
  return page;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(artifacts, name + ".png") });
}

// The text of the toast once it shows `expected` (a string or RegExp).
export async function waitToast(page, expected, timeout = 10000) {
  const toast = page.locator("#toast.show");
  await toast.waitFor({ timeout });
  if (expected instanceof RegExp) {
    await page.waitForFunction((src) => new RegExp(src).test(document.querySelector("#toast").textContent), expected.source, { timeout });
  } else {
    await page.waitForFunction((t) => document.querySelector("#toast").textContent === t, expected, { timeout });
  }
  return page.locator("#toast").textContent();
}
