// Parquet test peer: DuckDB and the hyparquet pair write fixture files and read any Parquet file back
// as rows of canonical JSON values, so the C++ tests compare our reader and writer with them.
//
//   node parquet_peer.mjs fixtures DIR         write the fixture set into DIR (prints the file names)
//   node parquet_peer.mjs duckdb FILE...       {"FILE": {"columns": [...], "rows": [[...], ...]}, ...}
//   node parquet_peer.mjs hyparquet FILE...    the same, read by hyparquet
//   node parquet_peer.mjs stamps-write FILE    timestamps in every unit and a zoned one (see stampsQuery)
//   node parquet_peer.mjs stamps-read FILE     {"columns", "units", "utc", "rows"}: each timestamp column's
//                                              unit and UTC adjustment as the file declares them, and its
//                                              values as DuckDB reads them, with all the unit's digits
//
// Canonical values: null; booleans; 8/16/32-bit integers as numbers; 64-bit integers, decimals and
// UUIDs as strings; floats as numbers (NaN/Infinity as strings); dates "YYYY-MM-DD"; timestamps
// "YYYY-MM-DD HH:MM:SS.ffffff" (UTC for UTC-adjusted ones); times "HH:MM:SS.ffffff"; lists as arrays,
// structs as objects, maps as arrays of {key, value}.
import { DuckDBInstance, DuckDBTypeId as ID } from '@duckdb/node-api'
import { parquetMetadata, parquetReadObjects, parquetSchema } from 'hyparquet'
import { compressors } from 'hyparquet-compressors'
import { parquetWriteBuffer } from 'hyparquet-writer'
import fs from 'node:fs'
import path from 'node:path'

const ROWS = 3000

function typesQuery(rows) {
  return `SELECT
    CASE WHEN i % 7 = 0 THEN NULL ELSE i % 2 = 0 END AS b,
    (i % 100 - 50)::TINYINT AS i8,
    (i * 37 % 30000 - 15000)::SMALLINT AS i16,
    CASE WHEN i % 5 = 0 THEN NULL ELSE (i * 7919 - 500000)::INTEGER END AS i32,
    (i::BIGINT * 1000000007 - 4000000000000)::BIGINT AS i64,
    (i % 250)::UTINYINT AS u8,
    (i * 13 % 65000)::USMALLINT AS u16,
    (i::BIGINT * 104729 % 4294967295)::UINTEGER AS u32,
    (i::UBIGINT * 1844674407370955)::UBIGINT AS u64,
    (i / 7.0)::FLOAT AS f32,
    CASE WHEN i % 11 = 0 THEN NULL ELSE i / 3.0 - 100 END::DOUBLE AS f64,
    ('s' || (i % 50))::VARCHAR AS dict_str,
    CASE WHEN i % 13 = 0 THEN NULL ELSE md5(i::VARCHAR) || 'é' || repeat('ж', i % 4) END AS plain_str,
    DATE '1960-01-01' + (i * 17 % 40000)::INTEGER AS d,
    TIMESTAMP '1965-02-03 04:05:06.123456' + to_microseconds(i::BIGINT * 3600000123) AS ts,
    (TIMESTAMP '2001-02-03 04:05:06' + to_seconds(i))::TIMESTAMP_MS AS ts_ms,
    (TIMESTAMP '2001-02-03 04:05:06.123456' + to_microseconds(i))::TIMESTAMP_NS AS ts_ns,
    TIMESTAMPTZ '2020-01-01 00:00:00+00' + to_microseconds(i::BIGINT * 1000001) AS ts_tz,
    TIME '00:00:00' + to_microseconds((i::BIGINT * 1234567) % 86400000000) AS t,
    ((i % 79) / 8.0)::DECIMAL(4,3) AS dec16,
    (i * 3.14 - 900)::DECIMAL(9,2) AS dec32,
    (i * 1234.5678 - 10000)::DECIMAL(18,4) AS dec64,
    (i::HUGEINT * 123456789012345678 - 99)::DECIMAL(38,6) AS dec128,
    CASE WHEN i % 9 = 0 THEN NULL ELSE md5(i::VARCHAR)::UUID END AS id
  FROM range(${rows}) t(i)`
}

