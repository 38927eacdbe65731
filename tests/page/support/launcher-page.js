// Opens the launcher page in Debian's headless Chromium with a fake `window.launcher` bridge and a
// paused clock. The bridge records every call; the test answers calls and sends events, and moves
// time on with tick().
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const chromiumPath = '/usr/bin/chromium';
export const SPLASH_HOLD_MS = 2600;
export const SPLASH_REMOVAL_MS = 900;
const screenshotFolder = 'test-results/page';

// Saves a picture of the page for a person to look at; running animations are stopped first.
export function screenshot(page, name) {
  mkdirSync(screenshotFolder, { recursive: true });
  return page.screenshot({ path: `${screenshotFolder}/${name}.png`, animations: 'disabled' });
}

export async function launchBrowser() {
  if (!existsSync(chromiumPath)) {
    throw new Error(`${chromiumPath} is missing: the page tests need Debian's chromium (scripts/install-deps.sh installs it)`);
  }
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Runs in the page before its own script. `answers` maps a call name to an automatic outcome,
// { value } or { error }; calls without one wait for answer(). Media calls and CSP violations are
// recorded as well.
function installFakeBridge({ answers, withBridge, realBridge }) {
  const state = { calls: [], pending: [], listeners: {}, media: [], violations: [] };
  window.__fake = state;
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  for (const method of ['play', 'pause', 'load']) {
    const original = HTMLMediaElement.prototype[method];
    HTMLMediaElement.prototype[method] = function (...args) {
      state.media.push(method);
      return original.apply(this, args);
    };
  }
  const settle = (outcome) => ('error' in outcome ? Promise.reject(outcome.error) : Promise.resolve(outcome.value));
  const call = (name, args) => {
    state.calls.push(args === undefined ? { name } : { name, args: JSON.parse(JSON.stringify(args)) });
    if (answers[name]) return settle(answers[name]);
    return new Promise((resolve, reject) => state.pending.push({ name, resolve, reject }));
  };
  state.answer = (name, outcome) => {
    const i = state.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name} call`);
    const [p] = state.pending.splice(i, 1);
    if ('error' in outcome) p.reject(outcome.error); else p.resolve(outcome.value);
  };
  state.emit = (event, payload) => (state.listeners[event] || []).forEach((handler) => handler(payload));
  if (realBridge) {
    // The launcher's own bridge script runs in the page; this stands in for its native side,
    // answering each posted call through the same records.
    const deliver = (message) => document.dispatchEvent(new CustomEvent('slv-bridge-in', { detail: JSON.stringify(message) }));
    document.addEventListener('slv-bridge-out', (event) => {
      const message = JSON.parse(event.detail);
      if (message.kind !== 'invoke') return;
      call(message.name, message.args).then(
        (value) => deliver({ kind: 'reply', id: message.id, ok: true, value }),
        (error) => deliver({ kind: 'reply', id: message.id, ok: false, error }));
    });
    state.emit = (event, payload) => deliver({ kind: 'event', event, payload });
    return;
  }
  if (!withBridge) return;
  window.launcher = {
    invoke: (name, args) => call(name, args),
    listen: (event, handler) => {
      state.calls.push({ name: 'listen', args: event });
      (state.listeners[event] ||= []).push(handler);
    },
    open_link: (url) => call('open_link', url),
    minimize_window: () => call('minimize_window'),
    close_window: () => call('close_window'),
  };
}

// The page half of the launcher's bridge, as the window injects it.
function bridgePageScript() {
  const header = readFileSync(new URL('../../../src/shell/bridge_script.h', import.meta.url), 'utf8');
  const found = header.match(/bridge_page_script = R"JS\(([\s\S]*?)\)JS"/);
  if (!found) throw new Error('the bridge page script was not found in bridge_script.h');
  return found[1];
}

const defaultAnswers = { get_saved_ucp: { value: null } };

// Opens a page. Options: viewport, reducedMotion, answers (added to the defaults; null leaves a
// call pending), withBridge, realBridge (the launcher's own bridge script, answered from the same
// records), finishSplash (tick past the splash so the page is usable).
export async function openLauncher(browser, server, options = {}) {
  const {
    viewport = { width: 1920, height: 1080 }, reducedMotion = 'no-preference', answers = {},
    withBridge = true, finishSplash = true, realBridge = false,
  } = options;
  const context = await browser.newContext({ viewport, reducedMotion });
  const page = await context.newPage();
  const problems = [];
  const consoleErrors = [];
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
  const start = new Date('2026-03-01T12:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.addInitScript(installFakeBridge, { answers: { ...defaultAnswers, ...answers }, withBridge, realBridge });
  if (realBridge) await page.addInitScript({ content: bridgePageScript() });
  await page.goto(server.url, { waitUntil: 'load' });

  const launcher = {
    page, context, problems, consoleErrors,
    tick: (ms) => page.clock.runFor(ms),
    // Animation frames come from the paused clock too; one frame applies pending DOM updates.
    frame: () => page.clock.runFor(17),
    calls: () => page.evaluate(() => window.__fake.calls),
    callNames: async () => (await launcher.calls()).map((c) => c.name),
    pending: () => page.evaluate(() => window.__fake.pending.map((p) => p.name)),
    answer: (name, outcome) => page.evaluate(([n, o]) => window.__fake.answer(n, o), [name, outcome]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
    media: () => page.evaluate(() => window.__fake.media),
    violations: () => page.evaluate(() => window.__fake.violations),
    text: (selector) => page.locator(selector).textContent(),
    status: () => page.locator('#status-line').textContent(),
    playLabel: () => page.locator('#play-button').textContent(),
    playDisabled: () => page.locator('#play-button').isDisabled(),
    progressWidth: () => page.evaluate(() => document.getElementById('progress-fill').style.width),
    toastMessages: () => page.locator('.toast .toast-message').allTextContents(),
    close: () => context.close(),
  };
  if (finishSplash) await launcher.tick(SPLASH_HOLD_MS + SPLASH_REMOVAL_MS);
  return launcher;
}
