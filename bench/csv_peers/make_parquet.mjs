// The Parquet input of bench/csv_peers/run.sh, written by DuckDB (snappy, its default row groups of
// 122,880 rows): ids, amounts, counts, dates, three text columns whose values are mostly distinct
// (their dictionaries overflow, so the chunks turn plain: Cyrillic names, hashes with nulls, notes)
// and one of 40 categories with nulls (kept as a dictionary).
//   node make_parquet.mjs ROWS OUTPUT.parquet
import { DuckDBInstance } from '@duckdb/node-api';

const [rows, output] = process.argv.slice(2);
if (!/^\d+$/.test(rows ?? '') || !output) {
  console.error('usage: node make_parquet.mjs ROWS OUTPUT.parquet');
  process.exit(2);
}
const con = await (await DuckDBInstance.create(':memory:')).connect();
await con.run(`COPY (SELECT i AS id,
    round((hash(i) % 10000000) / 100.0, 2)::DOUBLE AS amount,
    (hash(i * 7) % 1000)::INTEGER AS qty,
    DATE '2020-01-01' + (i % 2000)::INTEGER AS day,
    'Контрагент ' || (hash(i * 3) % 5000000)::VARCHAR AS name,
    'note ' || md5(i::VARCHAR) || ' / ' || (i % 977)::VARCHAR AS comment,
    CASE WHEN i % 11 = 0 THEN NULL ELSE 'cat_' || (i % 40)::VARCHAR END AS category,
    CASE WHEN i % 5 = 0 THEN NULL ELSE md5((i * 13)::VARCHAR) END AS ref
  FROM range(${rows}) t(i)) TO '${output.replaceAll("'", "''")}' (FORMAT parquet)`);