const nestedQuery = `SELECT i AS id,
    CASE WHEN i % 4 = 0 THEN NULL ELSE [i, i + 1, NULL] END AS int_list,
    CASE WHEN i % 3 = 0 THEN [] ELSE ['a' || i, 'b'] END AS str_list,
    {'x': i, 'y': CASE WHEN i % 2 = 0 THEN NULL ELSE 'v' || i END} AS st,
    CASE WHEN i % 5 = 0 THEN NULL ELSE {'inner': [i, 2 * i], 'name': 'n' || i} END AS st_list,
    [[i], [], NULL, [i, i]] AS nested_list,
    CASE WHEN i % 6 = 0 THEN NULL ELSE [{'k': i, 'v': 'x'}, NULL] END AS list_of_struct,
    MAP {'a': i, 'b': i + 1} AS m
  FROM range(700) t(i)`

async function writeFixtures(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const db = await DuckDBInstance.create(':memory:')
  const con = await db.connect()
  const written = []
  const copy = async (name, query, opts) => {
    const file = path.join(dir, name + '.parquet')
    await con.run(`COPY (${query}) TO '${file}' (FORMAT parquet, ${opts})`)
    written.push(file)
  }
  for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd', 'brotli', 'lz4_raw']) {
    await copy(`duckdb_types_${codec}_v1`, typesQuery(ROWS), `COMPRESSION '${codec}', ROW_GROUP_SIZE 1024`)
  }
  for (const codec of ['snappy', 'zstd', 'uncompressed']) {
    await copy(`duckdb_types_${codec}_v2`, typesQuery(ROWS), `COMPRESSION '${codec}', PARQUET_VERSION V2, ROW_GROUP_SIZE 2048`)
  }
  await copy('duckdb_nested_snappy_v1', nestedQuery, `COMPRESSION 'snappy'`)
  await copy('duckdb_nested_zstd_v2', nestedQuery, `COMPRESSION 'zstd', PARQUET_VERSION V2, ROW_GROUP_SIZE 256`)
  await copy('duckdb_empty', typesQuery(0), `COMPRESSION 'snappy'`)
  await copy('duckdb_interval', `SELECT i AS id,
      CASE WHEN i % 7 = 0 THEN NULL ELSE to_months(i % 30) + to_days(i % 40) + to_milliseconds(i * 12345) END AS span,
      CASE WHEN i % 2 = 0 THEN INTERVAL 0 SECONDS ELSE to_days(i) END AS days_only
    FROM range(500) t(i)`, `COMPRESSION 'snappy'`)

  // hyparquet-writer: its own page layout and every encoding it offers.
  const n = 2500
  const ints = Array.from({ length: n }, (_, i) => (i % 17 === 0 ? null : i * 7 - 3000))
  const bigs = Array.from({ length: n }, (_, i) => BigInt(i) * 123456789013n - 99999999999n)
  const dbls = Array.from({ length: n }, (_, i) => i / 7 - 50.5)
  const flts = Array.from({ length: n }, (_, i) => Math.fround(i / 3))
  const strs = Array.from({ length: n }, (_, i) => (i % 19 === 0 ? null : `prefix-${Math.floor(i / 3)}-ключ`))
  const bools = Array.from({ length: n }, (_, i) => (i % 23 === 0 ? null : i % 3 === 0))
  const stamps = Array.from({ length: n }, (_, i) => new Date(Date.UTC(1999, 11, 31) + i * 3600_123))
  const uuids = Array.from({ length: n }, (_, i) => `${(i + 0x10000000).toString(16)}-0000-4000-8000-${(i * 7919).toString(16).padStart(12, '0')}`)
  const halves = Array.from({ length: n }, (_, i) => (i % 64) / 4 - 8)
  const columns = (enc) => [
    { name: 'i32', data: ints, type: 'INT32', encoding: enc.int },
    { name: 'i64', data: bigs, type: 'INT64', encoding: enc.int },
    { name: 'f64', data: dbls, type: 'DOUBLE', encoding: enc.float },
    { name: 'f32', data: flts, type: 'FLOAT', encoding: enc.float },
    { name: 'txt', data: strs, type: 'STRING', encoding: enc.text },
    { name: 'flag', data: bools, type: 'BOOLEAN', encoding: enc.bool },
    { name: 'ts', data: stamps, type: 'TIMESTAMP' },
    { name: 'uuid', data: uuids, type: 'UUID' },
    { name: 'half', data: halves, type: 'FLOAT16' },
  ]
  const sets = {
    plain: { int: 'PLAIN', float: 'PLAIN', text: 'PLAIN', bool: 'PLAIN' },
    dict: { int: 'RLE_DICTIONARY', float: 'RLE_DICTIONARY', text: 'RLE_DICTIONARY', bool: 'RLE' },
    delta: { int: 'DELTA_BINARY_PACKED', float: 'BYTE_STREAM_SPLIT', text: 'DELTA_LENGTH_BYTE_ARRAY', bool: 'RLE' },
    prefix: { int: 'DELTA_BINARY_PACKED', float: 'BYTE_STREAM_SPLIT', text: 'DELTA_BYTE_ARRAY', bool: 'PLAIN' },
  }
  for (const [name, enc] of Object.entries(sets)) {
    for (const codec of ['SNAPPY', 'UNCOMPRESSED']) {
      const buf = parquetWriteBuffer({ columnData: columns(enc), codec, rowGroupSize: 1000, pageSize: 4096 })
      const file = path.join(dir, `hyparquet_${name}_${codec.toLowerCase()}.parquet`)
      fs.writeFileSync(file, Buffer.from(buf))
      written.push(file)
    }
  }
  console.log(JSON.stringify(written))
}

