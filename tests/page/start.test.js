// Start of the page: call order, saved name, splash timings, player count polling, reload keys,
// and a page without a bridge or without its network resources.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { pageSettings, refusedOrigin, startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher, screenshot, SPLASH_HOLD_MS } from './support/launcher-page.js';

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

const splashState = (page) => page.evaluate(() => {
  const splash = document.getElementById('splash');
  if (!splash) return 'removed';
  return splash.classList.contains('is-leaving') ? 'leaving' : 'shown';
});
const pageVisible = (page) => page.evaluate(() => document.getElementById('app').classList.contains('is-visible'));
const videoPlays = async (launcher) => (await launcher.media()).filter((m) => m === 'play').length;

test('the page asks for the saved name, listens, and polls in its start order', async () => {
  const launcher = await openLauncher(browser, server, { finishSplash: false });
  assert.deepEqual(await launcher.calls(), [
    { name: 'get_saved_ucp', args: {} },
    { name: 'listen', args: 'gta_running' },
    { name: 'get_samp_server_population', args: {} },
    { name: 'listen', args: 'gta_progress' },
    { name: 'listen', args: 'play_status' },
  ]);
  assert.equal(await launcher.page.title(), 'Game Launcher');
  assert.equal(await launcher.text('#player-count'), '\u2014 / \u2014');
  assert.equal(await launcher.page.locator('#online-box.is-error').count(), 0, 'no error look before the first answer');
  assert.equal(await launcher.status(), 'Press play to start.');
  await launcher.close();
});

test('the saved name fills the field only when it is not blank', async () => {
  for (const [answer, expected] of [
    [{ value: '  Tom_Hanks\u00a0\n' }, 'Tom_Hanks'],
    [{ value: ' \t ' }, 'typed'],
    [{ value: null }, 'typed'],
    [{ error: 'cannot read' }, 'typed'],
  ]) {
    const launcher = await openLauncher(browser, server, { answers: { get_saved_ucp: null } });
    await launcher.page.fill('#ucp-name', 'typed');
    await launcher.answer('get_saved_ucp', answer);
    assert.equal(await launcher.page.inputValue('#ucp-name'), expected, JSON.stringify(answer));
    assert.equal(await launcher.page.locator('.toast').count(), 0);
    await launcher.close();
  }
});

test('the splash holds 2600 ms after load, or 720 ms with reduced motion, then the video starts', async () => {
  for (const [reducedMotion, hold, playsVideo] of [['no-preference', SPLASH_HOLD_MS, true], ['reduce', 720, false]]) {
    const launcher = await openLauncher(browser, server, { finishSplash: false, reducedMotion });
    const { page } = launcher;
    assert.equal(await page.getByRole('dialog', { name: 'Loading' }).count(), 1);
    await launcher.tick(hold - 1);
    assert.equal(await splashState(page), 'shown', reducedMotion);
    assert.equal(await pageVisible(page), false);
    assert.equal(await videoPlays(launcher), 0, 'the video waits for the splash');
    await launcher.tick(1);
    // With motion the fade's own end may already have removed it; without, only the fallback does.
    const ended = await splashState(page);
    assert.ok(reducedMotion === 'reduce' ? ended === 'leaving' : ended !== 'shown', `${reducedMotion}: ${ended}`);
    assert.equal(await pageVisible(page), true);
    assert.equal(await videoPlays(launcher), playsVideo ? 1 : 0, reducedMotion);
    await launcher.tick(900);
    assert.equal(await splashState(page), 'removed', 'removed at the latest 900 ms after the fade starts');
    assert.equal(await page.evaluate(() => document.getElementById('promo-video').paused), !playsVideo);
    await launcher.close();
  }
});

test('the player count is asked for every 15 s and shows failures as an error look', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const polls = async () => (await launcher.callNames()).filter((n) => n === 'get_samp_server_population').length;
  const look = async () => [await launcher.text('#player-count'), await page.locator('#online-box.is-error').count() === 1];

  await launcher.answer('get_samp_server_population', { value: { players: 12, maxPlayers: 500 } });
  assert.deepEqual(await look(), ['12 / 500', false]);
  await launcher.tick(15000 - 3500 - 1); // the splash took 3500 ms of the first interval
  assert.equal(await polls(), 1);
  await launcher.tick(1);
  assert.equal(await polls(), 2);
  await launcher.answer('get_samp_server_population', { error: 'UDP recv: timed out' });
  assert.deepEqual(await look(), ['\u2014 / \u2014', true]);
  assert.equal(await page.locator('.toast').count(), 0, 'the error text is not shown');
  await launcher.tick(15000);
  await launcher.answer('get_samp_server_population', { value: { players: 0, maxPlayers: 65535 } });
  assert.deepEqual(await look(), ['0 / 65535', false]);
  await launcher.tick(15000);
  await launcher.answer('get_samp_server_population', { value: { players: 'many' } });
  assert.deepEqual(await look(), ['\u2014 / \u2014', true]);
  await launcher.close();
});

