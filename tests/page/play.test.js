// PLAY: the download and launch flow, its status texts and progress bar, failures, the name
// check and the cool-down.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher } from './support/launcher-page.js';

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

const flowCalls = async (launcher) =>
  (await launcher.calls()).filter((c) => c.name === 'download_gta_sa' || c.name === 'launch_samp');

async function expectCooldown(launcher) {
  for (let left = 10; left >= 1; left -= 1) {
    assert.equal(await launcher.playLabel(), `Wait ${left}s`);
    assert.equal(await launcher.playDisabled(), true);
    await launcher.tick(1000);
  }
  assert.equal(await launcher.playLabel(), 'PLAY');
  assert.equal(await launcher.playDisabled(), false);
}

test('a successful PLAY shows each step and ends with the bar full', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  await page.fill('#ucp-name', '  Tom_Hanks \t');
  await page.click('#play-button');
  await launcher.frame();
  assert.equal(await launcher.status(), 'Checking for updates\u2026');
  assert.equal(await launcher.playDisabled(), true);
  assert.equal(await launcher.playLabel(), 'PLAY');
  assert.deepEqual(await flowCalls(launcher), [{ name: 'download_gta_sa', args: {} }]);

  await launcher.emit('gta_progress', 42);
  await launcher.frame();
  assert.equal(await launcher.status(), 'Downloading Files\u2026 42%');
  assert.equal(await launcher.progressWidth(), '42%');
  assert.equal(await page.locator('#progress.is-running').count(), 1, 'the shine runs between 0 and 100');
  await launcher.emit('gta_progress', 100);
  await launcher.frame();
  assert.equal(await launcher.status(), 'Downloading Files\u2026 100%');
  assert.equal(await page.locator('#progress.is-running').count(), 0, 'no shine at 100');

  await launcher.answer('download_gta_sa', { value: 'GTA SA already up to date.' });
  await launcher.frame();
  assert.equal(await launcher.status(), 'Prepare the game\u2026');
  assert.deepEqual((await flowCalls(launcher))[1], { name: 'launch_samp', args: { playerName: 'Tom_Hanks' } });

  for (const [payload, shown] of [
    ['Checking files game...', 'Checking files game...'],
    ['   ', 'Checking files game...'],
    [7, 'Checking files game...'],
    ['  Launch the game\u2026', '  Launch the game\u2026'],
  ]) {
    await launcher.emit('play_status', payload);
    await launcher.frame();
    assert.equal(await launcher.status(), shown, `after play_status ${JSON.stringify(payload)}`);
  }

  await launcher.answer('launch_samp', { value: 'SLV Launcher Starting.' });
  await launcher.frame();
  assert.equal(await launcher.status(), 'Launch Successful.');
  assert.equal(await launcher.progressWidth(), '100%');
  assert.equal(await page.locator('#progress.is-running').count(), 0);
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await launcher.playLabel(), 'Wait 10s');

  // A status that arrives after the flow still replaces the line.
  await launcher.emit('play_status', 'Anti Cheat Initializing...');
  await launcher.frame();
  assert.equal(await launcher.status(), 'Anti Cheat Initializing...');
  await launcher.close();
});

test('a failing download shows its message, skips the launch and still cools down', async () => {
  const launcher = await openLauncher(browser, server);
  await launcher.page.fill('#ucp-name', 'Tom');
  await launcher.page.click('#play-button');
  await launcher.emit('gta_progress', 30);
  await launcher.answer('download_gta_sa', { error: 'Error: Server is Down.' });
  await launcher.frame();
  assert.equal(await launcher.status(), '');
  assert.equal(await launcher.progressWidth(), '0%');
  assert.deepEqual(await launcher.toastMessages(), ['Server is Down.']);
  assert.deepEqual((await flowCalls(launcher)).map((c) => c.name), ['download_gta_sa']);
  await expectCooldown(launcher);
  assert.deepEqual((await flowCalls(launcher)).map((c) => c.name), ['download_gta_sa'], 'launch_samp is never called');
  await launcher.close();
});

