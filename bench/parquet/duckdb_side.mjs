// DuckDB's side of the Parquet benchmark: reads each of our files into an in-memory table (every
// column decoded, as our reader decodes into a frame) and writes that table back with the same codec;
// medians of REPEAT runs, MB/s of the same data size as ours, by wall time and per CPU-second of the
// process (DuckDB's threads included).
//   node duckdb_side.mjs DIR DATA_MB REPEAT
import { createRequire } from 'node:module'
const require = createRequire(new URL('../../tests/peers/package.json', import.meta.url))
const { DuckDBInstance } = require('@duckdb/node-api')

const [dir, dataMb, repeat] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4] || 5)]
const db = await DuckDBInstance.create(':memory:')
const con = await db.connect()
const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)]
for (const codec of ['snappy', 'zstd']) {
  const file = `${dir}/ours_${codec}.parquet`
  const reads = []
  const writes = []
  const readCpu = []
  const writeCpu = []
  const cpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6 }
  for (let k = 0; k < repeat; k++) {
    await con.run('DROP TABLE IF EXISTS t')
    let t0 = performance.now()
    let c0 = cpu()
    await con.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${file}')`)
    reads.push((performance.now() - t0) / 1000)
    readCpu.push(cpu() - c0)
    t0 = performance.now()
    c0 = cpu()
    await con.run(`COPY t TO '${dir}/duckdb_${codec}.parquet' (FORMAT parquet, COMPRESSION '${codec}')`)
    writes.push((performance.now() - t0) / 1000)
    writeCpu.push(cpu() - c0)
  }
  const r = median(reads)
  const w = median(writes)
  const f = (x) => x.toFixed(0).padStart(4)
  console.log(`duckdb ${codec.padEnd(6)}                | write ${w.toFixed(3)} s = ${f(dataMb / w)} MB/s, per CPU-second ${f(dataMb / median(writeCpu))} MB | read ${r.toFixed(3)} s = ${f(dataMb / r)} MB/s, per CPU-second ${f(dataMb / median(readCpu))} MB`)
}
