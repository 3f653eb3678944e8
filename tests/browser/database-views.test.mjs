// The page over the shared database: a run pushed to one monitor shows on another monitor of the
// same database exactly as a monitor without a database shows the same events: banner, summary,
// rule chips, timeline, memory chart, the line at a glance, node list and rows. Skipped where
// PostgreSQL 15 is not installed.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {ev, openWatchedPage, showRun, startMonitor} from './support.mjs';
import {postgresMissing, startPostgres} from './postgres.mjs';

const T0 = 1700000000000;
const MB = 1024 * 1024;
const RUN = 'shared "><img src=x onerror=__hit(1)>';
const EVENTS = [
  ev('RunStarted', RUN, {plan_name: '<b>nightly</b>', studio_label: 'lab', runner_host: 'h1'}, T0),
  ev('NodeStarted', RUN, {node_id: 'load', label: 'Loader'}, T0 + 100),
  ev('MemorySample', RUN, {rss: 100 * MB}, T0 + 200),
  ev('NodeLog', RUN, {node_id: 'load', level: 'warn', message: 'slow <script>__hit(2)</script>'}, T0 + 300),
  ev('NodeRuleStats', RUN, {node_id: 'load', rules: [{rule: 'not_null', action: 'reject', violations: 1}]}, T0 + 400),
  ev('NodeCompleted', RUN, {node_id: 'load', stats: {rows_in: 10, rows_out: 9}}, T0 + 500),
  ev('NodeStarted', RUN, {node_id: 'join'}, T0 + 600),
  ev('MemorySample', RUN, {rss: 300 * MB}, T0 + 700),
  ev('NodeLog', RUN, {node_id: 'join', level: 'error', message: 'key missing'}, T0 + 800),
  ev('NodeFailed', RUN, {node_id: 'join'}, T0 + 900),
  ev('RunFailed', RUN, {error: 'join failed'}, T0 + 1000),
];

describe('the page over a shared database', {skip: postgresMissing() ?? false}, () => {
  let server, pusher, viewer, plain;
  before(async () => {
    server = await startPostgres();
    const url = server.createDatabase('shared_views');
    pusher = await startMonitor({env: {MONITOR_DATABASE_URL: url}});
    viewer = await startMonitor({env: {MONITOR_DATABASE_URL: url}});
    plain = await startMonitor();
    await pusher.push(EVENTS);
    await plain.push(EVENTS);
  });
  after(async () => {
    await pusher?.stop();
    await viewer?.stop();
    await plain?.stop();
    server?.stop();
  });

  // The detail panel's text and markup once the run is shown, and whatever ran or went wrong.
  async function panelOn(monitor) {
    const {browser, watch, page} = await openWatchedPage(monitor.url);
    try {
      await page.addInitScript(() => { window.__hits = []; window.__hit = (x) => window.__hits.push(x); });
      await page.reload();
      await showRun(page, RUN);
      await page.locator('#detail .ev').first().waitFor();
      return {text: await page.locator('#detail').innerText(), html: await page.locator('#detail').innerHTML(),
              hits: await page.evaluate(() => window.__hits), problems: await watch.problems()};
    } finally {
      await browser.close();
    }
  }

  test('a run pushed to one monitor shows on another as on a monitor without a database', async () => {
    const expected = await panelOn(plain);
    const shown = await panelOn(viewer);
    assert.deepEqual(shown.hits, []);
    assert.deepEqual(shown.problems, []);
    // What is compared holds every view: the plan, a node's label, the rule, the charts.
    for (const part of ['<b>nightly</b>', 'Loader', 'not_null', 'key missing']) assert.ok(expected.text.includes(part), part);
    assert.match(expected.html, /<svg/);
    assert.equal(shown.text, expected.text);
    assert.equal(shown.html, expected.html);
  });
});
