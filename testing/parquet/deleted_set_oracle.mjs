// Independent readers of Parquet files for the deleted-set tests.
//
//   node deleted_set_oracle.mjs inspect FILE
//     prints one JSON object: the file as hyparquet and DuckDB read it (schema,
//     codecs, row groups, key-value keys, row count and a hash of the rows in
//     order), the page indexes as hyparquet reads them, and the ARROW:schema
//     entry as the Arrow library decodes it.
//   node deleted_set_oracle.mjs duckdb-write DIR
//     writes DuckDB's own files into DIR (see `fixtures` below) and prints the
//     page encodings DuckDB chose for each.
//   node deleted_set_oracle.mjs duckdb-rewrite IN OUT
//     has DuckDB write IN's "handle" column as a BLOB column to OUT (Snappy,
//     row groups of 1,048,576), for the size comparison of the benchmark.
//
// Row hash: FNV-1a (32 bits) over every row's 4-byte little-endian length
// followed by its bytes; the C++ tests compute the same.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { arrow, duckdb, hyparquet } from './peers.mjs'

function fnv(rows) {
  let h = 0x811c9dc5
  const step = (b) => { h = Math.imul(h ^ b, 0x01000193) >>> 0 }
  for (const r of rows) {
    const n = r.length
    step(n & 0xff); step((n >>> 8) & 0xff); step((n >>> 16) & 0xff); step((n >>> 24) & 0xff)
    for (let i = 0; i < n; i++) step(r[i])
  }
  return h
}

const hex = (b) => Buffer.from(b).toString('hex')

async function withDuck(fn) {
  const { DuckDBInstance } = await duckdb()
  const inst = await DuckDBInstance.create(':memory:', { threads: '1' })
  const c = await inst.connect()
  try { return await fn(c) } finally { c.closeSync?.(); inst.closeSync?.() }
}

async function rowsOf(c, sql) {
  const r = await c.runAndReadAll(sql)
  return r.getRowObjectsJson()
}

async function inspect(file) {
  const { parquetMetadata, parquetReadObjects, readColumnIndex, readOffsetIndex } = await hyparquet()
  const buf = readFileSync(file)
  const ab = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
  const meta = parquetMetadata(ab)
  const out = {}
  out.hyparquet = {
    schema: meta.schema.slice(1).map((e) => ({
      name: e.name, type: e.type ?? null, repetition: e.repetition_type ?? null,
      converted: e.converted_type ?? null, logical: e.logical_type?.type ?? null,
    })),
    kv_keys: (meta.key_value_metadata ?? []).map((kv) => kv.key),
    num_rows: Number(meta.num_rows),
    row_groups: meta.row_groups.map((g) => ({
      rows: Number(g.num_rows),
      codecs: g.columns.map((c) => c.meta_data.codec),
      encodings: g.columns.map((c) => c.meta_data.encodings),
      min: hex(g.columns[0].meta_data.statistics?.min_value ?? []),
      max: hex(g.columns[0].meta_data.statistics?.max_value ?? []),
    })),
  }
  const rows = meta.num_rows > 0n || meta.num_rows > 0
    ? (await parquetReadObjects({ file: ab, utf8: false })).map((r) => r.handle)
    : []
  out.hyparquet.count = rows.length
  out.hyparquet.hash = fnv(rows)

  // The page indexes of every row group.
  const asHex = { stringFromBytes: (b) => hex(b ?? []) }
  out.pages = meta.row_groups.map((g) => {
    const c = g.columns[0]
    const at = (o, n) => ({ view: new DataView(ab, Number(o), n), offset: 0 })
    const ci = readColumnIndex(at(c.column_index_offset, c.column_index_length), meta.schema[1], asHex)
    const oi = readOffsetIndex(at(c.offset_index_offset, c.offset_index_length))
    return {
      boundary_order: ci.boundary_order,
      null_pages: ci.null_pages,
      min: ci.min_values, max: ci.max_values,
      first_rows: oi.page_locations.map((p) => Number(p.first_row_index)),
      offsets_ok: oi.page_locations.every((p, i, all) =>
        i === 0 ? Number(p.offset) === Number(c.meta_data.data_page_offset)
          : Number(p.offset) === Number(all[i - 1].offset) + all[i - 1].compressed_page_size),
    }
  })

  // The embedded Arrow schema, as a stream of that one message and its end.
  const kv = (meta.key_value_metadata ?? []).find((e) => e.key === 'ARROW:schema')
  if (kv) {
    const { tableFromIPC } = await arrow()
    const msg = Buffer.from(kv.value, 'base64')
    const stream = Buffer.concat([msg, Buffer.from([0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0])])
    const f = tableFromIPC(stream).schema.fields
    out.arrow = f.map((x) => ({ name: x.name, type: String(x.type), nullable: x.nullable, metadata: x.metadata.size }))
  }

  out.duckdb = await withDuck(async (c) => {
    const q = file.replaceAll("'", "''")
    const md = await rowsOf(c, `SELECT row_group_id, row_group_num_rows, compression, type FROM parquet_metadata('${q}') ORDER BY row_group_id`)
    const r = await c.runAndReadAll(`SELECT handle FROM read_parquet('${q}')`)
    const values = r.getColumns()[0] ?? []
    return {
      row_groups: md.map((m) => Number(m.row_group_num_rows)),
      codecs: md.map((m) => m.compression),
      types: md.map((m) => m.type),
      count: values.length,
      hash: fnv(values.map((v) => v.bytes)),
    }
  })
  console.log(JSON.stringify(out))
}

