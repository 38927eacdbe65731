// Layout and look: screenshots for a person to check, the column rules, window sizes from
// 1280 x 720 to 3840 x 2160, the policy the window enforces, focus and reduced motion.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher, screenshot } from './support/launcher-page.js';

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

// Where the main parts are, and whether anything spills out of the window.
const geometry = (page) => page.evaluate(() => {
  const box = (selector) => {
    const r = document.querySelector(selector).getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, bottom: r.bottom, right: r.right };
  };
  const content = document.querySelector('.content');
  const style = getComputedStyle(content);
  const inner = content.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
  return {
    viewport: { width: innerWidth, height: innerHeight },
    overflowX: document.documentElement.scrollWidth > innerWidth,
    inner, columns: style.gridTemplateColumns.split(' ').map(parseFloat),
    news: box('.news'), panel: box('.panel'), play: box('#play-button'), name: box('#ucp-name'),
    status: box('#status-line'), gallery: box('#gallery'), links: box('.links'), dock: box('.dock'),
    newsFits: (() => {
      // The pieces that draw the video card's shadow and the backdrop around it reach past the
      // column by design (the page clips them); the column's own content is what must fit.
      const news = document.querySelector('.news');
      const frame = document.querySelector('.video-frame');
      frame.hidden = true;
      const fits = news.scrollHeight <= news.clientHeight + 1;
      frame.hidden = false;
      return fits;
    })(),
  };
});

async function showPlayerCount(launcher) {
  await launcher.answer('get_samp_server_population', { value: { players: 128, maxPlayers: 500 } });
}

test('the page at 1920 x 1080: two columns, the panel at 36 %, everything in view', async () => {
  const launcher = await openLauncher(browser, server, { finishSplash: false });
  const { page } = launcher;
  await screenshot(page, '1920x1080-splash');
  await launcher.tick(3500);
  await showPlayerCount(launcher);
  await screenshot(page, '1920x1080');
  const g = await geometry(page);
  assert.equal(g.overflowX, false);
  assert.equal(g.columns.length, 2);
  assert.ok(Math.abs(g.columns[1] - 0.36 * g.inner) < 1, `panel ${g.columns[1]} of ${g.inner}`);
  assert.ok(g.news.right <= g.panel.x, 'news left of the panel');
  assert.ok(Math.abs(g.links.x + g.links.width / 2 - 960) < 2, 'links in the centre of the header');
  assert.ok(g.play.bottom <= g.dock.y && g.gallery.bottom <= g.dock.y && g.status.bottom <= 1080);
  assert.ok(g.newsFits, 'the news column fits without scrolling');

  // A download under way with an error toast from a window button.
  await page.fill('#ucp-name', 'Tom_Hanks');
  await page.click('#play-button');
  await launcher.emit('gta_progress', 64);
  await page.click('#minimize-button');
  await launcher.answer('minimize_window', { error: 'Error: the window cannot be minimised now' });
  await launcher.frame();
  await screenshot(page, '1920x1080-download');
  await page.locator('.gallery-tile').nth(1).click({ force: true });
  await screenshot(page, '1920x1080-lightbox');
  assert.deepEqual(await launcher.violations(), []);
  assert.deepEqual(launcher.problems, []);
  await launcher.close();
});

test('the page at 960 x 800 stacks the panel above the news, and at 961 it does not', async () => {
  const launcher = await openLauncher(browser, server, { viewport: { width: 960, height: 800 } });
  const { page } = launcher;
  await showPlayerCount(launcher);
  await screenshot(page, '960x800');
  const g = await geometry(page);
  assert.equal(g.overflowX, false);
  assert.equal(g.columns.length, 1);
  assert.ok(g.panel.bottom <= g.news.y, 'the panel comes first');
  assert.equal(Math.round(g.panel.width), Math.round(g.news.width));
  assert.ok(g.play.bottom <= g.dock.y, 'PLAY is in view without scrolling');
  await page.setViewportSize({ width: 961, height: 800 });
  assert.equal((await geometry(page)).columns.length, 2);
  await launcher.close();
});

test('from 1280 x 720 to 3840 x 2160 nothing spills out of the window', async () => {
  const launcher = await openLauncher(browser, server, { viewport: { width: 1280, height: 720 } });
  const { page } = launcher;
  await showPlayerCount(launcher);
  for (const [width, height] of [[1280, 720], [1366, 768], [2560, 1440], [3840, 2160]]) {
    await page.setViewportSize({ width, height });
    const g = await geometry(page);
    const size = `${width}x${height}`;
    assert.equal(g.overflowX, false, size);
    assert.equal(g.columns.length, 2, size);
    assert.ok(g.columns[1] >= 280, size);
    assert.ok(g.newsFits, `${size}: the news column fits`);
    assert.ok(g.play.bottom <= g.dock.y && g.gallery.bottom <= g.dock.y && g.dock.bottom <= height + 1, size);
    assert.ok(g.name.width >= 150, size);
    if (width === 1280 || width === 3840) await screenshot(page, size);
  }
  await launcher.close();
});

test('the page keeps to the window policy: one inline script and style, no inline handlers', () => {
  const html = readFileSync(new URL('../../ui/index.html', import.meta.url), 'utf8');
  const markup = html.replace(/<script>[\s\S]*?<\/script>/, '').replace(/<style>[\s\S]*?<\/style>/, '');
  assert.doesNotMatch(markup, /\son[a-z]+\s*=/i, 'no event handler attributes');
  assert.doesNotMatch(markup, /\sstyle\s*=/i, 'no style attributes');
  assert.doesNotMatch(markup, /<script|<style/i, 'no second script or style block');
  const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];
  assert.doesNotMatch(script, /\beval\s*\(|new\s+Function|setTimeout\s*\(\s*['"`]|innerHTML/);
  for (const token of html.match(/%%[A-Z_]+%%/g)) assert.match(token, /^%%SLV_PAGE_[A-Z_]+%%$/);
});

test('focus is visible and reduced motion turns the animations off', async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const launcher = await openLauncher(browser, server, { reducedMotion });
    const { page } = launcher;
    await page.click('#play-button'); // an empty name: a toast
    await page.focus('#ucp-name');
    await page.keyboard.press('Tab');
    const look = await page.evaluate(() => {
      const play = document.activeElement;
      const style = getComputedStyle(play);
      // The button's glow pulses on a layer under it.
      const glow = getComputedStyle(play, '::before');
      const toast = getComputedStyle(document.querySelector('.toast'));
      const gallery = getComputedStyle(document.getElementById('gallery-track'));
      return {
        focused: play.id, outline: [style.outlineStyle, style.outlineColor],
        animations: [glow.animationName, toast.animationName, gallery.animationName],
        transition: getComputedStyle(document.getElementById('app')).transitionDuration,
      };
    });
    assert.equal(look.focused, 'play-button');
    assert.deepEqual(look.outline, ['solid', 'rgb(255, 215, 0)'], 'a gold focus ring');
    if (reducedMotion === 'reduce') {
      assert.deepEqual(look.animations, ['none', 'none', 'none']);
      assert.equal(look.transition, '0s');
      await screenshot(page, '1920x1080-reduced-motion');
    } else {
      assert.deepEqual(look.animations, ['play-glow', 'toast-in', 'gallery-cycle']);
      assert.equal(look.transition, '0.58s');
    }
    await launcher.close();
  }
});
