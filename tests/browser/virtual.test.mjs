// A run of more than twenty thousand events, each carrying hostile text: only the rows near the
// view are drawn, yet scrolling reaches every row from the first to the last, each shown
// literally; a search covers them all; the keyboard moves from row to row past the drawn ones;
// "/" and Ctrl-F go to the search field; and a refresh leaves the scroll position, the focus and a
// selection where they were.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {HOSTILE, PAYLOADS, rowText, searchText} from './hostile.mjs';
import {ev, openWatchedPage, POLL_MS, scrollThroughRows, showRun, startMonitor} from './support.mjs';

const T0 = 1700000000000;
const RUN = 'virtual "><svg onload=__hit(1)> </script>';
const N = 20500;
const BATCH = 2000;  // events per push, well under the body limit
const VIEW = {width: 1280, height: 2000};
const MAX_DRAWN = 1000;  // rows drawn at once: a few views' worth, far below the run's size

let pushed = 0;
function events(n) {
  return Array.from({length: n}, () => {
    const i = pushed++;
    return ev('NodeLog', RUN, {node_id: 'n' + (i % 5), level: i % 250 === 0 ? 'error' : 'info',
                               message: `#${i}# ${HOSTILE[i % HOSTILE.length]}`}, T0 + i);
  });
}
const wire = (list) => JSON.parse(JSON.stringify(list));