// DuckDB's files for the reader: name -> the query whose result is written,
// and the COPY options.
const fixtures = {
  blob_plain: ["SELECT printf('h%06d', i)::BLOB AS handle FROM range(30000) t(i)", ''],
  blob_dict: ["SELECT printf('h%03d', i % 50)::BLOB AS handle FROM range(30000) t(i)", ''],
  blob_v2: ["SELECT printf('h%06d', i)::BLOB AS handle FROM range(30000) t(i)", ', PARQUET_VERSION V2'],
  blob_nulls: ["SELECT CASE WHEN i % 3 = 1 THEN NULL ELSE printf('h%06d', i)::BLOB END AS handle FROM range(3000) t(i)", ''],
  blob_uncompressed: ["SELECT printf('h%06d', i)::BLOB AS handle FROM range(300) t(i)", '', 'uncompressed'],
  blob_zstd: ["SELECT printf('h%06d', i)::BLOB AS handle FROM range(300) t(i)", '', 'zstd'],
  blob_empty: ["SELECT 'x'::BLOB AS handle FROM range(0) t(i)", ''],
  varchar: ["SELECT printf('h%06d', i) AS handle FROM range(300) t(i)", ''],
  int64: ["SELECT i AS handle FROM range(300) t(i)", ''],
  two_columns: ["SELECT printf('h%06d', i)::BLOB AS handle, i AS n FROM range(300) t(i)", ''],
  renamed: ["SELECT printf('h%06d', i)::BLOB AS key FROM range(300) t(i)", ''],
}

async function duckdbWrite(dir) {
  const report = await withDuck(async (c) => {
    const out = {}
    for (const [name, [query, extra, codec]] of Object.entries(fixtures)) {
      const file = path.join(dir, `${name}.parquet`).replaceAll("'", "''")
      await c.run(`COPY (${query}) TO '${file}' (FORMAT parquet, COMPRESSION ${codec ?? 'snappy'}, ROW_GROUP_SIZE 1048576${extra})`)
      const md = await rowsOf(c, `SELECT encodings FROM parquet_metadata('${file}')`)
      out[name] = md.map((m) => m.encodings).join(';')
    }
    return out
  })
  console.log(JSON.stringify(report))
}

async function duckdbRewrite(from, to) {
  await withDuck(async (c) => {
    const q = (p) => p.replaceAll("'", "''")
    await c.run(`COPY (SELECT handle::BLOB AS handle FROM read_parquet('${q(from)}')) TO '${q(to)}' (FORMAT parquet, COMPRESSION snappy, ROW_GROUP_SIZE 1048576)`)
  })
}

const [cmd, arg, arg2] = process.argv.slice(2)
if (cmd === 'inspect') await inspect(arg)
else if (cmd === 'duckdb-write') await duckdbWrite(arg)
else if (cmd === 'duckdb-rewrite') await duckdbRewrite(arg, arg2)
else { console.error('usage: deleted_set_oracle.mjs inspect FILE | duckdb-write DIR | duckdb-rewrite IN OUT'); process.exit(2) }
