// Search across runs, offered where the runs live in PostgreSQL: the box appears, finds the
// events of any run, shows hostile text as text, and a result opens its run. Without a database
// the box stays hidden. Skipped where PostgreSQL 15 is not installed.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {launchBrowser, openPage, startMonitor} from './support.mjs';
import {postgresMissing, startPostgres} from './postgres.mjs';

const T0 = 1700000000000;
const missing = postgresMissing();

describe('search across runs', {skip: missing ?? false}, () => {
  let server, monitor, plain, browser;
  before(async () => {
    server = await startPostgres();
    monitor = await startMonitor({env: {MONITOR_DATABASE_URL: server.createDatabase('search_page')}});
    plain = await startMonitor();
    await monitor.push([
      {type: 'RunStarted', run_id: 'first', ts: T0, payload: {plan_name: 'one'}},
      {type: 'NodeLog', run_id: 'first', ts: T0 + 1, payload: {message: 'disk quota exceeded <img src=x onerror=__hit(1)>'}},
      {type: 'NodeLog', run_id: 'second', ts: T0 + 2, payload: {message: 'all fine'}},
      {type: 'NodeLog', run_id: 'second', ts: T0 + 3, payload: {message: 'Disk Quota warning'}},
    ]);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await monitor?.stop();
    await plain?.stop();
    server?.stop();
  });

  test('finds the events of every run and opens the one chosen', async () => {
    const watch = await openPage(browser.context);
    const page = watch.page;
    await page.addInitScript(() => { window.__hits = []; window.__hit = (x) => window.__hits.push(x); });
    await page.goto(monitor.url + '/');
    const box = page.locator('#qall');
    await box.waitFor({state: 'visible'});

    await box.fill('di');
    await box.press('Enter');
    await page.locator('#detail', {hasText: 'at least 3 characters'}).waitFor();

    await box.fill('disk quota');
    await box.press('Enter');
    const results = page.locator('.trovato');
    await page.locator('#detail', {hasText: '2 events hold'}).waitFor();
    assert.deepEqual(await results.locator('.rid').allTextContents(), ['second \u00b7 #2', 'first \u00b7 #2']);
    assert.match(await results.nth(1).locator('.testo').textContent(), /<img src=x onerror=__hit\(1\)>/);
    assert.deepEqual(await page.evaluate(() => window.__hits), []);

    await results.nth(1).click();
    await page.locator('#detail', {hasText: 'one'}).waitFor();
    assert.equal(await page.locator('.run.sel .rid').textContent(), 'first');
    assert.deepEqual(await watch.problems(), []);
    await page.close();
  });

  test('stays hidden without a database', async () => {
    const watch = await openPage(browser.context, plain.url + '/');
    await watch.page.locator('#runs').waitFor({state: 'attached'});
    // The probe's answer is the page itself here; give it the time of one list fetch.
    await watch.page.waitForResponse((r) => r.url().endsWith('/api/search')).catch(() => {});
    assert.equal(await watch.page.locator('#qall').isHidden(), true);
    await watch.page.close();
  });
});
