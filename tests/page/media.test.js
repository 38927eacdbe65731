// The promotional video and its suspension while the game runs, the gallery strip and lightbox,
// the links and the window buttons.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher, SPLASH_HOLD_MS } from './support/launcher-page.js';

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

const videoState = (page) => page.evaluate(() => {
  const video = document.getElementById('promo-video');
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    src: video.getAttribute('src'), paused: video.paused,
    shown: [shown('promo-video'), shown('video-tag'), shown('sound-button')],
  };
});

test('gta_running true suspends the video and any other payload resumes it, once each', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const source = server.settings.video_url;
  assert.deepEqual(await page.evaluate(() => {
    const v = document.getElementById('promo-video');
    return [v.muted, v.loop, v.playsInline, v.preload];
  }), [true, false, true, 'metadata']);
  assert.deepEqual(await launcher.media(), ['play']);

  await launcher.emit('gta_running', true);
  assert.deepEqual(await videoState(page), { src: null, paused: true, shown: [false, false, false] });
  assert.deepEqual(await launcher.media(), ['play', 'pause', 'load']);
  await launcher.emit('gta_running', true);
  assert.equal((await launcher.media()).length, 3, 'a second true changes nothing');

  await launcher.emit('gta_running', false);
  assert.deepEqual(await launcher.media(), ['play', 'pause', 'load', 'load', 'play']);
  const resumed = await videoState(page);
  assert.deepEqual([resumed.src, resumed.shown], [source, [true, true, true]]);
  await launcher.emit('gta_running', null);
  assert.equal((await launcher.media()).length, 5, 'a second non-true changes nothing');

  await launcher.emit('gta_running', true);
  await launcher.emit('gta_running', 'yes');
  assert.deepEqual((await launcher.media()).slice(5), ['pause', 'load', 'load', 'play'], 'any payload but true resumes');
  await launcher.close();
});

test('the video plays again from the start once it ends, but not while the game runs', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const end = () => page.evaluate(() => {
    const v = document.getElementById('promo-video');
    v.dispatchEvent(new Event('pause'));
    v.dispatchEvent(new Event('ended'));
    return v.currentTime;
  });
  assert.equal(await end(), 0, 'back at the start');
  assert.deepEqual(await launcher.media(), ['play', 'play']);

  await launcher.emit('gta_running', true);
  await end();
  assert.deepEqual((await launcher.media()).slice(2), ['pause', 'load'], 'a stopped video does not start again');
  await launcher.close();
});

test('a video that fails is given up for the run: no new fetch, not even after the game', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  await page.evaluate(() => document.getElementById('promo-video').dispatchEvent(new Event('error')));
  assert.equal((await videoState(page)).src, null);
  await launcher.emit('gta_running', true);
  await launcher.emit('gta_running', false);
  assert.equal((await videoState(page)).src, null);
  assert.deepEqual((await launcher.media()).filter((m) => m === 'play'), ['play'], 'nothing plays again');
  await launcher.close();
});

test('a game already running before the splash ends keeps the video stopped until it stops', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const launcher = await openLauncher(browser, server, { finishSplash: false, reducedMotion });
    await launcher.emit('gta_running', true);
    await launcher.tick(SPLASH_HOLD_MS + 900);
    assert.equal((await launcher.media()).filter((m) => m === 'play').length, 0, reducedMotion);
    assert.deepEqual((await videoState(launcher.page)).shown, [false, false, false]);
    await launcher.emit('gta_running', false);
    const plays = (await launcher.media()).filter((m) => m === 'play').length;
    assert.equal(plays, reducedMotion === 'reduce' ? 0 : 1, `${reducedMotion}: resumed, played unless motion is reduced`);
    assert.equal((await videoState(launcher.page)).src, server.settings.video_url);
    await launcher.close();
  }
});

test('the sound button follows the mute state', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const button = page.locator('#sound-button');
  const look = async () => [await button.getAttribute('title'), await button.getAttribute('aria-label'),
    await page.evaluate(() => document.getElementById('promo-video').muted)];
  assert.deepEqual(await look(), ['Unmute', 'Unmute video', true]);
  await button.click();
  assert.deepEqual(await look(), ['Mute', 'Mute video', false]);
  // Muted from elsewhere: the page's own volumechange listener runs before this one resolves.
  await page.evaluate(() => new Promise((resolve) => {
    const video = document.getElementById('promo-video');
    video.addEventListener('volumechange', () => resolve(), { once: true });
    video.muted = true;
  }));
  assert.deepEqual(await look(), ['Unmute', 'Unmute video', true]);
  await launcher.close();
});

