// Two monitors in front of one PostgreSQL database, behind a real nginx that spreads the requests
// over both: a runner's retries reach either monitor and are stored once, a viewer following a
// run through the proxy gets the same answers and entity tags from both, and when one monitor
// goes the other serves everything. Skipped where PostgreSQL 15 is not installed.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {freePort, request, startMonitor} from '../browser/monitor.mjs';
import {postgresMissing, startPostgres} from '../browser/postgres.mjs';

const NGINX_START_MS = 10000;
const T0 = 1700000000000;
const missing = postgresMissing();

describe('two monitors behind nginx, one database', {skip: missing ?? false}, () => {
  let server, a, b, nginx, work, proxy;
  const monitorsSeen = new Set();

  const line = (ts, extra = {}) => JSON.stringify({type: 'NodeLog', run_id: 'shared', ts, ...extra});
  const push = (lines) => request(proxy + '/ingest', {method: 'POST', headers: {'Content-Type': 'application/x-ndjson'},
                                                       body: lines.join('\n') + '\n'});
  const get = async (urlPath, headers = {}) => {
    const res = await request(proxy + urlPath, {headers});
    if (res.headers['x-upstream']) monitorsSeen.add(res.headers['x-upstream']);
    return res;
  };

  before(async () => {
    server = await startPostgres();
    const url = server.createDatabase('behind_nginx');
    // The same data folder text on both, so that the run list reads the same from either; with
    // a database it is never created.
    const shared = {MONITOR_DATABASE_URL: url, MONITOR_DATA_DIR: path.join(os.tmpdir(), 'torvesk-unused-data')};
    a = await startMonitor({env: shared});
    b = await startMonitor({env: shared});
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'torvesk-two-'));
    const port = await freePort();
    proxy = `http://127.0.0.1:${port}`;
    fs.mkdirSync(path.join(work, 'logs'));
    fs.writeFileSync(path.join(work, 'nginx.conf'), `daemon off;
master_process off;
pid ${work}/nginx.pid;
error_log ${work}/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${work};
  proxy_temp_path ${work};
  fastcgi_temp_path ${work};
  uwsgi_temp_path ${work};
  scgi_temp_path ${work};
  upstream monitors {
    server 127.0.0.1:${a.port} max_fails=0;
    server 127.0.0.1:${b.port} max_fails=0;
  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://monitors;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $http_host;
      proxy_next_upstream error timeout non_idempotent;
      add_header X-Upstream $upstream_addr always;
    }
  }
}
`);
    nginx = spawn('nginx', ['-p', work, '-c', path.join(work, 'nginx.conf')], {stdio: ['ignore', 'ignore', 'pipe']});
    let stderr = '';
    nginx.stderr.on('data', (c) => (stderr += c));
    const deadline = Date.now() + NGINX_START_MS;
    for (;;) {
      try {
        await request(proxy + '/api/runs');
        break;
      } catch (e) {
        if (Date.now() > deadline || nginx.exitCode !== null) throw new Error('nginx did not start: ' + stderr);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  });

  after(async () => {
    if (nginx && nginx.exitCode === null) {
      const gone = new Promise((r) => nginx.once('exit', r));
      nginx.kill('SIGTERM');
      await gone;
    }
    await a?.stop();
    await b?.stop();
    server?.stop();
    if (work) fs.rmSync(work, {recursive: true, force: true});
  });

  test('retries reaching either monitor are stored once, numbered in order', async () => {
    const batch = [line(T0 + 1), line(T0 + 2), line(T0 + 3)];
    for (let i = 0; i < 4; i++) assert.equal((await push(batch)).status, 200);
    const read = await get('/api/runs/shared?after=0');
    const answer = JSON.parse(read.body.toString());
    assert.deepEqual(answer.events.map((e) => e.ts), [T0 + 1, T0 + 2, T0 + 3]);
    assert.deepEqual([answer.first, answer.next, answer.oldest, answer.held], [1, 3, 1, 3]);
  });

  test('a viewer following through the proxy gets the same answers and tags from both', async () => {
    let cursor = JSON.parse((await get('/api/runs/shared?after=0')).body.toString()).next;
    let tag = null;
    for (let round = 0; round < 6; round++) {
      if (round % 2 === 0) assert.equal((await push([line(T0 + 10 + round, {round})])).status, 200);
      const res = await get(`/api/runs/shared?after=${cursor}`, tag ? {'If-None-Match': tag} : {});
      if (round % 2 === 0) {
        assert.equal(res.status, 200, `round ${round}`);
        const answer = JSON.parse(res.body.toString());
        assert.equal(answer.first, cursor + 1);
        assert.deepEqual(answer.events.map((e) => e.round), [round]);
        cursor = answer.next;
        tag = res.headers.etag;
      } else {
        assert.equal(res.status, 304, `round ${round}: nothing new, whichever monitor answers`);
      }
    }
    assert.equal(monitorsSeen.size, 2, 'both monitors answered');
    const lists = [(await get('/api/runs')).body.toString(), (await get('/api/runs')).body.toString()];
    assert.equal(lists[0], lists[1]);
  });

  test('with one monitor gone the other takes every push and read', async () => {
    await b.stop();
    b = null;
    for (let i = 0; i < 4; i++) assert.equal((await push([line(T0 + 100 + i)])).status, 200);
    const answer = JSON.parse((await get('/api/runs/shared?after=0')).body.toString());
    assert.deepEqual(answer.events.slice(-4).map((e) => e.ts), [T0 + 100, T0 + 101, T0 + 102, T0 + 103]);
    assert.equal(answer.next, answer.held);
  });
});
