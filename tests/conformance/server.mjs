// Starts a real trov-server on a free loopback port with a throw-away data folder.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

export async function startServer(extraArgs = []) {
  const binary = process.env.TROV_SERVER_BIN
  if (!binary) throw new Error('TROV_SERVER_BIN is not set')
  const dataDir = mkdtempSync(join(tmpdir(), 'trov-conformance-'))
  const child = spawn(binary, ['--data', dataDir, '--port', '0', ...extraArgs], { stdio: ['ignore', 'pipe', 'pipe'] })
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
    async stop() {
      child.kill('SIGTERM')
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)))
      rmSync(dataDir, { recursive: true, force: true })
    },
  }
}