test('a failing launch, started with Enter, hides a database error and cools down', async () => {
  const launcher = await openLauncher(browser, server, { answers: { download_gta_sa: { value: 'ok' } } });
  await launcher.page.fill('#ucp-name', 'Tom');
  await launcher.page.press('#ucp-name', 'Enter');
  await launcher.answer('launch_samp', { error: 'SQLSTATE[HY000] [2002] Connection refused' });
  await launcher.frame();
  assert.equal(await launcher.status(), '');
  assert.equal(await launcher.progressWidth(), '0%');
  assert.deepEqual(await launcher.toastMessages(), ['Connection Server is down. Please try again later.']);
  // Enter during the cool-down does nothing.
  await launcher.page.press('#ucp-name', 'Enter');
  assert.equal((await flowCalls(launcher)).length, 2);
  await expectCooldown(launcher);
  await launcher.close();
});

test('a pasted huge name is cut to the field, and a call too large for the bridge is an error toast', async () => {
  const launcher = await openLauncher(browser, server, { answers: { download_gta_sa: { value: 'ok' } }, realBridge: true });
  const { page } = launcher;
  await page.focus('#ucp-name');
  await page.keyboard.insertText('N'.repeat(70000));
  assert.equal((await page.inputValue('#ucp-name')).length, 24, 'the field keeps a UCP name\'s length');

  // Set behind the field's back, the name still reaches the bridge, which refuses to post it.
  await page.evaluate(() => { document.getElementById('ucp-name').value = 'N'.repeat(70000); });
  await page.click('#play-button');
  await launcher.frame();
  assert.deepEqual(await launcher.toastMessages(), ['The request is too large to send to the launcher.']);
  assert.deepEqual((await flowCalls(launcher)).map((c) => c.name), ['download_gta_sa'], 'the launch was never posted');
  await expectCooldown(launcher);
  await launcher.close();
});

test('an empty or blank name asks for the UCP and starts nothing', async () => {
  const launcher = await openLauncher(browser, server);
  for (const name of ['', ' \t\u00a0\u2003 ']) {
    await launcher.page.fill('#ucp-name', name);
    await launcher.page.click('#play-button');
    await launcher.tick(1000);
    assert.equal(await launcher.playLabel(), 'PLAY');
    assert.equal(await launcher.playDisabled(), false);
  }
  assert.deepEqual(await launcher.toastMessages(), ['Enter your UCP', 'Enter your UCP']);
  assert.deepEqual(await flowCalls(launcher), []);
  assert.equal(await launcher.status(), 'Press play to start.');
  await launcher.close();
});

test('a burst of progress events touches the DOM once per animation frame', async () => {
  const launcher = await openLauncher(browser, server);
  await launcher.page.fill('#ucp-name', 'Tom');
  await launcher.page.click('#play-button');
  await launcher.frame();
  const writes = await launcher.page.evaluate(() => {
    window.__writes = [];
    window.__observer = new MutationObserver((records) => window.__writes.push(...records));
    window.__observer.observe(document.querySelector('.dock'), { subtree: true, childList: true, characterData: true, attributes: true });
    for (let n = 1; n <= 60; n += 1) window.__fake.emit('gta_progress', n);
    return window.__observer.takeRecords().length;
  });
  assert.equal(writes, 0, 'nothing is written between frames');
  await launcher.frame();
  // One frame: the status text, and the bar's width, value and shine once each.
  const afterFrame = await launcher.page.evaluate(() => window.__writes.length + window.__observer.takeRecords().length);
  assert.ok(afterFrame > 0 && afterFrame <= 4, `one set of writes, saw ${afterFrame}`);
  assert.equal(await launcher.status(), 'Downloading Files\u2026 60%');
  assert.equal(await launcher.progressWidth(), '60%');
  await launcher.close();
});