// DuckDB: a canonicalising SELECT built from each column's type.
function canon(expr, t, depth = 0) {
  const v = `x${depth}`
  switch (t.typeId) {
    case ID.BIGINT: case ID.UBIGINT: case ID.HUGEINT: case ID.UHUGEINT: case ID.DECIMAL: case ID.UUID: case ID.DATE:
      return `CAST(${expr} AS VARCHAR)`
    case ID.TIMESTAMP: case ID.TIMESTAMP_MS: case ID.TIMESTAMP_NS: case ID.TIMESTAMP_S:
      return `strftime(CAST(${expr} AS TIMESTAMP), '%Y-%m-%d %H:%M:%S.%f')`
    case ID.TIMESTAMP_TZ:
      return `strftime(timezone('UTC', ${expr}), '%Y-%m-%d %H:%M:%S.%f')`
    case ID.TIME:
      return `strftime(DATE '1970-01-01' + ${expr}, '%H:%M:%S.%f')`
    case ID.FLOAT:
      return `CAST(${expr} AS DOUBLE)`
    case ID.INTERVAL:
      return intervalIso(expr)
    case ID.LIST:
      return `list_transform(${expr}, ${v} -> ${canon(v, t.valueType, depth + 1)})`
    case ID.STRUCT: {
      const fields = t.entryNames.map((n, i) => `"${n}" := ${canon(`${expr}."${n}"`, t.entryTypes[i], depth + 1)}`)
      return `CASE WHEN ${expr} IS NULL THEN NULL ELSE struct_pack(${fields.join(', ')}) END`
    }
    case ID.MAP:
      return `list_transform(map_entries(${expr}), ${v} -> struct_pack(key := ${canon(`${v}.key`, t.keyType, depth + 1)}, value := ${canon(`${v}.value`, t.valueType, depth + 1)}))`
    default:
      return expr
  }
}

