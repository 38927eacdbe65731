// Serves the launcher page the way the program does: deployment tokens replaced, the program's own
// Content-Security-Policy (the one inline script and style by hash), the page's assets,
// the two font packages from node_modules, and made-up media. Listens on 127.0.0.1 only.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { galleryImage, backgroundImage, silentClip } from './media.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const modules = join(root, 'node_modules');
const fontPackages = {
  '/fonts/fontawesome/': join(modules, '@fortawesome', 'fontawesome-free'),
  '/fonts/plus-jakarta-sans/': join(modules, '@fontsource', 'plus-jakarta-sans'),
};
const contentTypes = {
  '.css': 'text/css', '.png': 'image/png', '.woff2': 'font/woff2', '.woff': 'font/woff',
  '.ttf': 'font/ttf', '.html': 'text/html; charset=utf-8',
};

// The page's tokens and the keys the build knows them by.
export const tokenKeys = [
  'website_url', 'discord_invite_url', 'tiktok_url', 'tiktok_handle', 'background_url',
  'video_url', 'gallery_base_url', 'icon_font_css_url', 'web_font_css_url',
];

export function pageSettings(origin, overrides = {}) {
  return {
    website_url: origin + '/site/',
    discord_invite_url: origin + '/discord',
    tiktok_url: origin + '/tiktok',
    tiktok_handle: '@solvaneroleplay',
    background_url: origin + '/media/background.png',
    video_url: origin + '/webvideo.mp4',
    gallery_base_url: origin + '/gallery/',
    icon_font_css_url: origin + '/fonts/fontawesome/css/all.min.css',
    web_font_css_url: origin + '/fonts/plus-jakarta-sans/index.css',
    font_hosts: origin,
    ...overrides,
  };
}

export function buildPage(settings) {
  let html = readFileSync(join(root, 'ui', 'index.html'), 'utf8');
  for (const key of tokenKeys) html = html.replaceAll('%%SLV_PAGE_' + key.toUpperCase() + '%%', settings[key]);
  const left = html.match(/%%SLV_PAGE_[A-Z_]+%%/);
  if (left) throw new Error('index.html has a token the tests do not know: ' + left[0]);
  return html;
}

// The policy the program itself sends with the page, from the dev build's page_policy tool
// (SLV_BUILD_DIR names another build folder).
export function contentSecurityPolicy(html, settings) {
  const tool = join(process.env.SLV_BUILD_DIR || join(root, 'build', 'dev'), 'tests', 'shell', 'page_policy');
  if (!existsSync(tool)) throw new Error(`${tool} is missing: build the dev preset first (scripts/test.sh does)`);
  const folder = mkdtempSync(join(tmpdir(), 'slv-page-'));
  try {
    writeFileSync(join(folder, 'settings.json'), JSON.stringify(settings));
    writeFileSync(join(folder, 'index.html'), html);
    return execFileSync(tool, [join(folder, 'settings.json'), join(folder, 'index.html')], { encoding: 'utf8' }).trim();
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

function fontFile(path) {
  for (const [prefix, folder] of Object.entries(fontPackages)) {
    if (!path.startsWith(prefix)) continue;
    if (!existsSync(folder)) throw new Error(`${folder} is missing: run npm ci first`);
    const rest = normalize(path.slice(prefix.length));
    if (rest.startsWith('..')) return null;
    if (prefix.includes('jakarta') && rest === 'index.css') {
      // The web font in the weights the page uses, 400 to 800, as one style sheet.
      const weights = [400, 500, 600, 700, 800];
      return { type: '.css', body: weights.map((w) => readFileSync(join(folder, `${w}.css`))).join('\n') };
    }
    const file = join(folder, rest);
    return existsSync(file) ? { type: extname(file), body: readFileSync(file) } : null;
  }
  return null;
}

// Starts the server; `settingsFor(origin)` may replace page settings (for unreachable resources).
export async function startPageServer({ settingsFor = (origin) => pageSettings(origin) } = {}) {
  const requests = [];
  let page = null;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(path);
    const send = (status, type, body, headers = {}) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
      res.end(body);
    };
    if (path === '/' || path === '/index.html') {
      return send(200, contentTypes['.html'], page.html, { 'Content-Security-Policy': page.csp });
    }
    if (path.startsWith('/assets/')) {
      const file = join(root, 'ui', normalize(path));
      if (!file.startsWith(join(root, 'ui', 'assets')) || !existsSync(file)) return send(404, 'text/plain', '');
      return send(200, contentTypes[extname(file)] || 'application/octet-stream', readFileSync(file));
    }
    const gallery = path.match(/^\/gallery\/([1-6])\.png$/);
    if (gallery) return send(200, 'image/png', galleryImage(Number(gallery[1])));
    if (path === '/media/background.png') return send(200, 'image/png', backgroundImage());
    if (path === '/webvideo.mp4') return send(200, 'audio/wav', silentClip());
    const font = fontFile(path);
    if (font) return send(200, contentTypes[font.type] || 'application/octet-stream', font.body);
    return send(404, 'text/plain', '');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const settings = settingsFor(origin);
  const html = buildPage(settings);
  page = { html, csp: contentSecurityPolicy(html, settings) };
  return {
    origin, settings, requests, url: origin + '/index.html',
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// An address on loopback where nothing listens: connections to it are refused at once.
export async function refusedOrigin() {
  const probe = createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const port = probe.address().port;
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}