test('while the game runs the polls go on but the page shows a changed count only once it ends', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const polls = async () => (await launcher.callNames()).filter((n) => n === 'get_samp_server_population').length;
  const look = async () => [await launcher.text('#player-count'), await page.locator('#online-box.is-error').count() === 1];

  await launcher.answer('get_samp_server_population', { value: { players: 12, maxPlayers: 500 } });
  await launcher.emit('gta_running', true);
  await launcher.tick(15000);
  assert.equal(await polls(), 2);
  await launcher.answer('get_samp_server_population', { error: 'UDP recv: timed out' });
  await launcher.tick(15000);
  assert.equal(await polls(), 3);
  await launcher.answer('get_samp_server_population', { value: { players: 40, maxPlayers: 500 } });
  assert.deepEqual(await look(), ['12 / 500', false], 'nothing changes while the game runs');
  await launcher.emit('gta_running', false);
  assert.deepEqual(await look(), ['40 / 500', false], 'the latest answer shows at once');
  await launcher.close();
});

test('F5, Ctrl+R and Cmd+R do not reload, and right-clicking shows no menu', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  await page.evaluate(() => {
    window.__marker = 'same document';
    window.__seen = [];
    document.addEventListener('keydown', (e) => window.__seen.push(e.key), true);
    document.addEventListener('contextmenu', () => window.__seen.push('contextmenu'), true);
  });
  await page.focus('#ucp-name');
  for (const key of ['F5', 'Control+r', 'Control+Shift+R', 'Meta+r', 'a']) await page.keyboard.press(key);
  await page.mouse.click(300, 300, { button: 'right' });
  const notCancelled = await page.evaluate(() => document.body.dispatchEvent(
    new MouseEvent('contextmenu', { bubbles: true, cancelable: true })));
  assert.equal(notCancelled, false, 'the context menu is cancelled');
  assert.equal(await page.evaluate(() => window.__marker), 'same document');
  // Only the ordinary key got past the page's capture listener; Shift and Control alone pass too.
  const seen = await page.evaluate(() => window.__seen);
  assert.deepEqual(seen.filter((k) => !['Control', 'Shift', 'Meta'].includes(k)), ['a']);
  assert.equal(await page.inputValue('#ucp-name'), 'a');
  await launcher.close();
});

test('without a bridge the page renders and every call fails politely', async () => {
  const launcher = await openLauncher(browser, server, { withBridge: false });
  const { page } = launcher;
  assert.equal(await page.locator('#splash').count(), 0);
  assert.deepEqual([await launcher.text('#player-count'), await page.locator('#online-box.is-error').count()], ['\u2014 / \u2014', 1]);
  await page.click('.links >> text=Website');
  assert.equal(await page.locator('.toast').count(), 0, 'a link that cannot open is ignored');
  await page.fill('#ucp-name', 'Tom');
  await page.click('#play-button');
  await page.click('#minimize-button');
  assert.deepEqual(await launcher.toastMessages(), ['The launcher is not connected.', 'The launcher is not connected.']);
  assert.equal(await launcher.playLabel(), 'Wait 10s');
  assert.deepEqual(launcher.problems, []);
  await launcher.close();
});

test('the page works when its fonts, photograph, video and gallery fail to load', async () => {
  const refused = await refusedOrigin();
  const broken = await startPageServer({
    settingsFor: (origin) => pageSettings(origin, {
      background_url: refused + '/background.jpg', video_url: refused + '/webvideo.mp4',
      gallery_base_url: refused + '/gallery/', icon_font_css_url: refused + '/fa.css',
      web_font_css_url: refused + '/font.css',
    }),
  });
  try {
    const launcher = await openLauncher(browser, broken, { finishSplash: false });
    const { page } = launcher;
    await launcher.tick(SPLASH_HOLD_MS);
    assert.notEqual(await splashState(page), 'shown', 'the splash ends after a load with failures');
    await launcher.tick(900);
    assert.equal(await page.locator('.gallery-tile img.is-broken').count(), 12, 'failed images stay empty');
    await launcher.answer('get_samp_server_population', { value: { players: 3, maxPlayers: 50 } });
    await page.fill('#ucp-name', 'Tom');
    await page.click('#play-button');
    assert.deepEqual(await launcher.callNames().then((n) => n.filter((x) => x === 'download_gta_sa')), ['download_gta_sa']);
    await screenshot(page, '1920x1080-offline');
    assert.deepEqual(launcher.problems, []);
    await launcher.close();
  } finally {
    await broken.close();
  }
});