// An INTERVAL as an ISO 8601 duration: P1Y2M3DT4H5M6.5S, a zero span as P0D.
function intervalIso(e) {
  const part = (unit, suffix, mod) =>
    `CASE WHEN datepart('${unit}', ${e})${mod} <> 0 THEN CAST(datepart('${unit}', ${e})${mod} AS VARCHAR) || '${suffix}' ELSE '' END`
  const ms = `(datepart('millisecond', ${e}) % 1000)`
  const secs = `CASE WHEN datepart('second', ${e}) <> 0 OR ${ms} <> 0 THEN CAST(datepart('second', ${e}) AS VARCHAR) ||
      CASE WHEN ${ms} <> 0 THEN '.' || rtrim(lpad(CAST(${ms} AS VARCHAR), 3, '0'), '0') ELSE '' END || 'S' ELSE '' END`
  const time = `${part('hour', 'H', '')} || ${part('minute', 'M', '')} || ${secs}`
  return `CASE WHEN ${e} IS NULL THEN NULL WHEN ${e} = INTERVAL 0 SECONDS THEN 'P0D' ELSE 'P' || ${part('year', 'Y', '')} ||
      ${part('month', 'M', '')} || ${part('day', 'D', '')} || CASE WHEN (${time}) <> '' THEN 'T' || ${time} ELSE '' END END`
}

function jsonable(v) {
  if (typeof v === 'number' && !Number.isFinite(v)) return String(v)
  if (Array.isArray(v)) return v.map(jsonable)
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, jsonable(x)]))
  return v
}

async function duckdbRead(files) {
  const db = await DuckDBInstance.create(':memory:')
  const con = await db.connect()
  const out = {}
  for (const file of files) {
    const probe = await con.runAndReadAll(`SELECT * FROM read_parquet('${file}') LIMIT 0`)
    const names = probe.columnNames()
    const types = probe.columnTypes()
    const select = names.map((n, i) => `${canon(`"${n}"`, types[i])} AS "${n}"`).join(', ')
    const reader = await con.runAndReadAll(`SELECT ${select || '*'} FROM read_parquet('${file}')`)
    out[file] = { columns: names, types: types.map(String), rows: jsonable(reader.getRowsJson()) }
  }
  return out
}

const pad = (n, w = 2) => String(n).padStart(w, '0')
function dateText(days) {
  const d = new Date(Number(days) * 86400000)
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`
}
function microsText(us) {
  us = BigInt(us)
  const day = us >= 0n ? us / 86400000000n : -((-us + 86399999999n) / 86400000000n)
  const rest = us - day * 86400000000n
  const secs = rest / 1000000n
  const frac = rest % 1000000n
  return `${dateText(day)} ${pad(secs / 3600n)}:${pad((secs / 60n) % 60n)}:${pad(secs % 60n)}.${pad(frac, 6)}`
}
function hyparquetValue(v) {
  if (v === null || v === undefined) return null
  if (typeof v === 'bigint') return String(v)
  if (typeof v === 'number') return Number.isFinite(v) ? v : String(v)
  if (Array.isArray(v)) return v.map(hyparquetValue)
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex')
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, hyparquetValue(x)]))
  return v
}

async function hyparquetRead(files) {
  const parsers = {
    dateFromDays: (d) => dateText(d),
    timestampFromMilliseconds: (ms) => microsText(BigInt(ms) * 1000n),
    timestampFromMicroseconds: (us) => microsText(us),
    timestampFromNanoseconds: (ns) => {
      ns = BigInt(ns)
      return microsText(ns >= 0n ? ns / 1000n : -((-ns + 999n) / 1000n))
    },
    stringFromBytes: (b) => (b === undefined ? b : new TextDecoder().decode(b)),
    jsonFromBytes: (b) => new TextDecoder().decode(b),
    uuidFromBytes: (b) => {
      const h = Buffer.from(b).toString('hex')
      return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`
    },
    geometryFromBytes: (b) => b,
    geographyFromBytes: (b) => b,
  }
  const out = {}
  for (const file of files) {
    const bytes = fs.readFileSync(file)
    const ab = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength)
    const meta = parquetMetadata(ab)
    const top = parquetSchema(meta).children
    const names = top.map((c) => c.element.name)
    // hyparquet leaves TIME values as their raw counts: turn top-level ones into the canonical text.
    const timeUnit = top.map((c) => (c.element.logical_type?.type === 'TIME' ? c.element.logical_type.unit : null))
    const objs = await parquetReadObjects({ file: ab, compressors, parsers })
    out[file] = {
      columns: names,
      rows: objs.map((o) => names.map((n, i) => {
        const v = o[n]
        if (timeUnit[i] && v !== null && v !== undefined) {
          const us = timeUnit[i] === 'MILLIS' ? BigInt(v) * 1000n : timeUnit[i] === 'NANOS' ? BigInt(v) / 1000n : BigInt(v)
          return microsText(us).slice(11)
        }
        return hyparquetValue(v)
      })),
    }
  }
  return out
}

