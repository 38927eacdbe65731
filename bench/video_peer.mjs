// The launcher page with the stack's promotional video playing, in Debian's headless Chromium
// drawing in software: the peer figure that the idle benchmark prints beside the launcher's own.
// Serves the page with the launcher's page settings (the stack's media, fonts and pictures),
// answers its bridge calls as the launcher would at rest, waits until the page has calmed down,
// and prints the CPU time of every Chromium process over the span as percent of one core, and
// the video frames Chromium showed per second.
//
//   node bench/video_peer.mjs --settings deploy/devstack.json [--seconds N] [--settle N]
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { buildPage } from '../tests/page/support/page-server.js';
import { chromiumPath } from '../tests/page/support/launcher-page.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const options = { settings: join(root, 'deploy', 'devstack.json'), seconds: 30, settle: 28 };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options) || process.argv[i + 1] === undefined) {
    console.error(`video_peer: unknown option '${process.argv[i]}'`);
    process.exit(2);
  }
  options[name] = name === 'settings' ? process.argv[i + 1] : Number(process.argv[i + 1]);
}
if (!existsSync(chromiumPath)) {
  console.error(`video_peer: ${chromiumPath} is missing (scripts/install-deps.sh installs it)`);
  process.exit(1);
}

const html = buildPage(JSON.parse(readFileSync(options.settings, 'utf8')).page);
const types = { '.png': 'image/png', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/' || path === '/index.html') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    return res.end(html);
  }
  const file = join(root, 'ui', normalize(path));
  if (path.startsWith('/assets/') && file.startsWith(join(root, 'ui', 'assets')) && existsSync(file)) {
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' });
    return res.end(readFileSync(file));
  }
  res.writeHead(404);
  res.end();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

// Answers the page's calls as the launcher does at rest: no saved name, a player count.
function bridgeAtRest() {
  window.launcher = {
    invoke: (name) => Promise.resolve(name === 'get_samp_server_population' ? { players: 12, maxPlayers: 100 } : null),
    listen: () => {},
    open_link: () => Promise.resolve(),
    minimize_window: () => Promise.resolve(),
    close_window: () => Promise.resolve(),
  };
  // Frames of the video that reached the screen.
  window.__videoFrames = 0;
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('promo-video');
    const count = () => { window.__videoFrames += 1; video.requestVideoFrameCallback(count); };
    if (video && video.requestVideoFrameCallback) video.requestVideoFrameCallback(count);
  });
}

// The stack's certificate is its own; the page trusts it as the launcher does for these hosts.
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--ignore-certificate-errors', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

const ticksPerSecond = 100;
function cpuTicks(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}
// Every process below this one: the browser and all of its helpers.
function descendants() {
  const parentOf = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = readFileSync(`/proc/${entry}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
      parentOf.set(Number(entry), Number(fields[1]));
    } catch { /* gone meanwhile */ }
  }
  const found = [];
  for (const pid of parentOf.keys()) {
    for (let p = parentOf.get(pid); p > 1; p = parentOf.get(p) ?? 0) {
      if (p === process.pid) { found.push(pid); break; }
    }
  }
  return found;
}

let status = 0;
try {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  const page = await context.newPage();
  await page.addInitScript(bridgeAtRest);
  await page.goto(`http://127.0.0.1:${server.address().port}/index.html`, { waitUntil: 'load' });
  // The splash, then the page's decorations calming down, as in the launcher's figure.
  await new Promise((resolve) => setTimeout(resolve, options.settle * 1000));
  const playing = await page.evaluate(() => {
    const video = document.getElementById('promo-video');
    return !video.paused && video.readyState >= 2;
  });
  if (!playing) throw new Error('the video does not play in Chromium');
  const pids = descendants();
  const before = pids.map(cpuTicks);
  const frames0 = await page.evaluate(() => window.__videoFrames);
  await new Promise((resolve) => setTimeout(resolve, options.seconds * 1000));
  const frames1 = await page.evaluate(() => window.__videoFrames);
  const used = pids.map(cpuTicks).reduce((sum, t, i) => sum + t - before[i], 0);
  const percent = (100 * used) / ticksPerSecond / options.seconds;
  console.log(`${percent.toFixed(1)} ${((frames1 - frames0) / options.seconds).toFixed(1)}`);
} catch (error) {
  console.error('video_peer: ' + error.message);
  status = 1;
} finally {
  await browser.close();
  server.close();
}
process.exit(status);
