// What the browser tests of the web page run against: a real trov-server (the conformance
// suite's starter), a real trov-cli in a D-Bus session of its own with an unlocked keyring, and
// the system's chromium driven over its DevTools protocol. Everything started here is stopped
// here, by its own handle.
import { spawn, execFile } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { promisify } from 'node:util'
import { chromium } from 'playwright-core'

export { startServer } from '../conformance/server.mjs'

const run = promisify(execFile)
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function waitFor(predicate, timeoutMs = 15000, what = 'condition') {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await predicate()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// trov-cli as a second device: its own home (device name), bus, keyring and key file.
export async function startCli(server, deviceName) {
  const home = mkdtempSync(join(tmpdir(), 'trov-web-cli-'))
  const children = []
  const configDir = join(home, '.config', 'quorrel')
  mkdirSync(configDir, { recursive: true, mode: 0o700 })
  writeFileSync(join(configDir, 'config.json'), JSON.stringify({
    supabaseURL: '', supabaseAnonKey: '', userID: crypto.randomUUID().toUpperCase(), deviceName, historyLimit: 500,
  }), { mode: 0o600 })
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] })
  children.push(bus)
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: bus.stdout }).once('line', resolve)
    bus.once('exit', () => reject(new Error('dbus-daemon ended')))
  })
  const env = {
    ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CACHE_HOME: join(home, '.cache'), DBUS_SESSION_BUS_ADDRESS: address, TROV_ALLOW_LOCAL_BACKEND: '1',
  }
  delete env.DISPLAY
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
    { env, stdio: ['pipe', 'ignore', 'ignore'] })
  children.push(keyring)
  keyring.stdin.end('trov-test')
  await waitFor(async () => {
    const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env })
    return stdout.includes('boolean true')
  }, 10000, 'the keyring on the bus')
  const keyFile = join(home, 'sync-key')
  const binary = process.env.TROV_CLI_BIN
  if (!binary) throw new Error('TROV_CLI_BIN is not set')
  return {
    deviceName,
    keyFile,
    // Runs one command; resolves with its exit code and output.
    run(args, input) {
      return new Promise((resolve) => {
        const child = spawn(binary, ['--url', server.url, '--key', server.anon_key, '--key-file', keyFile, ...args],
          { env, stdio: ['pipe', 'pipe', 'pipe'] })
        let out = ''
        let err = ''
        child.stdout.on('data', (chunk) => { out += chunk })
        child.stderr.on('data', (chunk) => { err += chunk })
        child.stdin.end(input ?? '')
        child.once('exit', (code) => resolve({ code, out, err }))
      })
    },
    async stop() {
      for (const child of children.reverse()) {
        if (child.exitCode === null) {
          child.kill('SIGTERM')
          await new Promise((resolve) => child.once('exit', resolve))
        }
      }
      rmSync(home, { recursive: true, force: true })
    },
  }
}

// Signs the page in with the code trov-server mails; the page then shows the view that follows.
export async function signInPage(page, server, email) {
  await page.fill('#email', email)
  await page.click('#email-form button[type=submit]')
  await page.waitForSelector('#code-form:not([hidden])')
  await page.fill('#code', server.lastMail(email).otp)
  await page.keyboard.press('Enter')
}

// Signs in over HTTP with the mailed code, as any client would; returns the session.
export async function signInOverHttp(server, email) {
  const headers = { apikey: server.anon_key, 'Content-Type': 'application/json' }
  const sent = await fetch(`${server.url}/auth/v1/otp`, { method: 'POST', headers, body: JSON.stringify({ email }) })
  if (!sent.ok) throw new Error(`otp answered ${sent.status}`)
  const otp = server.lastMail(email).otp
  const verified = await fetch(`${server.url}/auth/v1/verify`,
    { method: 'POST', headers, body: JSON.stringify({ email, token: otp, type: 'email' }) })
  if (!verified.ok) throw new Error(`verify answered ${verified.status}`)
  return verified.json()
}

export function rest(server, token) {
  const headers = { apikey: server.anon_key, Authorization: `Bearer ${token}` }
  return {
    async insert(table, row) {
      const response = await fetch(`${server.url}/rest/v1/${table}`, {
        method: 'POST', headers: { ...headers, 'Content-Type': 'application/json', Prefer: 'return=representation' },
        body: JSON.stringify(row),
      })
      if (!response.ok) throw new Error(`insert answered ${response.status}: ${await response.text()}`)
      return response.json()
    },
    async select(table, query) {
      const response = await fetch(`${server.url}/rest/v1/${table}?${query}`, { headers })
      if (!response.ok) throw new Error(`select answered ${response.status}`)
      return response.json()
    },
    async upload(userId, bytes) {
      const url = `${server.url}/storage/v1/object/clipboard-files/${userId}/${crypto.randomUUID()}.trov`
      const response = await fetch(url, {
        method: 'POST', headers: { ...headers, 'Content-Type': 'application/octet-stream' }, body: bytes,
      })
      if (response.status !== 200) throw new Error(`upload answered ${response.status}`)
      return url
    },
  }
}

