// DuckDB side of the plugin steps benchmark: builds the same generated table as plugins_bench and
// times the equivalent SQL for each step and for the whole pipeline (best of three, table in memory).
// Usage: node duckdb_peer.mjs ROWS THREADS (run from tests/peers so that @duckdb/node-api resolves).
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const rows = Number(process.argv[2] || 10000000);
const threads = String(process.argv[3] || 1);
const instance = await DuckDBInstance.create(':memory:', { threads });
const conn = await instance.connect();
await conn.run(`CREATE TABLE t AS SELECT i AS id, (i * 7919) % 100003 - 50000 AS a,
  CAST((i * 104729) % 10007 AS DOUBLE) / 100 AS b, 'g' || ((i * 31) % 1000) AS g FROM range(${rows}) r(i)`);

async function best(sql) {
  let ms = Infinity;
  for (let r = 0; r < 3; r++) {
    const t0 = performance.now();
    await conn.run(sql);
    ms = Math.min(ms, performance.now() - t0);
  }
  return ms;
}

const out = { rows, threads: Number(threads) };
out.kernel_arith_ms = await best('CREATE OR REPLACE TEMP TABLE k AS SELECT a * 2 + b AS c FROM t');
out.kernel_compare_ms = await best('CREATE OR REPLACE TEMP TABLE k AS SELECT a > -20000 AS c FROM t');
out.step_filter_ms = await best('CREATE OR REPLACE TEMP TABLE f AS SELECT * FROM t WHERE a > -20000 AND b < 80');
out.step_assign_ms = await best('CREATE OR REPLACE TEMP TABLE fa AS SELECT *, a * 2 + b AS c FROM f');
out.step_sort_ms = await best('CREATE OR REPLACE TEMP TABLE s AS SELECT * FROM fa ORDER BY c');
out.step_aggregate_ms = await best(
  'CREATE OR REPLACE TEMP TABLE gr AS SELECT g, sum(c) AS s, count(*) AS n, avg(a) AS m FROM s GROUP BY g');
out.pipeline_ms = await best(`CREATE OR REPLACE TEMP TABLE p AS SELECT g, sum(c) AS s, count(*) AS n, avg(a) AS m
  FROM (SELECT g, a, a * 2 + b AS c FROM t WHERE a > -20000 AND b < 80) GROUP BY g`);
const kept = await conn.runAndReadAll('SELECT count(*) FROM f');
const groups = await conn.runAndReadAll('SELECT count(*) FROM gr');
out.kept_rows = Number(kept.getRows()[0][0]);
out.groups = Number(groups.getRows()[0][0]);
for (const k of Object.keys(out)) if (k.endsWith('_ms')) out[k] = Math.round(out[k] * 10) / 10;
console.log(JSON.stringify(out));