test('the gallery strip shows the six images twice and scrolls in a 90 s cycle that pauses on hover', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const tiles = page.locator('.gallery-tile');
  assert.equal(await tiles.count(), 12);
  const images = await page.locator('.gallery-tile img').evaluateAll((imgs) => imgs.map((i) => [i.getAttribute('src'), i.alt]));
  const six = [1, 2, 3, 4, 5, 6].map((n) => [server.settings.gallery_base_url + n + '.png', 'Gallery ' + n]);
  assert.deepEqual(images, [...six, ...six]);
  const track = page.locator('#gallery-track');
  // Layout offsets ignore the moving transform.
  const places = await tiles.evaluateAll((all) => all.map((t) => [t.offsetLeft - all[0].offsetLeft, t.offsetWidth, t.offsetHeight]));
  assert.deepEqual(places, Array.from({ length: 12 }, (_, i) => [i * 352, 340, 200]), '340 x 200 tiles, 12 px apart');
  const animation = await track.evaluate((t) => {
    const [a] = t.getAnimations();
    const frames = a.effect.getKeyframes().map((k) => [k.offset, k.transform]);
    return { duration: a.effect.getTiming().duration, frames, width: t.getBoundingClientRect().width };
  });
  assert.equal(animation.duration, 90000);
  assert.deepEqual(animation.frames.map((f) => f[0]), [0, 0.45, 0.5, 0.95, 1]);
  assert.equal(animation.width, 12 * 340 + 11 * 12);
  assert.match(animation.frames[1][1], /translateX\(calc\(-50% - 6px\)\)/, 'half the strip plus 6 px');
  const playState = () => track.evaluate((t) => getComputedStyle(t).animationPlayState);
  assert.equal(await playState(), 'running');
  const strip = await page.locator('#gallery').boundingBox();
  await page.mouse.move(strip.x + strip.width / 2, strip.y + strip.height / 2);
  assert.equal(await playState(), 'paused');
  await page.mouse.move(5, 5);
  assert.equal(await playState(), 'running');
  await launcher.close();
});

test('the lightbox opens on a tile, wraps around, fades for 150 ms and closes as players expect', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  const lightbox = page.locator('#lightbox');
  const shown = async () => [await launcher.text('#lightbox-counter'),
    await page.locator('#lightbox-image').getAttribute('src'), await page.locator('#lightbox-image.is-fading').count()];
  const image = (n) => server.settings.gallery_base_url + n + '.png';
  const freeze = () => page.locator('#gallery-track').evaluate((t) => t.getAnimations().forEach((a) => a.pause()));
  await freeze();

  await page.locator('.gallery-tile').nth(11).click({ force: true }); // the second copy of image 6
  assert.equal(await lightbox.isVisible(), true);
  assert.deepEqual(await shown(), ['6 / 6', image(6), 0]);
  await page.getByRole('button', { name: 'Next' }).click();
  assert.deepEqual(await shown(), ['6 / 6', image(6), 1], 'fading out');
  await launcher.tick(149);
  assert.deepEqual(await shown(), ['6 / 6', image(6), 1]);
  await launcher.tick(1);
  assert.deepEqual(await shown(), ['1 / 6', image(1), 0], 'after 6 comes 1');
  await page.keyboard.press('ArrowLeft');
  await launcher.tick(150);
  assert.deepEqual(await shown(), ['6 / 6', image(6), 0], 'before 1 comes 6');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await launcher.tick(150);
  assert.deepEqual(await shown(), ['2 / 6', image(2), 0]);
  await page.getByRole('button', { name: 'Previous' }).click();
  await launcher.tick(150);
  assert.deepEqual(await shown(), ['1 / 6', image(1), 0]);

  await page.locator('#lightbox-image').click();
  assert.equal(await lightbox.isVisible(), true, 'clicking the image keeps it open');
  await page.mouse.click(10, page.viewportSize().height - 10);
  assert.equal(await lightbox.isVisible(), false, 'the backdrop closes it');

  await page.locator('.gallery-tile').nth(2).click();
  assert.deepEqual(await shown(), ['3 / 6', image(3), 0]);
  await page.keyboard.press('Escape');
  assert.equal(await lightbox.isVisible(), false, 'Escape closes it');
  await page.locator('.gallery-tile').nth(0).click();
  await page.getByRole('button', { name: 'Close', exact: true }).click();
  assert.equal(await lightbox.isVisible(), false, 'the close button closes it');
  await launcher.close();
});

test('links ask the shell to open the community pages; a refused link is ignored', async () => {
  const launcher = await openLauncher(browser, server, { answers: { open_link: { error: 'refused' } } });
  const { page } = launcher;
  const url = page.url();
  for (const name of ['Website', 'Discord', 'TikTok', 'Follow on TikTok']) await page.getByRole('link', { name, exact: true }).click();
  const { website_url: site, discord_invite_url: discord, tiktok_url: tiktok } = server.settings;
  assert.deepEqual((await launcher.calls()).filter((c) => c.name === 'open_link').map((c) => c.args), [site, discord, tiktok, tiktok]);
  assert.equal(page.url(), url, 'the page itself never navigates');
  assert.equal(await page.locator('.toast').count(), 0);
  assert.equal(await page.locator('.news-card p').textContent(), 'Follow @solvaneroleplay on TikTok for updates and community.');
  await launcher.close();
});

test('the window buttons minimise and close, and show why when they cannot', async () => {
  const launcher = await openLauncher(browser, server);
  const { page } = launcher;
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.getByRole('button', { name: 'Close launcher' }).click();
  assert.deepEqual((await launcher.callNames()).filter((n) => n.endsWith('_window')), ['minimize_window', 'close_window']);
  await launcher.answer('minimize_window', { error: 'Error: no window manager' });
  await launcher.answer('close_window', { error: { message: 'close refused' } });
  assert.deepEqual(await launcher.toastMessages(), ['no window manager', 'close refused']);
  assert.equal(launcher.consoleErrors.filter((e) => /Minimize failed|Close failed/.test(e)).length, 2);
  assert.deepEqual([await page.getAttribute('#minimize-button', 'title'), await page.getAttribute('#close-button', 'title')],
    ['Minimize', 'Close launcher']);
  await launcher.close();
});
