// Older runs: the saved runs the monitor no longer holds in memory, listed below the live ones page
// by page as the list scrolls, filtered by run id or plan name, opened like live runs.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {POLL_MS, ev, launchBrowser, openPage, startMonitor, texts, waitForRun} from './support.mjs';

const T0 = 1700000000000;
const OLDER = 120;  // more than two pages of the page's 50
const LIVE = 3;     // the run cap
// Ids and texts that would act if they reached the document as markup.
const HOSTILE_IDS = ['<img src=x onerror=window.__hit(1)>', '"><svg onload=window.__hit(2)>',
                     "' onmouseover='window.__hit(3)' x='", 'a&amp;b\n</div><b>4</b>'];
const HOSTILE_PLAN = '<script>window.__hit(5)</script>';

const olderId = (i) => 'old-' + String(i).padStart(3, '0');

describe('older runs', () => {
  let monitor, browser, watch, page;
  before(async () => {
    monitor = await startMonitor({env: {MONITOR_MAX_RUNS: String(LIVE)}});
    const older = [];
    for (let i = 0; i < OLDER; i++) {
      older.push(ev('RunStarted', olderId(i), {plan_name: i % 2 ? 'beta nightly' : 'alpha'}, T0 + 10 * i));
      older.push(ev(i % 4 === 0 ? 'RunFailed' : 'RunCompleted', olderId(i), {}, T0 + 10 * i + 1));
    }
    HOSTILE_IDS.forEach((id, k) => older.push(ev('RunStarted', id, {plan_name: HOSTILE_PLAN, studio_label: id},
                                                T0 + 5000 + k)));
    await monitor.push(older);
    const live = [];
    for (let i = 0; i < LIVE; i++) live.push(ev('NodeLog', 'live-' + i, {level: 'info', message: 'hi'}, T0 + 9000 + i));
    await monitor.push(live);
    browser = await launchBrowser();
    watch = await openPage(browser.context);
    page = watch.page;
    await page.addInitScript(() => {
      window.__hits = [];
      window.__hit = (n) => window.__hits.push(n);
    });
    await page.goto(monitor.url);
  });
  after(async () => {
    await browser?.close();
    await monitor?.stop();
  });

  const olderShown = () => page.$$eval('#vlista .run', (els) => els.map((e) => e.querySelector('.rid').textContent));

  test('lists the evicted runs below the live ones, newest first, and the next page on scrolling', async () => {
    await waitForRun(page, 'live-0');
    assert.equal(await page.locator('#runs .run').count(), LIVE);
    await page.waitForFunction(() => document.querySelectorAll('#vlista .run').length >= 50, null,
                               {timeout: POLL_MS * 3});
    const first = await olderShown();
    // The hostile runs are the newest older ones; their ids show as text.
    assert.deepEqual(first.slice(0, HOSTILE_IDS.length), [...HOSTILE_IDS].reverse());
    assert.equal(first[HOSTILE_IDS.length], olderId(OLDER - 1));
    // Scrolling to the end brings the rest, each run once.
    for (let i = 0; i < 10; i++) {
      const n = (await olderShown()).length;
      if (n === OLDER + HOSTILE_IDS.length) break;
      await page.$eval('#colonna', (el) => { el.scrollTop = el.scrollHeight; });
      await page.waitForFunction((k) => document.querySelectorAll('#vlista .run').length > k, n,
                                 {timeout: POLL_MS * 3});
    }
    const all = await olderShown();
    assert.equal(all.length, OLDER + HOSTILE_IDS.length);
    assert.equal(new Set(all).size, all.length);
    assert.equal(all.at(-1), olderId(0));
    const entry = page.locator('#vlista .run', {has: page.locator('.rid', {hasText: olderId(4)})});
    assert.equal(await entry.locator('.pname').textContent(), 'alpha');
    assert.equal(await entry.locator('.badge').getAttribute('class'), 'badge failed');
    assert.equal(await entry.locator('.riga .muted').textContent(), '2 events');
  });

  test('filters by run id or plan name prefix', async () => {
    await page.fill('#vfiltro', 'beta');
    await page.waitForFunction(() => [...document.querySelectorAll('#vlista .pname')].every((e) => e.textContent === 'beta nightly') &&
                                     document.querySelectorAll('#vlista .run').length > 0, null, {timeout: POLL_MS * 3});
    await page.fill('#vfiltro', 'old-11');
    await page.waitForFunction(() => document.querySelectorAll('#vlista .run').length === 10, null, {timeout: POLL_MS * 3});
    assert.deepEqual(await olderShown(), Array.from({length: 10}, (_, k) => olderId(119 - k)));
    await page.fill('#vfiltro', 'nothing-like-this');
    await page.waitForFunction(() => document.querySelectorAll('#vlista .run').length === 0 &&
                                     document.querySelector('#vpiede').textContent === 'No older run matches.',
                               null, {timeout: POLL_MS * 3});
    await page.fill('#vfiltro', '');
    await page.waitForFunction(() => document.querySelectorAll('#vlista .run').length >= 50, null, {timeout: POLL_MS * 3});
  });

  test('opens an older run in the detail panel, by click, by keyboard and by link', async () => {
    await page.locator('#vlista .run', {has: page.locator('.rid', {hasText: olderId(100)})}).click();
    await page.waitForFunction((want) => document.querySelector('#detail .banner .rid')?.textContent === want,
                               olderId(100), {timeout: POLL_MS * 3});
    assert.ok((await page.textContent('#detail')).includes('2 events'));
    assert.equal(await page.locator('#vlista .run.sel .rid').textContent(), olderId(100));
    await page.waitForFunction((want) => decodeURIComponent(location.hash).includes('run=' + want), olderId(100));
    // j moves on to the next entry and Enter opens it.
    await page.locator('#vlista .run.sel').focus();
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await page.waitForFunction((want) => document.querySelector('#detail .banner .rid')?.textContent === want,
                               olderId(99), {timeout: POLL_MS * 3});
    // A link to an older run opens it on a fresh page.
    const other = await browser.context.newPage();
    await other.goto(monitor.url + '/#run=' + encodeURIComponent(HOSTILE_IDS[0]));
    await other.waitForFunction((want) => document.querySelector('#detail .banner .rid')?.textContent === want,
                                HOSTILE_IDS[0], {timeout: POLL_MS * 3});
    await other.close();
  });

  test('hostile ids and plan names stay text', async () => {
    for (const id of HOSTILE_IDS) {
      const handle = await page.waitForFunction(
          (want) => [...document.querySelectorAll('#vlista .run')].find((el) => el.dataset.id === want), id,
          {timeout: POLL_MS * 3});
      await handle.asElement().click();
      await page.waitForFunction((want) => document.querySelector('#detail .banner .rid')?.textContent === want,
                                 id, {timeout: POLL_MS * 3});
    }
    assert.ok((await texts(page, '#vlista .pname')).includes(HOSTILE_PLAN));
    assert.deepEqual(await page.evaluate(() => window.__hits), []);
    assert.deepEqual(await watch.problems(), []);
  });
});
