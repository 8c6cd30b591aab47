// The npm test peers, loaded from .peers/ (scripts/setup.sh installs them
// there; VORN_PEERS overrides the folder). Scripts under testing/ sit outside
// that tree, so the packages are imported by file path.
import { existsSync } from 'node:fs'
import { fileURLToPath, pathToFileURL } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))
const modules = path.join(process.env.VORN_PEERS ?? path.join(here, '..', '..', '.peers'), 'node_modules')

async function load(entry) {
  const file = path.join(modules, entry)
  if (!existsSync(file)) {
    console.error(`${file} is missing: run scripts/setup.sh to install the test peers`)
    process.exit(3)
  }
  return import(pathToFileURL(file).href)
}

export const hyparquet = () => load('hyparquet/src/node.js')
export const duckdb = () => load('@duckdb/node-api/lib/index.js')
export const arrow = () => load('apache-arrow/Arrow.node.mjs')
