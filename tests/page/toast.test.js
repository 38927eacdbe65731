// The error toast: how a failure value becomes the message a player reads, and the toast stack.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { startPageServer } from './support/page-server.js';
import { launchBrowser, openLauncher } from './support/launcher-page.js';

const DOWN = 'Connection Server is down. Please try again later.';

// [failure value, message shown]; a value written as { expression } is built inside the page
// because it has no JSON form to send there.
const cases = [
  ['  Disk full \n', 'Disk full'],
  [{ message: '  Bad archive\t' }, 'Bad archive'],
  [{ message: 5 }, '{"message":5}'],
  [{ code: 7, text: 'x' }, '{"code":7,"text":"x"}'],
  [42, '42'],
  [null, 'null'],
  [false, 'false'],
  [['a', 1], '["a",1]'],
  [{ expression: 'undefined' }, 'undefined'],
  [{ expression: '10n' }, '10'],
  [{ expression: '(() => { const o = { a: 1 }; o.self = o; return o; })()' }, '[object Object]'],
  [{ expression: 'new Error("  Socket closed ")' }, 'Socket closed'],
  // Prefixes
  ['Error: Server is Down.', 'Server is Down.'],
  ['error:Disk full', 'Disk full'],
  ['  ERROR:   Disk full', 'Disk full'],
  ['invoke error: Timed out', 'Timed out'],
  ['INVOKE \t Error:  Timed out', 'Timed out'],
  ['Error: invoke error: Timed out', 'Timed out'],
  ['invoke error: Error: Timed out', 'Error: Timed out'],
  ['Timed out. Error: again', 'Timed out. Error: again'],
  ['invokeerror: x', 'invokeerror: x'],
  // Empty messages
  ['', 'Something went wrong.'],
  ['  \n ', 'Something went wrong.'],
  ['Error:   ', 'Something went wrong.'],
  [{ message: '' }, 'Something went wrong.'],
  // Terms that give a database away, anywhere in the text and in any letter case
  ['MySQL server has gone away', DOWN],
  ["can't reach mysql.", DOWN],
  ['MariaDB refused', DOWN],
  ['xSQLSTATEx', DOWN],
  ['You have an error in your SQL syntax', DOWN],
  ['Errno 1', DOWN],
  ['errno1', DOWN],
  ['ERRNO\t\t7 happened', DOWN],
  ['ACCESS DENIED for user', DOWN],
  ['Communications link failure', DOWN],
  ['Lost connection during query', DOWN],
  ["Unknown column 'x'", DOWN],
  ['ODBC driver', DOWN],
  ['via JDBC', DOWN],
  ['InnoDB: page corrupt', DOWN],
  ['mysqli_connect failed', DOWN],
  ['sqlx pool timed out', DOWN],
  ['Deadlock found', DOWN],
  ['Duplicate entry 7', DOWN],
  ['Foreign key check', DOWN],
  ['syntax error near "FROM"', DOWN],
  ["Can't find file: 'users.frm' (errno: 2)", DOWN],
  ["users.FRM'", DOWN],
  ['General error: 2006', DOWN],
  ['SSL connection error', DOWN],
  ['TLS connection reset', DOWN],
  ['port 3306 closed', DOWN],
  ['(3306)', DOWN],
  [{ message: 'Access denied' }, DOWN],
  ['Error: mysql', DOWN],
  // Whole words only where the term is a word
  ['mysqlnd', 'mysqlnd'],
  ['my_mysql', 'my_mysql'],
  ['mysql2 driver', 'mysql2 driver'],
  ['nomariadb', 'nomariadb'],
  ['sql syntaxes', 'sql syntaxes'],
  ['mssql syntax', 'mssql syntax'],
  ['port 33060', 'port 33060'],
  ['13306', '13306'],
  ['errno: 5', 'errno: 5'],
  ['users.frm', 'users.frm'],
  // The exception is tested first.
  ['Connection Server is down: MySQL said access denied', 'Connection Server is down: MySQL said access denied'],
  ['Error: connection server is DOWN (errno 2)', 'connection server is DOWN (errno 2)'],
];

let server;
let browser;
let launcher;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
  launcher = await openLauncher(browser, server);
});
after(async () => {
  await launcher?.close();
  await browser?.close();
  await server?.close();
});

test('failure values become the messages players read', async () => {
  const { page } = launcher;
  const mismatches = [];
  for (const [raw, expected] of cases) {
    await page.evaluate(() => {
      document.getElementById('ucp-name').value = 'Tom';
      document.getElementById('play-button').click();
    });
    if (raw && typeof raw === 'object' && 'expression' in raw) {
      await page.evaluate(`window.__fake.answer('download_gta_sa', { error: ${raw.expression} })`);
    } else {
      await launcher.answer('download_gta_sa', { error: raw });
    }
    const shown = await launcher.toastMessages();
    if (shown.length !== 1 || shown[0] !== expected) mismatches.push({ raw, expected, shown });
    // Past the cool-down and the toast's own life, so that the next case starts clean.
    await launcher.tick(10000);
  }
  assert.deepEqual(mismatches, []);
});

test('toasts stack newest lowest, dismiss on click or after 8 s, and fade for 280 ms', async () => {
  const { page } = launcher;
  await page.fill('#ucp-name', '');
  for (let i = 0; i < 3; i += 1) await page.click('#play-button'); // empty name: three toasts, no cool-down
  const toasts = page.locator('.toast');
  assert.equal(await toasts.count(), 3);
  assert.deepEqual(await page.locator('.toast .toast-title').allTextContents(), ['Error', 'Error', 'Error']);
  const boxes = await Promise.all([0, 1, 2].map((i) => toasts.nth(i).boundingBox()));
  assert.ok(boxes[0].y < boxes[1].y && boxes[1].y < boxes[2].y, 'newest lowest');
  const header = await page.locator('.topbar').boundingBox();
  const viewport = page.viewportSize();
  assert.ok(boxes[0].y >= header.y + header.height, 'under the header');
  assert.ok(boxes[0].x + boxes[0].width > viewport.width - 60, 'at the right');

  const dismiss = toasts.nth(1).getByRole('button', { name: 'Dismiss' });
  await dismiss.click();
  assert.equal(await page.locator('.toast.is-leaving').count(), 1);
  await dismiss.dispatchEvent('click'); // a second dismissal changes nothing
  await launcher.tick(279);
  assert.equal(await toasts.count(), 3);
  await launcher.tick(1);
  assert.equal(await toasts.count(), 2);

  await launcher.tick(8000 - 280 - 1);
  assert.equal(await page.locator('.toast.is-leaving').count(), 0, 'still shown just before 8 s');
  await launcher.tick(1);
  assert.equal(await page.locator('.toast.is-leaving').count(), 2);
  await launcher.tick(280);
  assert.equal(await toasts.count(), 0);
});
