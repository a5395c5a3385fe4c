// DuckDB reading the benchmark's JSON files into a table, timed: node duckdb_read.mjs DIR THREADS RUNS.
// Prints one line per file with the best time of RUNS and the rows read.
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync } from 'node:fs';

const [dir, threads = '1', runs = '3'] = process.argv.slice(2);
const instance = await DuckDBInstance.create(':memory:', { threads: String(threads) });
const con = await instance.connect();
for (const [label, file, fn] of [['json document', 'data.json', 'read_json'], ['json lines', 'data.jsonl', 'read_ndjson']]) {
  const path = `${dir}/${file}`;
  const mb = statSync(path).size / 1048576;
  let best = Infinity;
  let rows = 0;
  for (let i = 0; i < Number(runs); i++) {
    await con.run('DROP TABLE IF EXISTS t');
    const t0 = process.hrtime.bigint();
    await con.run(`CREATE TABLE t AS SELECT * FROM ${fn}('${path}', maximum_object_size=104857600)`);
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    best = Math.min(best, s);
    const r = await con.runAndReadAll('SELECT count(*) FROM t');
    rows = Number(r.getRows()[0][0]);
  }
  console.log(`duckdb ${label.padEnd(14)} threads=${threads} ${mb.toFixed(1).padStart(8)} MB  ${String(rows).padStart(9)} rows  ${best.toFixed(3)} s  ${(mb / best).toFixed(1).padStart(8)} MB/s`);
}
