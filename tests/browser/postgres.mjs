// A real PostgreSQL 15 server for the tests of the database store: initdb and pg_ctl in a
// temporary folder (as the "postgres" user when run as root: the server refuses root), on a free
// loopback port; stopped through pg_ctl, which finds it by the pid in its folder.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {freePort} from './monitor.mjs';

const BIN = '/usr/lib/postgresql/15/bin';  // Debian's postgresql-15
const COMMAND_TIMEOUT_MS = 60000;          // initdb takes a few seconds here

// Why no server can run here, or null.
export function postgresMissing() {
  for (const name of ['initdb', 'pg_ctl', 'postgres']) {
    if (!fs.existsSync(path.join(BIN, name))) return `PostgreSQL 15 is not installed (${BIN}/${name})`;
  }
  if (!fs.existsSync('/usr/bin/psql')) return 'psql is not installed';
  return null;
}

const asRoot = process.getuid && process.getuid() === 0;

function run(program, args) {
  const [file, argv] = asRoot ? ['/usr/sbin/runuser', ['-u', 'postgres', '--', program, ...args]]
                              : [program, args];
  return execFileSync(file, argv, {timeout: COMMAND_TIMEOUT_MS, stdio: ['ignore', 'pipe', 'pipe']}).toString();
}

export async function startPostgres() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'torvesk-pg-'));
  fs.chmodSync(folder, 0o755);
  const cluster = path.join(folder, 'cluster');
  fs.mkdirSync(cluster);
  if (asRoot) run('/usr/bin/true', []);  // runuser works
  if (asRoot) execFileSync('/usr/bin/chown', ['postgres', cluster]);
  run(path.join(BIN, 'initdb'), ['-D', cluster, '-A', 'trust', '-U', 'postgres', '-E', 'UTF8', '--locale=C',
                                 '--no-sync']);
  const port = await freePort();
  run(path.join(BIN, 'pg_ctl'), ['-D', cluster, '-l', path.join(cluster, 'log'), '-w', '-o',
                                 `-p ${port} -k ${cluster} -c listen_addresses=127.0.0.1 -c fsync=off`, 'start']);
  const url = (db) => `postgresql://postgres@127.0.0.1:${port}/${db}`;
  return {
    url,
    // A new, empty database; names come from the tests (plain lower-case identifiers).
    createDatabase(name) {
      run('/usr/bin/psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-d', url('postgres'), '-c', `CREATE DATABASE ${name}`]);
      return url(name);
    },
    stop() {
      try {
        run(path.join(BIN, 'pg_ctl'), ['-D', cluster, '-m', 'immediate', '-w', 'stop']);
      } finally {
        fs.rmSync(folder, {recursive: true, force: true});
      }
    },
  };
}
