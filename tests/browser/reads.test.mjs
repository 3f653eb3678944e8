// Following a run by incremental reads: the page reads a run whole once, then only what came after
// the last event it holds; unchanged answers come back as bodyless 304s that change nothing on the
// page; a hidden page does not poll and catches up as soon as it is shown; events the run's cap
// drops leave the panel. The requests the page makes are watched on the wire.
import assert from 'node:assert/strict';
import {after, before, beforeEach, describe, test} from 'node:test';
import {ev, openWatchedPage, POLL_MS, scrollThroughRows, showRun, startMonitor} from './support.mjs';

const T0 = Date.now();  // a run that is not silent: its banner stays as it is
const CAP = 100;  // events the monitor holds per run here
const RUN = 'live "><img src=x onerror=__hit(1)> &amp;';
const OTHER = 'other';
let next = 0;     // number of the next event pushed to RUN, from 0
const logs = (n) => Array.from({length: n}, () => {
  const i = next++;
  return ev('NodeLog', RUN, {level: 'info', message: `#${i}# </script><svg onload=__hit(2)>`}, T0 + i);
});
const numberOf = (text) => Number(/#(\d+)#/.exec(text)[1]);
const range = (from, to) => Array.from({length: to - from}, (_, k) => from + k);

const runPath = '/api/runs/' + RUN;

describe('incremental reads of the shown run', () => {
  let monitor, browser, watch, page;
  let reads = [];  // the page's reads of the list and the runs, in order: {path, after, tag, status, body}
  let opening;     // those made while the page opened the run
  before(async () => {
    monitor = await startMonitor({env: {MONITOR_MAX_EVENTS: String(CAP)}});
    await monitor.push([...logs(60), ev('RunStarted', OTHER, {}, T0)]);
    ({browser, watch, page} = await openWatchedPage(monitor.url));
    // The page may be made to look hidden: `__hidden` overrides what the document says.
    await page.addInitScript(() => {
      const own = Object.getOwnPropertyDescriptor(Document.prototype, 'visibilityState');
      Object.defineProperty(document, 'visibilityState', {get: () => (window.__hidden ? 'hidden' : own.get.call(document))});
    });
    await page.reload();
    page.on('response', async (res) => {
      const url = new URL(res.url());
      if (url.pathname !== '/api/runs' && !url.pathname.startsWith('/api/runs/')) return;
      const read = {path: decodeURIComponent(url.pathname), after: url.searchParams.get('after'),
                    tag: res.request().headers()['if-none-match'] ?? null, status: res.status(), body: null};
      try {
        if (res.status() === 200) read.body = JSON.parse(await res.text());
      } catch (_) {
        return;  // (an answer to the page before the reload: its body is gone)
      }
      reads.push(read);
    });
    await showRun(page, RUN);
    // (The body of an answer is read here after the page has it.)
    for (let i = 0; i < 50 && !reads.some((r) => r.path === runPath); i++) await page.waitForTimeout(POLL_MS / 40);
    opening = reads;
  });
  after(async () => {
    await browser?.close();
    await monitor?.stop();
  });
  beforeEach(() => {
    reads = [];
  });

  const runReads = () => reads.filter((r) => r.path === runPath);
  // The answer to the page's read of the run after event `after` (its body arrives after the page had it).
  const answerAfter = async (after) => {
    for (let i = 0; i < 50; i++) {
      const r = runReads().find((x) => x.status === 200 && x.after === after);
      if (r) return r.body;
      await page.waitForTimeout(POLL_MS / 40);
    }
    return null;
  };
  const rowCount = (n) => page.waitForFunction((want) => {
    const last = document.querySelector('#detail .ev:last-child');
    return last !== null && last.getAttribute('aria-setsize') === want && document.querySelector('#detail .banner .brow > .muted').textContent === want + ' events';
  }, String(n), {timeout: POLL_MS * 4});
  const panelChanges = () => page.evaluate(() => {
    window.__changes = 0;
    new MutationObserver((m) => (window.__changes += m.length))
        .observe(document.getElementById('detail'), {subtree: true, childList: true, attributes: true, characterData: true});
  });

  test('the first read takes the whole run; later ticks take only what came after, and append it', async () => {
    const whole = opening.filter((r) => r.path === runPath);
    assert.deepEqual(whole.map((r) => [r.after, r.tag, r.status, r.body.events.length, r.body.next]), [['0', null, 200, 60, 60]]);
    const {rows} = await scrollThroughRows(page);
    assert.deepEqual(rows.map((r) => numberOf(r.text)), range(0, 60));
    await page.evaluate(() => (document.querySelector('#detail .ev').__marker = 1));
    await monitor.push(logs(5));
    await rowCount(65);
    await answerAfter('60');
    const incremental = runReads().filter((r) => r.status === 200);
    assert.deepEqual(incremental.map((r) => [r.after, r.body.first, r.body.next, r.body.events.map((e) => numberOf(e.payload.message))]),
                     [['60', 61, 65, range(60, 65)]]);
    assert.ok(runReads().every((r) => r.after === '60' && r.tag !== null), JSON.stringify(runReads()));
    // The rows drawn before stay the same elements; the new ones follow them.
    assert.equal(await page.evaluate(() => document.querySelector('#detail .ev').__marker), 1);
    assert.deepEqual((await scrollThroughRows(page)).rows.map((r) => numberOf(r.text)), range(0, 65));
  });

  test('an unchanged list and run come back as 304s, and nothing on the page changes', async () => {
    // Another run changes, so the list does; the shown run does not, so its read is a 304.
    await monitor.push([ev('NodeLog', OTHER, {}, T0 + 1)]);
    await page.waitForFunction(() => document.querySelector('#runs .run[data-id="other"] .riga .muted').textContent === '2 events',
                               null, {timeout: POLL_MS * 3});
    await panelChanges();
    for (let i = 0; i < 40 && !runReads().some((r) => r.status === 304); i++) await page.waitForTimeout(POLL_MS / 10);
    const runRead = runReads().find((r) => r.status === 304);
    assert.ok(runRead, JSON.stringify(reads));
    assert.equal(runRead.after, '65');
    // Then the list is unchanged too: a 304, and the run is not read at all.
    reads = [];
    await page.waitForTimeout(POLL_MS * 2 + 200);
    assert.ok(reads.length > 0 && reads.every((r) => r.path === '/api/runs' && r.status === 304 && r.tag !== null),
              JSON.stringify(reads));
    assert.equal(await page.evaluate(() => window.__changes), 0);
  });

  test('a hidden page does not poll, and shown again it reads at once what it missed', async () => {
    await page.evaluate(() => {
      window.__hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    reads = [];
    await monitor.push(logs(10));
    await page.waitForTimeout(POLL_MS * 2 + 200);
    assert.deepEqual(reads, []);
    // Shown again: the page asks at once, without waiting for its timer.
    const asked = await page.evaluate(() => {
      const was = window.fetch;
      let calls = 0;
      window.fetch = (...args) => {
        calls++;
        return was(...args);
      };
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
      window.fetch = was;
      return calls;
    });
    assert.ok(asked >= 1);
    await rowCount(75);
    assert.deepEqual((await scrollThroughRows(page)).rows.map((r) => numberOf(r.text)), range(0, 75));
  });

  test('events the cap drops leave the panel, whether the read continues or replaces the rows', async () => {
    // 35 more: the run holds its newest 100; the read continues the rows, the oldest leave.
    await monitor.push(logs(35));
    await rowCount(CAP);
    let answer = await answerAfter('75');
    assert.deepEqual([answer.first, answer.oldest, answer.next, answer.held], [76, 11, 110, CAP]);
    assert.deepEqual((await scrollThroughRows(page)).rows.map((r) => numberOf(r.text)), range(10, 110));
    // Hidden while more than the cap arrives: the cursor falls behind the oldest held event, and the
    // answer replaces every row.
    await page.evaluate(() => {
      window.__hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await monitor.push(logs(250));
    await page.evaluate(() => {
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForFunction(() => /#359#/.test(document.querySelector('#detail .ev:last-child')?.textContent), null,
                               {timeout: POLL_MS * 4});
    answer = await answerAfter('110');
    assert.deepEqual([answer.first, answer.oldest, answer.next, answer.held], [261, 261, 360, CAP]);
    assert.deepEqual((await scrollThroughRows(page)).rows.map((r) => numberOf(r.text)), range(260, 360));
    assert.equal(await page.textContent('#detail .banner .brow > .muted'), `${CAP} events`);
  });

  test('nothing of the events ran, and nothing went wrong', async () => {
    assert.deepEqual({problems: await watch.problems(), ran: await page.evaluate(() => window.__hits)},
                     {problems: [], ran: []});
  });
});
