// Notices: a play_status of { notice: text } (a newer launcher is available) stays on its own line
// under the bar while the flow's statuses come and go, until the next PLAY.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher, screenshot } from './support/launcher-page.js';

const NEWER = 'A newer launcher, 0.2.0, is available through your system\'s updates.';

let server;
let browser;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const notice = (launcher) => launcher.text('#notice-line');

async function expectCooldownOver(launcher) {
  await launcher.tick(10000);
  assert.equal(await launcher.playLabel(), 'PLAY');
}

// Through the launcher's own bridge script, as the window delivers events.
test('a notice that arrives during PLAY outlasts the flow\'s statuses, and the next PLAY clears it', async () => {
  const launcher = await openLauncher(browser, server, { realBridge: true });
  const { page } = launcher;
  assert.equal(await notice(launcher), '');
  await page.fill('#ucp-name', 'Tom_Hanks');
  await page.click('#play-button');
  await launcher.frame();
  assert.equal(await launcher.status(), 'Checking for updates\u2026');

  await launcher.emit('play_status', { notice: NEWER });
  await launcher.frame();
  assert.equal(await notice(launcher), NEWER);
  assert.equal(await launcher.status(), 'Checking for updates\u2026', 'the status line keeps the flow\'s step');

  await launcher.emit('gta_progress', 42);
  await launcher.frame();
  assert.equal(await launcher.status(), 'Downloading Files\u2026 42%');
  assert.equal(await notice(launcher), NEWER);
  await screenshot(page, '1920x1080-notice');

  await launcher.answer('download_gta_sa', { value: 'Solvane Roleplay downloaded/updated successfully.' });
  await launcher.frame();
  assert.equal(await launcher.status(), 'Prepare the game\u2026');
  await launcher.emit('play_status', 'Checking files game...');
  await launcher.frame();
  assert.equal(await launcher.status(), 'Checking files game...');
  assert.equal(await notice(launcher), NEWER);

  await launcher.answer('launch_samp', { value: 'SLV Launcher Starting.' });
  await launcher.frame();
  assert.equal(await launcher.status(), 'Launch Successful.');
  await launcher.emit('play_status', 'Anti Cheat Initializing...');
  await expectCooldownOver(launcher);
  assert.equal(await launcher.status(), 'Anti Cheat Initializing...');
  assert.equal(await notice(launcher), NEWER, 'the notice reads the same once the flow is over');

  // The next PLAY starts without it; a release that still names a newer launcher says so again.
  await page.click('#play-button');
  await launcher.frame();
  assert.equal(await notice(launcher), '');
  assert.equal(await launcher.status(), 'Checking for updates\u2026');
  await launcher.answer('download_gta_sa', { error: 'Error: Server is Down.' });
  await launcher.frame();
  assert.equal(await notice(launcher), '');
  assert.deepEqual(await launcher.toastMessages(), ['Server is Down.']);
  assert.deepEqual(launcher.problems, []);
  await launcher.close();
});

test('a notice stays through a failing PLAY; payloads that are neither a text nor a notice change nothing', async () => {
  const launcher = await openLauncher(browser, server);
  await launcher.page.fill('#ucp-name', 'Tom');
  await launcher.page.click('#play-button');
  await launcher.emit('play_status', { notice: NEWER });
  await launcher.frame();
  for (const payload of [{}, { notice: 5 }, { notice: '  ' }, { text: 'other' }, null, [NEWER], 7]) {
    await launcher.emit('play_status', payload);
    await launcher.frame();
    assert.equal(await notice(launcher), NEWER, `after play_status ${JSON.stringify(payload)}`);
    assert.equal(await launcher.status(), 'Checking for updates\u2026', `after play_status ${JSON.stringify(payload)}`);
  }
  await launcher.answer('download_gta_sa', { error: 'Error: Server is Down.' });
  await launcher.frame();
  assert.equal(await launcher.status(), '');
  assert.deepEqual(await launcher.toastMessages(), ['Server is Down.']);
  await expectCooldownOver(launcher);
  assert.equal(await notice(launcher), NEWER);
  assert.deepEqual(launcher.problems, []);
  await launcher.close();
});

test('the notice line is announced politely, fits the dock and leaves its height alone', async () => {
  const launcher = await openLauncher(browser, server, { viewport: { width: 960, height: 800 } });
  const { page } = launcher;
  const line = page.locator('#notice-line');
  assert.equal(await line.getAttribute('role'), 'status');
  assert.equal(await line.getAttribute('aria-live'), 'polite');
  const dockHeight = () => page.evaluate(() => document.querySelector('.dock').getBoundingClientRect().height);
  const sizes = [[960, 800], [1280, 720], [1920, 1080]];
  const without = [];
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    without.push(await dockHeight());
  }
  await launcher.emit('play_status', { notice: NEWER });
  await launcher.frame();
  for (const [i, [width, height]] of sizes.entries()) {
    await page.setViewportSize({ width, height });
    const look = await page.evaluate(() => {
      const el = document.getElementById('notice-line');
      const status = document.getElementById('status-line').getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { cut: el.scrollWidth > el.clientWidth, below: r.top >= status.bottom, bottom: r.bottom };
    });
    const size = `${width}x${height}`;
    assert.equal(look.cut, false, `${size}: the whole sentence shows`);
    assert.ok(look.below && look.bottom <= height, `${size}: under the status line, in the window`);
    assert.equal(await dockHeight(), without[i], `${size}: the dock keeps its height`);
  }
  await launcher.close();
});
