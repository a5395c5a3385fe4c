// A peer converting a CSV file (or a JSON Lines file, by its extension .jsonl or .ndjson, a JSON
// document, by .json (DuckDB only), or a Parquet file, by .parquet) to a JSON array of records, for the
// side-by-side benchmarks:
//   node csv_to_json.mjs polars|duckdb INPUT.csv|INPUT.jsonl|INPUT.json|INPUT.parquet OUTPUT.json
// polars (nodejs-polars) and DuckDB (@duckdb/node-api) each use every core, as they do by default.
// Prints the rows read; the caller times the whole process.
import { statSync } from 'node:fs';

const [tool, input, output] = process.argv.slice(2);
const lines = /\.(jsonl|ndjson)$/i.test(input ?? '');
const parquet = /\.parquet$/i.test(input ?? '');
const jsonDoc = /\.json$/i.test(input ?? '');
if (!tool || !input || !output) {
  console.error('usage: node csv_to_json.mjs polars|duckdb INPUT OUTPUT');
  process.exit(2);
}
if (tool === 'polars') {
  const pl = (await import('nodejs-polars')).default;
  // This polars' binding reads JSON Lines only through its lazy scan.
  const df = lines ? pl.scanJson(input).collectSync() : parquet ? pl.readParquet(input) : pl.readCSV(input);
  df.writeJSON(output, { format: 'json' });
  console.log(`${df.height} rows`);
} else if (tool === 'duckdb') {
  const { DuckDBInstance } = await import('@duckdb/node-api');
  const instance = await DuckDBInstance.create(':memory:');
  const con = await instance.connect();
  const quote = (s) => `'${s.replaceAll("'", "''")}'`;
  // COPY answers the number of rows it wrote: the file is read once.
  const r = await con.runAndReadAll(
    `COPY (SELECT * FROM ${lines ? 'read_ndjson' : parquet ? 'read_parquet' : jsonDoc ? 'read_json' : 'read_csv'}(${quote(input)})) TO ${quote(output)} (FORMAT json, ARRAY true)`);
  console.log(`${r.getRows()[0][0]} rows`);
} else {
  console.error(`unknown tool ${tool}`);
  process.exit(2);
}
if (statSync(output).size === 0) {
  console.error('empty output');
  process.exit(1);
}
