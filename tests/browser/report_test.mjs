// veltrax-fleet's report.html in a real browser: a mixed fleet played against
// orvid-sim (ok, a board error with the board's message, a connection that
// failed, a board that stopped answering, a board not run once the failure
// limit was reached), its report opened from disk in headless Chromium; the
// counts and groups shown, the filter by each outcome, the sort by seconds,
// a board's link to its log; and a board name holding <script>, given to the
// report maker in a results.jsonl, shown as text. Leaves a screenshot.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const fleetBin = env('VELTRAX_FLEET_BIN');
const simBin = env('ORVID_SIM_BIN');
const makerBin = env('REPORT_MAKER_BIN');
const screenshot = process.env.REPORT_SCREENSHOT || '';
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrax-report-'));
const file = (name) => path.join(dir, name);

// A loopback port that nothing listens on: bound, then let go.
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts the simulator; resolves once it says it is ready.
function startSim(boards) {
  const sim = spawn(simBin, ['--port', '0', '--boards', String(boards), '--boards-file',
    file('sim-boards'), '--known-boards', file('known'), '--rules', file('rules')],
  { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('orvid-sim not ready in 10 s')), 10000);
    sim.on('exit', (code) => reject(new Error(`orvid-sim ended with ${code}`)));
    readline.createInterface({ input: sim.stdout }).on('line', (line) => {
      if (line.startsWith('orvid-sim ready')) {
        clearTimeout(timer);
        resolve(sim);
      }
    });
  });
}

// Rows drawn in the table, each as its cells' text.
const tableRows = (page) => page.$$eval('#table tbody tr', (trs) =>
  trs.map((tr) => Array.from(tr.cells, (td) => td.textContent)));