describe('a run too long to draw whole', () => {
  let monitor, browser, watch, page;
  const all = [];
  before(async () => {
    monitor = await startMonitor();
    for (let i = 0; i < N; i += BATCH) {
      const batch = events(Math.min(BATCH, N - i));
      all.push(...wire(batch));
      await monitor.push(batch);
    }
    ({browser, watch, page} = await openWatchedPage(monitor.url, {viewport: VIEW}));
    await showRun(page, RUN);
  });
  after(async () => {
    await browser?.close();
    await monitor?.stop();
  });

  const drawn = () => page.$$eval('#detail .ev', (els) => els.length);
  // Position in the list, as announced, and text of the focused row ([0, null] when no row has it).
  const focusedRow = () => page.evaluate(() => {
    const el = document.activeElement;
    return el?.classList.contains('ev') ? [Number(el.getAttribute('aria-posinset')), el.textContent] : [0, null];
  });

  test('scrolling reaches every row, the first and the last included, each literally, while few are drawn', async () => {
    assert.equal(await page.textContent('#detail .banner .brow > .muted'), `${N} events`);
    assert.ok(await drawn() < MAX_DRAWN);
    const reached = await scrollThroughRows(page);
    assert.equal(reached.size, N);
    assert.equal(reached.rows.length, N);
    const want = all.map(rowText);
    const wrong = reached.rows.map((r, k) => (r.text === want[k] ? null : k)).filter((k) => k !== null);
    assert.deepEqual(wrong, []);
    assert.ok(await drawn() < MAX_DRAWN);
    assert.equal(await page.getAttribute('#detail .righe', 'role'), 'list');
  });

  test('a search covers every event: counted, reached and marked, hostile search text included', async () => {
    for (const text of [PAYLOADS[3], '#20499#', '"level":"error"']) {
      const want = all.filter((e) => searchText(e).includes(text.toLowerCase()));
      assert.ok(want.length > 0, text);
      await page.fill('#q', text);
      await page.waitForFunction((t) => [...document.querySelectorAll('#detail .cerca > b')].some((b) => b.textContent === t),
                                 text, {timeout: POLL_MS * 3});
      assert.equal(await page.textContent('#detail .cerca > b'), String(want.length));
      const reached = await scrollThroughRows(page);
      assert.deepEqual(reached.rows.map((r) => r.text), want.map(rowText), text);
      assert.ok(reached.rows.every((r) => r.marks.length > 0 && r.marks.every((m) => m.toLowerCase() === text.toLowerCase())),
                text);
    }
    await page.fill('#q', '');
    await page.waitForFunction(() => document.querySelector('#detail .cerca') === null, null, {timeout: POLL_MS * 3});
  });

  test('the keyboard moves from row to row, past the drawn ones, to both ends', async () => {
    await page.focus('#detail .righe');
    await page.keyboard.press('Home');
    assert.deepEqual(await focusedRow(), [1, rowText(all[0])]);
    await page.keyboard.press('End');
    assert.deepEqual(await focusedRow(), [N, rowText(all[N - 1])]);
    await page.keyboard.press('ArrowUp');
    assert.deepEqual(await focusedRow(), [N - 1, rowText(all[N - 2])]);
    await page.keyboard.press('Home');
    // From the last row drawn, one step down draws the next row and moves the focus to it.
    const last = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#detail .ev')];
      rows.at(-1).focus();
      return Number(rows.at(-1).getAttribute('aria-posinset'));
    });
    assert.ok(last < N);
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await focusedRow(), [last + 1, rowText(all[last])]);
    const shown = await page.evaluate(() => {
      const a = document.activeElement.getBoundingClientRect(), b = document.getElementById('detail').getBoundingClientRect();
      return a.top >= b.top && a.bottom <= b.bottom;
    });
    assert.ok(shown, 'the focused row is in view');
    await page.keyboard.press('PageDown');
    const [paged] = await focusedRow();
    assert.ok(paged > last + 1, `PageDown moved to ${paged}`);
  });

  test('"/" and Ctrl-F from the rows go to the search field; Ctrl-F elsewhere is the browser\'s', async () => {
    await page.fill('#q', '#1');
    await page.waitForFunction(() => document.querySelector('#detail .cerca') !== null, null, {timeout: POLL_MS * 3});
    await page.focus('#detail .ev');
    await page.keyboard.press('Control+f');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, getSelection().toString() ||
                                                 document.activeElement.value.slice(document.activeElement.selectionStart,
                                                                                    document.activeElement.selectionEnd)]),
                     ['q', '#1']);
    await page.focus('#detail .righe');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'q');
    assert.equal(await page.inputValue('#q'), '#1');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Control+f');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'q');
    await page.fill('#q', '');
    await page.waitForFunction(() => document.querySelector('#detail .cerca') === null, null, {timeout: POLL_MS * 3});
  });

  test('a refresh keeps the scroll position, the focused row and a selection in the middle of the run', async () => {
    const before = await page.evaluate(async () => {
      const det = document.getElementById('detail');
      det.scrollTop = det.scrollHeight / 2;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const box = det.getBoundingClientRect();
      const rows = [...det.querySelectorAll('.ev')].filter((r) => r.getBoundingClientRect().top > box.top + 100);
      rows[0].focus({preventScroll: true});
      rows[0].__marker = 1;
      const range = document.createRange();
      range.selectNodeContents(rows[3]);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return {top: det.scrollTop, focused: rows[0].textContent, selection: getSelection().toString()};
    });
    await monitor.push(events(10));
    await page.waitForFunction((n) => document.querySelector('#detail .banner .brow > .muted').textContent === n + ' events',
                               N + 10, {timeout: POLL_MS * 4});
    const afterwards = await page.evaluate(() => ({
      top: document.getElementById('detail').scrollTop,
      focused: document.activeElement.textContent,
      same: document.activeElement.__marker === 1,
      selection: getSelection().toString(),
      size: document.activeElement.getAttribute('aria-setsize'),
    }));
    assert.deepEqual(afterwards, {...before, same: true, size: String(N + 10)});
    assert.equal(await page.textContent('#nuovi'), '10 new events');
  });

  test('nothing of the hostile content ran or broke the page', async () => {
    assert.deepEqual({problems: await watch.problems(), ran: await page.evaluate(() => window.__hits)},
                     {problems: [], ran: []});
  });
});