// Timestamps with nine, three and six fraction digits (and whole seconds, dates before 1970, nulls),
// and the same instants as zone-aware values written at +03:00.
const stampsQuery = `WITH s AS (SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE
      (CASE WHEN i % 5 = 1 THEN '1965-03-0' ELSE '2024-01-2' END || (i % 9 + 1)::VARCHAR || ' ' ||
       lpad((i % 24)::VARCHAR, 2, '0') || ':30:' || lpad((i % 60)::VARCHAR, 2, '0') ||
       CASE WHEN i % 4 = 0 THEN '' ELSE '.' || lpad(((i * 123456789) % 1000000000)::VARCHAR, 9, '0') END)::TIMESTAMP_NS
    END AS ns FROM range(60) t(i))
  SELECT i AS id, ns, ns::TIMESTAMP::TIMESTAMP_MS AS ms, ns::TIMESTAMP AS us,
    (strftime(ns::TIMESTAMP, '%Y-%m-%d %H:%M:%S.%f') || '+03:00')::TIMESTAMPTZ AS tz
  FROM s ORDER BY i`

async function stampsWrite(file) {
  const db = await DuckDBInstance.create(':memory:')
  const con = await db.connect()
  await con.run(`COPY (${stampsQuery}) TO '${file}' (FORMAT parquet)`)
}

async function stampsRead(file) {
  const db = await DuckDBInstance.create(':memory:')
  const con = await db.connect()
  const schema = await con.runAndReadAll(`SELECT name, logical_type FROM parquet_schema('${file}') WHERE logical_type LIKE 'TimestampType%'`)
  const columns = [], units = [], utc = [], select = []
  for (const [name, logical] of schema.getRowsJson()) {
    const unit = /MILLIS=MilliSeconds/.test(logical) ? 'MILLIS' : /NANOS=NanoSeconds/.test(logical) ? 'NANOS' : 'MICROS'
    const adjusted = /isAdjustedToUTC=1/.test(logical)
    const digits = unit === 'MILLIS' ? '%g' : unit === 'NANOS' ? '%n' : '%f'
    const value = adjusted ? `timezone('UTC', "${name}")` : `"${name}"`
    columns.push(name)
    units.push(unit)
    utc.push(adjusted)
    select.push(`strftime(${value}, '%Y-%m-%d %H:%M:%S.${digits}')`)
  }
  const reader = await con.runAndReadAll(`SELECT ${select.join(', ')} FROM read_parquet('${file}')`)
  return { columns, units, utc, rows: reader.getRowsJson() }
}

const [cmd, ...args] = process.argv.slice(2)
if (cmd === 'fixtures') await writeFixtures(args[0])
else if (cmd === 'duckdb') console.log(JSON.stringify(await duckdbRead(args)))
else if (cmd === 'hyparquet') console.log(JSON.stringify(await hyparquetRead(args)))
else if (cmd === 'stamps-write') await stampsWrite(args[0])
else if (cmd === 'stamps-read') console.log(JSON.stringify(await stampsRead(args[0])))
else {
  console.error('usage: parquet_peer.mjs fixtures DIR | duckdb FILE... | hyparquet FILE...')
  process.exit(2)
}
