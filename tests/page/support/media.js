// Made-up media for the page tests: a night skyline as the background photograph, six landscapes
// for the gallery, and one second of silence that a media element can play as the video.
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(kind, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(kind, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function png(width, height, colourAt) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  let o = 0;
  for (let y = 0; y < height; y += 1) {
    raw[o++] = 0;
    for (let x = 0; x < width; x += 1) {
      const [r, g, b] = colourAt(x, y);
      raw[o++] = r; raw[o++] = g; raw[o++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(raw, { level: 6 })), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const mix = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * Math.min(Math.max(t, 0), 1)));
const hash = (n) => { const s = Math.sin(n * 127.1) * 43758.5453; return s - Math.floor(s); };

const cache = new Map();
const once = (key, make) => { if (!cache.has(key)) cache.set(key, make()); return cache.get(key); };

export const backgroundImage = () => once('background', () => png(1600, 900, (x, y) => {
  const horizon = 640;
  const column = Math.floor(x / 46);
  const top = horizon - 90 - hash(column) * 330;
  if (y > top && y < 900) {
    const lit = (x % 46) > 6 && (x % 46) < 40 && (x % 12) < 6 && (y % 22) < 10 && hash(column * 31 + Math.floor(x / 12) + Math.floor(y / 22) * 7) > 0.62;
    return lit ? [255, 196, 92] : mix([28, 24, 30], [12, 10, 14], (y - top) / 400);
  }
  const glow = Math.exp(-((x - 1150) ** 2 + (y - horizon) ** 2) / 90000);
  return mix(mix([10, 14, 34], [92, 52, 40], y / horizon), [255, 170, 70], glow * 0.8);
}));

const palettes = [
  [[255, 183, 94], [120, 46, 80]], [[120, 200, 255], [30, 60, 120]], [[255, 120, 80], [60, 20, 60]],
  [[190, 240, 200], [40, 90, 90]], [[255, 220, 120], [150, 80, 30]], [[200, 160, 255], [40, 30, 90]],
];

export const galleryImage = (n) => once('gallery' + n, () => png(680, 400, (x, y) => {
  const [sky, deep] = palettes[(n - 1) % palettes.length];
  const sunX = 140 + n * 70;
  const sun = Math.hypot(x - sunX, y - 150) < 46;
  const far = 250 + 30 * Math.sin(x / 70 + n) + 18 * Math.sin(x / 23 + n * 2);
  const near = 310 + 24 * Math.sin(x / 110 + n * 3) + 10 * Math.sin(x / 31);
  if (y > near) return mix([24, 18, 20], [8, 6, 8], (y - near) / 90);
  if (y > far) return mix(deep, [20, 16, 22], 0.55);
  if (sun) return [255, 236, 170];
  return mix(deep, sky, y / 260);
}));

export const silentClip = () => once('clip', () => {
  const rate = 8000;
  const data = Buffer.alloc(rate * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
});