export const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync']

// The system's chromium with a fresh profile; nothing is downloaded.
export async function startBrowser(extraFlags = []) {
  const profile = mkdtempSync(join(tmpdir(), 'trov-web-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
    headless: true,
    args: [...chromiumFlags, ...extraFlags],
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// A small valid PNG (one colour, w×h), made here so the test needs no picture files.
export async function pngPicture(width, height, rgb = [200, 40, 90]) {
  const { deflateSync, crc32 } = await import('node:zlib')
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length, 0)
    head.write(type, 4, 'latin1')
    const crc = Buffer.alloc(4)
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0)
    return Buffer.concat([head, data, crc])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8
  header[9] = 2
  const rows = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set([(rgb[0] + x) & 255, (rgb[1] + y) & 255, rgb[2]], y * (width * 3 + 1) + 1 + x * 3)
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))])
}

// A video of a QR code for chromium's fake camera (--use-file-for-fake-video-capture): qrencode's
// text picture of `text`, scaled up, black on white in the middle of a 640×480 Y4M (I420) frame.
export async function qrVideo(text, frames = 3) {
  const { stdout } = await run('qrencode', ['-t', 'ASCII', '-m', '4', text])
  const rows = stdout.split('\n').filter((line) => line.length)
    .map((line) => line.padEnd(line.length + (line.length % 2)))
  const modules = rows[0].length / 2
  const [width, height] = [640, 480]
  const scale = Math.floor((Math.min(width, height) * 0.9) / Math.max(modules, rows.length))
  const left = Math.floor((width - modules * scale) / 2)
  const top = Math.floor((height - rows.length * scale) / 2)
  const luma = Buffer.alloc(width * height, 255)
  rows.forEach((line, row) => {
    for (let column = 0; column < modules; column++) {
      if (line[column * 2] !== '#') continue
      for (let y = 0; y < scale; y++) luma.fill(0, (top + row * scale + y) * width + left + column * scale,
        (top + row * scale + y) * width + left + (column + 1) * scale)
    }
  })
  const chroma = Buffer.alloc((width / 2) * (height / 2) * 2, 128)
  const frame = Buffer.concat([Buffer.from('FRAME\n'), luma, chroma])
  return Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F10:1 Ip A1:1 C420jpeg\n`),
    ...Array(frames).fill(frame)])
}

// A static host of its own for a copy of the page: the build's files and a config.json naming
// `backend` (set once it runs), under the kind of policy the README asks such a host to send.
export async function startStaticHost(folder) {
  const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8',
    css: 'text/css; charset=utf-8', svg: 'image/svg+xml', json: 'application/json' }
  let backend
  const server = createServer((request, response) => {
    const name = new URL(request.url, 'http://host').pathname.slice(1) || 'index.html'
    let body = null
    if (name === 'config.json' && backend) body = JSON.stringify({ url: backend.url, anon_key: backend.anon_key })
    else if (/^[A-Za-z0-9][A-Za-z0-9._-]*\.(html|js|css|svg)$/.test(name)) {
      try { body = readFileSync(join(folder, name)) } catch { body = null }
    }
    if (body === null || request.method !== 'GET') {
      response.writeHead(404).end()
      return
    }
    const connect = backend ? `${backend.url} ${backend.url.replace(/^http/, 'ws')}` : ''
    response.writeHead(200, {
      'Content-Type': types[name.split('.').pop()],
      'Content-Security-Policy': `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; `
        + `media-src blob:; connect-src 'self' ${connect}; base-uri 'none'; form-action 'none'; `
        + `frame-ancestors 'none'; require-trusted-types-for 'script'; trusted-types 'none'`,
      'Cache-Control': 'no-store',
    }).end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    serve(to) { backend = to },
    async stop() {
      server.closeAllConnections()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}

// A real trov on a display of its own (trov_peer.py), answering one command at a time.
export async function startTrovPeer(buildDir) {
  const child = spawn('python3', [new URL('./trov_peer.py', import.meta.url).pathname, buildDir],
    { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = createInterface({ input: child.stdout })
  const waiting = []
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)))
  const send = (command) => new Promise((resolve) => {
    waiting.push(resolve)
    child.stdin.write(JSON.stringify(command) + '\n')
  })
  return {
    send,
    async stop() {
      if (child.exitCode !== null) return
      const ended = new Promise((resolve) => child.once('exit', resolve))
      child.stdin.end(JSON.stringify({ cmd: 'stop' }) + '\n')
      await ended
    },
  }
}
