// What the node system tests share: a tally of checks, a free loopback port, and a gridwell-api
// process started in a folder with extra environment and waited for until /ready answers.
import { spawn } from 'node:child_process';
import net from 'node:net';

const tally = { passed: 0, failed: 0 };
export function check(cond, what) {
  if (cond) { tally.passed++; return; }
  tally.failed++;
  console.error('FAIL: ' + what);
}
// Prints the tally (and the tail of the service's output after a failure); the exit status to use.
export function finish(output = '') {
  if (tally.failed && output) console.error('gridwell-api output:\n' + output.slice(-3000));
  console.log(`${tally.passed} passed, ${tally.failed} failed`);
  return tally.failed ? 1 : 0;
}
export function checksSoFar() { return tally.passed + tally.failed; }

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
    srv.on('error', reject);
  });
}

// { port, base, proc, output }: the rate limiter is off unless `env` turns it on.
export async function startApi(apiBin, cwd, env = {}) {
  const port = await freePort();
  const p = { port, base: `http://127.0.0.1:${port}`, output: '' };
  p.proc = spawn(apiBin, [], {
    cwd,
    env: { PATH: process.env.PATH, SERVER_HOST: '127.0.0.1', SERVER_PORT: String(port), SECURITY_RATE_LIMITER_ENABLED: 'false',
           ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  p.proc.stdout.on('data', (d) => { p.output += d; });
  p.proc.stderr.on('data', (d) => { p.output += d; });
  for (let i = 0; i < 150; i++) {
    if (p.proc.exitCode !== null) throw new Error('gridwell-api exited: ' + p.output.slice(-2000));
    try { if ((await fetch(p.base + '/ready')).status === 200) return p; } catch { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('gridwell-api did not become ready');
}

export async function stopApi(p) {
  if (!p) return;
  p.proc.kill('SIGTERM');
  await new Promise((r) => (p.proc.exitCode !== null ? r() : p.proc.on('exit', r)));
}
