// Prints a deleted-set file as an independent reader sees it: the column's
// name, physical type and repetition, then every row's bytes in hex.
//   node read_handles.mjs FILE
import { readFileSync } from 'node:fs'
import { hyparquet } from '../../../../testing/parquet/peers.mjs'

const { parquetMetadata, parquetReadObjects } = await hyparquet()
const buf = readFileSync(process.argv[2])
const file = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
const meta = parquetMetadata(file)
for (const e of meta.schema.slice(1)) console.log(`${e.name} ${e.type} ${e.repetition_type}`)
const rows = await parquetReadObjects({ file, utf8: false })
for (const r of rows) console.log(Buffer.from(r.handle).toString('hex'))