async function main() {
  // Board 2 refuses SET_POWER with a message; board 3 stops answering there.
  fs.writeFileSync(file('rules'),
    'board 2 name SET_POWER status 0023 message "Power control is locked"\n' +
    'board 3 name SET_POWER silent\n');
  fs.writeFileSync(file('script.xml'),
    '<GET_FW_VERSION/>\n<SET_POWER STATE="on"/>\n<END_QUARN/>\n');
  const sim = await startSim(4);
  let browser;
  try {
    const b = fs.readFileSync(file('sim-boards'), 'utf8').trim().split('\n');
    const closed = `127.0.0.1:${await closedPort()}`;
    // One at a time, so that the failure limit is reached at the fourth board
    // and the fifth is not run.
    fs.writeFileSync(file('boards'), [b[0], b[1], closed, b[2], b[3]].join('\n') + '\n');
    const run = spawnSync(fleetBin, ['--jobs=1', '--max-failures=3', '--reply-timeout=1',
      '--logs=run', '--progress=never', 'boards', 'script.xml'], {
      cwd: dir, encoding: 'utf8', timeout: 60000,
      env: { ...process.env, VELTRAX_TRUST: 'strict', VELTRAX_KNOWN_BOARDS: file('known'),
        TMPDIR: dir },
    });
    assert.equal(run.status, 3, run.stderr);
    const report = file('run/report.html');

    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      pipe: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--no-first-run'],
    });
    const page = await browser.newPage();
    const asked = [];
    page.on('request', (r) => { if (!r.url().startsWith('file:')) asked.push(r.url()); });
    page.on('pageerror', (e) => { throw e; });
    await page.setViewport({ width: 1100, height: 900 });
    await page.goto(`file://${report}`);

    // The counts as the legend shows them, and the groups with the board's words.
    const counts = await page.$$eval('#counts li', (lis) =>
      lis.map((li) => `${li.dataset.outcome}=${li.querySelector('.count').textContent}`));
    assert.deepEqual(counts,
      ['ok=1', 'board error=1', 'connection failed=1', 'timed out=1', 'not run=1']);
    const groups = await page.$$eval('#groups .group', (gs) => gs.map((g) =>
      [g.dataset.outcome, g.querySelector('.reason').textContent,
        Array.from(g.querySelectorAll('li'), (li) => li.textContent).join(' ')]));
    assert.equal(groups.length, 4);
    assert.deepEqual(groups[0],
      ['board error', '1 0x0023 Power control is locked (line 2, command SET_POWER)', b[1]]);
    assert.equal(groups[1][0], 'connection failed');
    assert.equal(groups[1][2], closed);
    assert.equal(groups[2][0], 'timed out');
    assert.equal(groups[2][2], b[2]);
    assert.deepEqual(groups[3], ['not run', '1 stopped after 3 failures', b[3]]);
    assert.equal(await page.$eval('#total', (e) => e.textContent), '5');
    assert.equal(await page.$eval('#script', (e) => e.textContent), 'script.xml');

    // Every board drawn, in the order of the run's lines; then each outcome alone.
    assert.equal((await tableRows(page)).length, 5);
    const only = { 'ok': b[0], 'board error': b[1], 'connection failed': closed,
      'timed out': b[2], 'not run': b[3] };
    for (const [outcome, board] of Object.entries(only)) {
      await page.select('#outcome', outcome);
      const rows = await tableRows(page);
      assert.deepEqual(rows.map((r) => [r[0], r[1]]), [[board, outcome]], outcome);
    }
    await page.select('#outcome', '');
    // The text filter finds a board by its name and by its reason line.
    await page.type('#find', 'power control');
    assert.deepEqual((await tableRows(page)).map((r) => r[0]), [b[1]]);
    await page.$eval('#find', (e) => { e.value = ''; e.dispatchEvent(new Event('input')); });

    // Sorted by seconds, one way and the other; a board without a time last.
    const secondsHead = (await page.$$('#table th'))[2];
    await secondsHead.click();
    let rows = await tableRows(page);
    const timed = rows.filter((r) => r[2] !== '').map((r) => Number(r[2]));
    assert.deepEqual(timed, [...timed].sort((x, y) => x - y));
    assert.equal(rows[rows.length - 1][1], 'not run');
    await secondsHead.click();
    rows = await tableRows(page);
    const down = rows.filter((r) => r[2] !== '').map((r) => Number(r[2]));
    assert.deepEqual(down, [...down].sort((x, y) => y - x));
    assert.equal(rows[0][1], 'timed out');
    assert.equal(rows[rows.length - 1][1], 'not run');
    assert.equal(await page.$eval('#table th:nth-child(3)', (e) => e.getAttribute('aria-sort')),
      'descending');

    // The screenshot, with the failures and the table in view.
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });

    // A board's name links to its log beside the report; the board not run has none.
    await page.select('#outcome', 'board error');
    const href = await page.$eval('#table tbody a', (a) => a.getAttribute('href'));
    assert.equal(href, './' + encodeURIComponent(b[1]).replace(/[!'()*]/g,
      (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase()));
    await Promise.all([page.waitForNavigation(), page.click('#table tbody a')]);
    assert.equal(decodeURIComponent(page.url()), `file://${file('run/' + b[1])}`);
    const log = await page.evaluate(() => document.body.innerText);
    assert.equal(log.trimEnd(), fs.readFileSync(file('run/' + b[1]), 'utf8').trimEnd());
    await page.goBack();
    await page.select('#outcome', 'not run');
    assert.equal(await page.$$eval('#table tbody a', (as) => as.length), 0);

    // A name holding <script>, which BOARDS refuses, given to the report maker.
    const evil = '<script>document.title="owned"</script><img src=x onerror=alert(1)>';
    const lines = fs.readFileSync(file('run/results.jsonl'), 'utf8') +
      JSON.stringify({ board: evil.replace(/\//g, ''), outcome: 'board error',
        error: { code: 12, message: 'The ORVID board has returned an error' },
        reply: { status: '0x0023', message: evil }, seconds: 0.5,
        log: 'run/' + evil.replace(/\//g, '') }) + '\n';
    fs.writeFileSync(file('run/evil.jsonl'), lines);
    const made = spawnSync(makerBin, [file('run/evil.jsonl'), file('run/evil.html')],
      { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    let dialogs = 0;
    page.on('dialog', async (d) => { dialogs++; await d.dismiss(); });
    await page.goto(`file://${file('run/evil.html')}`);
    await page.select('#outcome', 'board error');
    rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r[0]), [b[1], evil.replace(/\//g, '')]);
    const shownGroups = await page.$$eval('#groups .group li', (lis) => lis.map((l) => l.textContent));
    assert.ok(shownGroups.includes(evil.replace(/\//g, '')));
    const reasons = await page.$$eval('#groups .reason', (ps) => ps.map((p) => p.textContent));
    assert.ok(reasons.includes(`1 0x0023 ${evil}`), reasons.join('\n'));
    assert.equal(await page.title(), 'veltrax-fleet report');
    assert.equal(await page.$$eval('img', (i) => i.length), 0);
    assert.equal(dialogs, 0);
    assert.deepEqual(asked, []);

    // 10,000 boards: a page of 500 rows drawn at a time, the pager and the
    // filter over them all.
    let many = '';
    for (let i = 0; i < 10000; i++) {
      const name = `bmc-${String(i).padStart(5, '0')}.example.net`;
      const failed = i % 3 === 0;
      many += JSON.stringify({ board: name, outcome: failed ? 'board error' : 'ok',
        error: failed ? { code: 12, message: 'The ORVID board has returned an error' } : null,
        reply: failed ? { status: '0x0023', message: 'Power control is locked' } : null,
        commands: 3, sent: 3, seconds: (i % 97) / 10, trust: 'pin', log: `run/${name}` }) + '\n';
    }
    fs.writeFileSync(file('run/many.jsonl'), many);
    const madeMany = spawnSync(makerBin, [file('run/many.jsonl'), file('run/many.html')],
      { encoding: 'utf8' });
    assert.equal(madeMany.status, 0, madeMany.stderr);
    console.log('report.html of 10,000 boards:', fs.statSync(file('run/many.html')).size, 'bytes');
    await page.goto(`file://${file('run/many.html')}`);
    const shown = () => page.$eval('#shown', (e) => e.textContent);
    assert.equal((await tableRows(page)).length, 500);
    assert.equal(await shown(), 'boards 1\u2013500 of 10000');
    await page.click('#next');
    rows = await tableRows(page);
    assert.equal(rows.length, 500);
    assert.equal(rows[0][0], 'bmc-00500.example.net');
    assert.equal(await shown(), 'boards 501\u20131000 of 10000');
    await page.select('#outcome', 'board error');
    assert.equal((await tableRows(page)).length, 500);
    assert.equal(await shown(), 'boards 1\u2013500 of 3334 (of 10000)');
    await page.type('#find', 'bmc-0999');
    assert.deepEqual((await tableRows(page)).map((r) => r[0]),
      ['bmc-09990.example.net', 'bmc-09993.example.net', 'bmc-09996.example.net',
        'bmc-09999.example.net']);
    console.log('report.html checked in', await browser.version());
  } finally {
    if (browser) await browser.close();
    sim.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});
