// Starts a real trov-server on a free loopback port with a throw-away data folder.
// TROV_TEST_BACKEND=postgresql keeps the rows in a private PostgreSQL the suite starts (and
// stops); TROV_TEST_INSTANCES=2 then starts two instances on that database and data folder.
import { spawn, spawnSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'

const privatePostgres = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'private_postgres.sh')
let postgres = null

function runPostgres(...args) {
  const result = spawnSync(privatePostgres, args, { encoding: 'utf8' })
  if (result.status !== 0) throw new Error(`private_postgres.sh ${args[0]}: ${result.stderr}`)
  return result.stdout.trim()
}

// A new database of the suite's private PostgreSQL, started on first use.
function newDatabase() {
  if (!postgres) {
    const dir = mkdtempSync(join(tmpdir(), 'trov-postgres-'))
    postgres = { dir, socket: runPostgres('start', dir), databases: 0 }
    process.on('exit', () => {
      spawnSync(privatePostgres, ['stop', dir])
      rmSync(dir, { recursive: true, force: true })
    })
  }
  postgres.databases += 1
  const name = `trov_${postgres.databases}`
  runPostgres('createdb', postgres.dir, name)
  return `postgresql://trov@localhost/${name}?host=${encodeURIComponent(postgres.socket)}`
}

// Every instance of one deployment: one on SQLite, or TROV_TEST_INSTANCES on PostgreSQL.
export async function startDeployment(extraArgs = []) {
  const onPostgres = process.env.TROV_TEST_BACKEND === 'postgresql'
  const count = onPostgres ? Number(process.env.TROV_TEST_INSTANCES || 1) : 1
  const database = onPostgres ? newDatabase() : undefined
  const first = await startServer(extraArgs, { database })
  const instances = [first]
  for (let i = 1; i < count; i += 1) instances.push(await startServer(extraArgs, { database, dataDir: first.dataDir }))
  return {
    instances,
    async stop() {
      for (const instance of instances.slice(1).reverse()) await instance.stop({ keepData: true })
      await first.stop()
    },
  }
}

export async function startServer(extraArgs = [], { database, dataDir: sharedDataDir } = {}) {
  const binary = process.env.TROV_SERVER_BIN
  if (!binary) throw new Error('TROV_SERVER_BIN is not set')
  const dataDir = sharedDataDir ?? mkdtempSync(join(tmpdir(), 'trov-conformance-'))
  const args = ['--data', dataDir, '--port', '0', ...(database ? ['--database', database] : []), ...extraArgs]
  const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  child.stderr.on('data', (chunk) => { if (process.env.TROV_SERVER_LOG) process.stderr.write(chunk) })
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.once('line', resolve)
    child.once('exit', (code) => reject(new Error(`trov-server exited with ${code}`)))
  })
  const info = JSON.parse(line)
  return {
    ...info,
    dataDir,
    child,
    outbox() {
      const path = join(dataDir, 'outbox.jsonl')
      if (!existsSync(path)) return []
      return readFileSync(path, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    },
    lastMail(email) {
      return this.outbox().filter((m) => m.email === email).at(-1)
    },
    async stop({ keepData = false } = {}) {
      child.kill('SIGTERM')
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)))
      if (!keepData) rmSync(dataDir, { recursive: true, force: true })
    },
  }
}
