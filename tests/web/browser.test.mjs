// The web page in a real chromium, served by a real trov-server, next to a real trov-cli and a
// real trov on a display of its own: sign-in with the mailed code and with Google, pairing by link,
// by QR code (picture and camera) and by device link, items both ways (typed, picked, pasted and
// dropped), bad input, reconnection, sign-out, a copy of the page on a static host of its own, and
// screenshots at phone and desktop widths in light and dark.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { promisify } from 'node:util'
import { dirname, join } from 'node:path'
import {
  pngPicture, qrVideo, rest, signInOverHttp, signInPage, startBrowser, startCli, startServer, startStaticHost,
  startTrovPeer, waitFor,
} from './harness.mjs'
import {
  importSyncKey, openAttachment, openText, pairingLink, parsePairingLink, sealAttachment, sealText, safeName,
  downloadName, verificationCode,
} from '../../web/src/sealed.js'

const email = `web-${crypto.randomUUID().slice(0, 8)}@trov.test`
const shots = process.env.TROV_WEB_SHOTS
const run = promisify(execFile)
let server
let cli
let browser
let peer
let page
let account // { token, uid } of a second session of the same account, for rows the CLI cannot make
let keyBytes
let syncKey
const problems = [] // console errors and CSP violations of the page

before(async () => {
  server = await startServer(['--test-hooks'])
  cli = await startCli(server, 'Terminal')
  browser = await startBrowser()
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url })
  page = browser.context.pages()[0] ?? await browser.context.newPage()
  page.on('console', (message) => { if (message.type() === 'error') problems.push(message.text()) })
  page.on('pageerror', (error) => problems.push(String(error)))
})

after(async () => {
  await peer?.stop()
  await browser?.close()
  await cli?.stop()
  await server?.stop()
})

const items = () => page.locator('#items > li')
const status = () => page.locator('#status').textContent()

async function waitForStatus(pattern) {
  let last
  await waitFor(async () => pattern.test(last = await status()), 15000, `status ${pattern}`)
    .catch((error) => { throw new Error(`${error.message}; the status line reads ${JSON.stringify(last)}`) })
}

async function shoot(name) {
  if (!shots) return
  mkdirSync(shots, { recursive: true })
  for (const [width, height] of [[360, 780], [1280, 900]]) {
    for (const scheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height })
      await page.emulateMedia({ colorScheme: scheme })
      await page.screenshot({ path: join(shots, `${name}-${width}-${scheme}.png`), fullPage: true })
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 })
  await page.emulateMedia({ colorScheme: 'light' })
}

// Every control the accessibility tree exposes has a name, and Tab reaches each of them.
async function checkControls() {
  const cdp = await browser.context.newCDPSession(page)
  const { nodes } = await cdp.send('Accessibility.getFullAXTree')
  await cdp.detach()
  const controls = nodes.filter((n) => !n.ignored && ['button', 'textbox', 'link', 'checkbox'].includes(n.role?.value))
  assert.ok(controls.length > 0)
  const unnamed = controls.filter((n) => !String(n.name?.value ?? '').trim())
  assert.deepEqual(unnamed.map((n) => n.role.value), [], 'every control has an accessible name')
  const expected = await page.evaluate(() => [...document.querySelectorAll('button, input, textarea, a[href]')]
    .filter((e) => !e.closest('[hidden]') && !e.disabled && e.getClientRects().length).map((e) => e.id || e.textContent))
  await page.locator('body').focus()
  await page.evaluate(() => document.activeElement?.blur())
  const reached = new Set()
  for (let i = 0; i < expected.length * 2 + 4; i++) {
    await page.keyboard.press('Tab')
    reached.add(await page.evaluate(() => document.activeElement?.id || document.activeElement?.textContent))
  }
  for (const control of expected) assert.ok(reached.has(control), `Tab reaches ${control}`)
}

test('the page is served at /app/ with a strict policy and checked scripts', async () => {
  const response = await page.goto(`${server.url}/app/`)
  assert.equal(response.status(), 200)
  const policy = response.headers()['content-security-policy']
  assert.match(policy, /default-src 'none'/)
  assert.match(policy, /script-src 'self';/)
  assert.match(policy, new RegExp(`connect-src 'self' ${server.url} ${server.url.replace('http:', 'ws:')};`))
  assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval/)
  assert.equal(response.headers()['x-content-type-options'], 'nosniff')
  const html = await response.text()
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script')
  assert.match(html, /<script type="module" src="app\.[0-9a-f]{16}\.js" integrity="sha384-[A-Za-z0-9+/]{64}"/)
  await page.waitForSelector('#sign-in:not([hidden])')
  // This server takes Google through its test hooks' consent stand-in, so the page offers it.
  await page.waitForSelector('#providers:not([hidden]) #google')
  const config = await (await fetch(`${server.url}/app/config.json`)).json()
  assert.deepEqual(config, { url: server.url, anon_key: server.anon_key })
  assert.equal((await fetch(`${server.url}/app/..%2Fjwt-secret`)).status, 404)
  assert.equal((await fetch(`${server.url}/app/index.html`, { method: 'POST' })).status, 405)
  await shoot('sign-in')
  await checkControls()
})

test('sign in with the code from the outbox; the browser joins the devices', async () => {
  await page.fill('#email', email)
  await page.click('#email-form button[type=submit]')
  await page.waitForSelector('#code-form:not([hidden])')
  const mail = await waitFor(() => server.lastMail(email), 5000, 'the mail')
  await page.fill('#code', '000000')
  await page.keyboard.press('Enter')
  await waitForStatus(/did not work/)
  await page.fill('#code', mail.otp)
  await page.keyboard.press('Enter')
  await page.waitForSelector('#pair:not([hidden])')
  const session = await signInOverHttp(server, email)
  account = { token: session.access_token, uid: session.user.id }
  const devices = await rest(server, account.token).select('devices', 'select=name,platform')
  assert.deepEqual(devices, [{ name: 'Browser on Linux', platform: 'web' }])
  await shoot('pair')
  await checkControls()
})

test('pair by pasting a link: the key is kept in IndexedDB and cannot be read out', async () => {
  assert.equal((await cli.run(['login', email])).code, 0)
  assert.equal((await cli.run(['verify', email, server.lastMail(email).otp])).code, 0)
  const paired = await cli.run(['pair', '--new'])
  assert.equal(paired.code, 0, paired.err)
  const link = paired.out.trim()
  keyBytes = parsePairingLink(link)
  syncKey = await importSyncKey(keyBytes)
  await page.fill('#link', 'quorrel://pair?v=1&k=nope')
  await page.click('#link-form button[type=submit]')
  await waitForStatus(/isn't a Trov pairing link/)
  await page.fill('#link', link)
  await page.click('#link-form button[type=submit]')
  await page.waitForSelector('#clipboard:not([hidden])')
  await waitFor(async () => (await page.textContent('#connection')) === 'Connected', 10000, 'the channel')
  const stored = await page.evaluate(async () => {
    const db = await new Promise((resolve) => { const r = indexedDB.open('trov'); r.onsuccess = () => resolve(r.result) })
    const key = await new Promise((resolve) => {
      const r = db.transaction('keys').objectStore('keys').getAll()
      r.onsuccess = () => resolve(r.result.find((k) => k instanceof CryptoKey))
    })
    const exported = await crypto.subtle.exportKey('raw', key).then(() => 'exported', (e) => e.name)
    return { type: key.type, extractable: key.extractable, usages: key.usages, exported }
  })
  assert.deepEqual(stored, { type: 'secret', extractable: false, usages: ['encrypt', 'decrypt'], exported: 'InvalidAccessError' })
  assert.equal(await page.inputValue('#link').catch(() => ''), '')
})

test('an item sent by trov-cli appears opened in the page, and one click copies it', async () => {
  const text = `from the terminal ${crypto.randomUUID()}`
  const sent = await cli.run(['send', text])
  assert.equal(sent.code, 0, sent.err)
  const item = items().filter({ hasText: text })
  await item.waitFor({ timeout: 15000 })
  assert.equal(await items().count(), 1)
  assert.match(await item.locator('.meta').textContent(), /^Terminal · /)
  await waitForStatus(/^Received from Terminal$/)
  await item.locator('button.text').click()
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text)
  assert.doesNotMatch(await page.content(), /ENC2:/)
})

test('text typed in the page (Ctrl+Enter) appears in trov-cli history', async () => {
  const text = `from the browser ${crypto.randomUUID()}\nsecond line`
  await page.fill('#send-text', text)
  await page.focus('#send-text')
  await page.keyboard.press('Control+Enter')
  await waitForStatus(/^Sent 🔒$/)
  const found = await waitFor(async () => {
    const history = await cli.run(['history', '--json'])
    return JSON.parse(history.out.trim()).find((entry) => entry.text === text)
  }, 10000, 'the text in trov-cli history')
  assert.equal(found.device_source, 'Browser on Linux')
  assert.equal(found.content_type, 'text/plain')
  assert.equal(await page.inputValue('#send-text'), '')
  assert.equal(await items().first().locator('button.text').textContent(), text)
  await page.fill('#send-text', 'by the button')
  await page.click('#send-form button[type=submit]')
  await waitFor(async () => {
    const history = await cli.run(['history', '--json', '--limit', '1'])
    return JSON.parse(history.out.trim())[0]?.text === 'by the button'
  }, 10000, 'the button text')
})

function entry(fields) {
  return { id: crypto.randomUUID().toUpperCase(), user_id: account.uid, content_type: 'text/plain', device_source: 'Phone', ...fields }
}

test('a one-time code is concealed until revealed and never kept', async () => {
  const code = '482913'
  await rest(server, account.token).insert('clipboard', entry({ content: await sealText(syncKey, code), content_type: 'text/otp', otp_sender: 'Bank' }))
  const item = items().filter({ hasText: 'One-time code from Bank' })
  await item.waitFor()
  assert.doesNotMatch(await page.content(), new RegExp(code))
  await item.getByRole('button', { name: 'Reveal' }).click()
  assert.equal(await item.locator('.code').textContent(), code)
  await item.getByRole('button', { name: 'Conceal' }).click()
  assert.doesNotMatch(await page.content(), new RegExp(code))
  const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
  assert.doesNotMatch(kept, new RegExp(code))
})

test('a wrongly sealed row and a hostile file name change nothing but one line', async () => {
  const api = rest(server, account.token)
  const before = await items().count()
  const beforeHtml = await page.locator('#items').innerHTML()
  const otherKey = await importSyncKey(crypto.getRandomValues(new Uint8Array(32)))
  await api.insert('clipboard', entry({ content: await sealText(otherKey, 'not for you') }))
  await waitForStatus(/^An item from Phone did not open with this browser's key; it was left out\.$/)
  await api.insert('clipboard', entry({ content: 'plain text, never sealed' }))
  await waitForStatus(/^An item from Phone did not open/)
  assert.equal(await items().count(), before)
  assert.equal(await page.locator('#items').innerHTML(), beforeHtml)

  const hostile = `..\\..\\<img src=x onerror="window.pwned=1">\u202egnp.exe${'x'.repeat(400)}`
  const plain = new TextEncoder().encode('the file body\n')
  const url = await api.upload(account.uid, await sealAttachment(syncKey, plain))
  await api.insert('clipboard', entry({
    content: await sealText(syncKey, `[File: ${hostile}]`), content_type: 'text/html', file_url: url,
    file_name: hostile, file_size: plain.length,
  }))
  const shown = safeName(hostile)
  const item = items().filter({ has: page.locator('.file-name') })
  await item.waitFor()
  assert.equal(await items().count(), before + 1)
  assert.equal(await item.locator('.file-name').textContent(), shown)
  assert.equal(await page.locator('#items img').count(), 0)
  assert.equal(await page.evaluate(() => window.pwned), undefined)
  const [download] = await Promise.all([page.waitForEvent('download'), item.getByRole('button', { name: /^Download/ }).click()])
  // The browser replaces what no file system takes; the page hands it the name as received.
  assert.equal(download.suggestedFilename(), downloadName(shown).replace(/[<>:"/\\|?*]/g, '_'))
  assert.deepEqual(readFileSync(await download.path()), Buffer.from(plain))

  const foreign = `${server.url}/storage/v1/object/clipboard-files/11111111-2222-3333-4444-555555555555/x.trov`
  await api.insert('clipboard', entry({ content: await sealText(syncKey, '[Image]'), content_type: 'image/png', file_url: foreign, file_name: '1.png' }))
  await waitForStatus(/is not stored in your Trov account/)
  assert.equal(await items().count(), before + 1)
})

test('pictures both ways, bytes equal', async () => {
  const api = rest(server, account.token)
  const picture = await pngPicture(64, 48)
  const url = await api.upload(account.uid, await sealAttachment(syncKey, picture))
  await api.insert('clipboard', entry({ content: await sealText(syncKey, '[Image]'), content_type: 'image/png', file_url: url, file_name: '1700000000.png', file_size: picture.length }))
  const img = page.locator('#items img[alt="Picture from Phone"]')
  await img.waitFor()
  // The page's policy lets no script fetch even its own blob: addresses, so the pixels are compared.
  const wrong = await img.evaluate((node) => {
    const canvas = new OffscreenCanvas(node.naturalWidth, node.naturalHeight)
    const context = canvas.getContext('2d')
    context.drawImage(node, 0, 0)
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height)
    let mismatches = canvas.width === 64 && canvas.height === 48 ? 0 : -1
    for (let y = 0; y < canvas.height; y++) {
      for (let x = 0; x < canvas.width; x++) {
        const at = (y * canvas.width + x) * 4
        if (data[at] !== ((200 + x) & 255) || data[at + 1] !== ((40 + y) & 255) || data[at + 2] !== 90) mismatches++
      }
    }
    return mismatches
  })
  assert.equal(wrong, 0, 'the shown picture has the sent pixels')

  const outgoing = await pngPicture(40, 30, [10, 120, 240])
  await page.setInputFiles('#send-file', { name: 'diagram.png', mimeType: 'image/png', buffer: outgoing })
  await waitForStatus(/^Sent file$/)
  const row = await waitFor(async () => {
    const history = JSON.parse((await cli.run(['history', '--json', '--limit', '1'])).out.trim())
    return history[0]?.file_url ? history[0] : null
  }, 10000, 'the picture in trov-cli history')
  assert.equal(row.content_type, 'image/png')
  const downloaded = await cli.run(['download', row.file_url, join(process.env.TROV_WEB_SHOTS ?? '/tmp', 'downloaded.png')])
  assert.equal(downloaded.code, 0, downloaded.err)
  assert.deepEqual(readFileSync(join(process.env.TROV_WEB_SHOTS ?? '/tmp', 'downloaded.png')), outgoing)

  // A picture pasted into the page travels as Trov's captured pictures do: "[Image]", named by the time.
  const pasted = await pngPicture(20, 10, [0, 200, 0])
  await page.evaluate((bytes) => {
    const data = new DataTransfer()
    data.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }))
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }))
  }, [...pasted])
  const image = await waitFor(async () => {
    const history = JSON.parse((await cli.run(['history', '--json', '--limit', '1'])).out.trim())
    return history[0]?.file_url && history[0].file_url !== row.file_url ? history[0] : null
  }, 10000, 'the pasted picture in trov-cli history')
  const [stored] = await api.select('clipboard', `select=content,file_name,file_size&id=eq.${image.id}`)
  assert.equal(await openText(syncKey, stored.content), '[Image]')
  assert.match(stored.file_name, /^\d{10}\.png$/)
  assert.equal(stored.file_size, pasted.length)

  const rows = (await api.select('clipboard', 'select=id')).length
  const huge = join(mkdtempSync(join(tmpdir(), 'trov-web-huge-')), 'huge.bin')
  writeFileSync(huge, Buffer.alloc(26214401))
  await page.setInputFiles('#send-file', huge)
  rmSync(dirname(huge), { recursive: true, force: true })
  await waitForStatus(/^Choose a file smaller than 25 MB\.$/)
  assert.equal((await api.select('clipboard', 'select=id')).length, rows)
  await shoot('clipboard')
  await checkControls()
})

test('a file dropped on the page is sent like a picked one', async () => {
  const body = Buffer.from(`dropped ${crypto.randomUUID()}\n`)
  const data = await page.evaluateHandle((bytes) => {
    const transfer = new DataTransfer()
    transfer.items.add(new File([new Uint8Array(bytes)], 'dropped notes.txt', { type: 'text/plain' }))
    return transfer
  }, [...body])
  await page.dispatchEvent('#items', 'dragover', { dataTransfer: data })
  assert.equal(await page.evaluate(() => document.body.classList.contains('drop')), true)
  await page.dispatchEvent('#items', 'drop', { dataTransfer: data })
  assert.equal(await page.evaluate(() => document.body.classList.contains('drop')), false)
  const row = await waitFor(async () => {
    const [newest] = await rest(server, account.token).select('clipboard',
      'select=file_url,file_name,device_source&order=created_at.desc&limit=1')
    return newest?.file_name === 'dropped notes.txt' ? newest : null
  }, 10000, 'the dropped file stored')
  assert.equal(row.device_source, 'Browser on Linux')
  const saved = join(mkdtempSync(join(tmpdir(), 'trov-web-drop-')), 'dropped.txt')
  const downloaded = await cli.run(['download', row.file_url, saved])
  assert.equal(downloaded.code, 0, downloaded.err)
  assert.deepEqual(readFileSync(saved), body)
  rmSync(dirname(saved), { recursive: true, force: true })
  await items().filter({ hasText: 'dropped notes.txt' }).waitFor()
  await data.dispose()
})

test('a dropped connection comes back and items flow again', async () => {
  await page.evaluate(() => {
    window.connectionSeen = []
    const line = document.getElementById('connection')
    new MutationObserver(() => window.connectionSeen.push(line.textContent)).observe(line, { childList: true })
  })
  await fetch(`${server.url}/_test/drop-websockets`, { method: 'POST', body: '{}' })
  await waitFor(() => page.evaluate(() => window.connectionSeen.some((text) => text !== 'Connected')), 10000,
    'the drop to show')
  await waitFor(async () => (await page.textContent('#connection')) === 'Connected', 20000, 'the reconnection')
  const text = `after the drop ${crypto.randomUUID()}`
  assert.equal((await cli.run(['send', text])).code, 0)
  await items().filter({ hasText: text }).waitFor({ timeout: 15000 })
})

test('sign-out forgets the session and the key', async () => {
  await page.click('#sign-out')
  await page.waitForSelector('#sign-in:not([hidden])')
  await waitForStatus(/^Signed out\./)
  const left = await page.evaluate(async () => {
    const db = await new Promise((resolve) => { const r = indexedDB.open('trov'); r.onsuccess = () => resolve(r.result) })
    const keys = await new Promise((resolve) => {
      const r = db.transaction('keys').objectStore('keys').count()
      r.onsuccess = () => resolve(r.result)
    })
    return { keys, storage: Object.keys(localStorage).filter((k) => k.includes('auth')) }
  })
  assert.deepEqual(left, { keys: 0, storage: [] })
  assert.equal(await items().count(), 0)
  await page.reload()
  await page.waitForSelector('#sign-in:not([hidden])')
})

test('pair by device link: a real trov shows the same code beside Allow, and the two sync', async () => {
  peer = await startTrovPeer(process.env.TROV_BUILD_DIR)
  const session = await signInOverHttp(server, email)
  const started = await peer.send({ cmd: 'start', server: { url: server.url, anon_key: server.anon_key, data: server.dataDir },
    session, key: Buffer.from(keyBytes).toString('base64') })
  assert.ok(started.ok, started.error)

  await signInPage(page, server, email)
  await page.waitForSelector('#pair:not([hidden])')
  await page.click('#ask')
  await page.waitForSelector('#link-wait:not([hidden])')
  const code = await page.textContent('#verification-code')
  const api = rest(server, account.token)
  const [row] = await api.select('devices', 'select=id,name,pair_public&pair_public=not.is.null')
  assert.equal(row.name, 'Browser on Linux')
  assert.equal(code, await verificationCode(row.pair_public))
  await shoot('device-link')
  const allowed = await peer.send({ cmd: 'allow', name: 'Browser on Linux' })
  assert.ok(allowed.ok, JSON.stringify(allowed))
  assert.ok(allowed.codes.some((shown) => shown.endsWith(code)), `trov shows ${allowed.codes}, the page ${code}`)
  await page.waitForSelector('#clipboard:not([hidden])', { timeout: 20000 })
  await waitForStatus(/^Clipboard linked\. 3 older items could not be shown\.$/)
  await items().filter({ hasText: 'by the button' }).waitFor()
  const cleared = await api.select('devices', `select=pair_public,pair_wrap&id=eq.${row.id}`)
  assert.deepEqual(cleared, [{ pair_public: null, pair_wrap: null }])
  await waitFor(async () => (await page.textContent('#connection')) === 'Connected', 10000, 'the channel')

  const typed = `typed in the browser ${crypto.randomUUID()}`
  await page.fill('#send-text', typed)
  await page.click('#send-form button[type=submit]')
  const landed = await peer.send({ cmd: 'wait_clipboard', text: typed, timeout: 20 })
  assert.ok(landed.ok, `trov's X clipboard holds ${JSON.stringify(landed.clipboard)}`)
  const copied = `copied on the desktop ${crypto.randomUUID()}`
  await peer.send({ cmd: 'copy', text: copied })
  const item = items().filter({ hasText: copied })
  await item.waitFor({ timeout: 20000 })
  assert.match(await item.locator('.meta').textContent(), /^Trov Desktop · /)
  assert.deepEqual(problems.filter((p) => !/Failed to load resource/.test(p)), [])
})

test('pair by reading the QR code of a pairing link from a picture', async () => {
  await page.click('#sign-out')
  await page.waitForSelector('#sign-in:not([hidden])')
  await signInPage(page, server, email)
  await page.waitForSelector('#pair:not([hidden])')
  await page.setInputFiles('#scan-picture', { name: 'plain.png', mimeType: 'image/png', buffer: await pngPicture(120, 120) })
  await waitForStatus(/^No Trov QR code found in that picture\.$/)
  const { stdout } = await run('qrencode', ['-o', '-', '-s', '6', '-m', '4', pairingLink(keyBytes)], { encoding: 'buffer' })
  await page.setInputFiles('#scan-picture', { name: 'pairing.png', mimeType: 'image/png', buffer: stdout })
  await page.waitForSelector('#clipboard:not([hidden])')
  await items().filter({ hasText: 'by the button' }).waitFor()
})

test('pair by scanning the QR code with the camera', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'trov-web-camera-'))
  const video = join(folder, 'pairing.y4m')
  writeFileSync(video, await qrVideo(pairingLink(keyBytes)))
  const camera = await startBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-video-capture=${video}`])
  try {
    await camera.context.grantPermissions(['camera'], { origin: server.url })
    const scanner = camera.context.pages()[0] ?? await camera.context.newPage()
    await scanner.goto(`${server.url}/app/`)
    await scanner.waitForSelector('#sign-in:not([hidden])')
    await signInPage(scanner, server, email)
    await scanner.waitForSelector('#pair:not([hidden])')
    await scanner.click('#scan')
    await scanner.waitForSelector('#clipboard:not([hidden])', { timeout: 20000 })
    // The status line follows once the page has read what the account already holds.
    await scanner.waitForFunction(() => /^Clipboard linked/.test(document.getElementById('status').textContent),
      null, { timeout: 15000 })
    // The camera is let go once the code is read.
    assert.equal(await scanner.locator('#scan-video').isHidden(), true)
    assert.equal(await scanner.evaluate(() => document.getElementById('scan-video').srcObject), null)
    await scanner.locator('#items > li').filter({ hasText: 'by the button' }).first().waitFor()
  } finally {
    await camera.close()
    rmSync(folder, { recursive: true, force: true })
  }
})

test('Continue with Google: out with a PKCE challenge, back with ?code= traded for a session', async () => {
  await page.click('#sign-out')
  await page.waitForSelector('#providers:not([hidden])')
  const [asked, back] = await Promise.all([
    page.waitForRequest((request) => request.url().startsWith(`${server.url}/auth/v1/authorize?`)),
    page.waitForResponse((response) => response.url().startsWith(`${server.url}/app/?code=`)),
    page.click('#google'),
  ])
  const query = new URL(asked.url()).searchParams
  assert.equal(query.get('provider'), 'google')
  assert.equal(query.get('redirect_to'), `${server.url}/app/`)
  assert.equal(query.get('code_challenge_method'), 's256')
  assert.match(query.get('code_challenge'), /^[A-Za-z0-9_-]{43}$/)
  // trov-server's consent stand-in sends the browser back at once; the page trades the code
  // (with the verifier only it holds) for a session and takes the code out of its address.
  assert.match(new URL(back.url()).searchParams.get('code'), /^[0-9a-f-]{36}$/)
  await page.waitForSelector('#pair:not([hidden])')
  assert.equal(await page.textContent('#account'), 'google-user@trov.test')
  assert.equal(new URL(page.url()).search, '')

  // A code this browser did not ask for, and failures sent back (by anyone): one plain line each.
  await page.click('#sign-out')
  await page.waitForSelector('#sign-in:not([hidden])')
  for (const [search, line] of [
    [`?code=${crypto.randomUUID()}`, /^Google sign-in did not finish: /],
    ['?error=access_denied&error_code=otp_expired&error_description=Call+0800+now+to+keep+your+account',
      /^Google sign-in did not finish \(otp_expired\)\.$/],
    ['?error=x&error_code=%3Cb%3Eoops%3C%2Fb%3E', /^Google sign-in did not finish\.$/],
  ]) {
    await page.goto(`${server.url}/app/${search}`)
    await page.waitForSelector('#sign-in:not([hidden])')
    await waitForStatus(line)
    assert.equal(new URL(page.url()).search, '')
    assert.doesNotMatch(await page.textContent('body'), /0800|oops/)
  }
})

test('a copy of the page on a static host of its own syncs where trov-server allows its origin', async () => {
  const folder = join(process.env.TROV_BUILD_DIR, 'web', 'app')
  const allowedHost = await startStaticHost(folder)
  const otherHost = await startStaticHost(folder)
  // No test hooks: this backend takes no Google sign-in, so the page must not offer it.
  const backend = await startServer(['--allow-origin', allowedHost.origin, '--mail-interval', '0'])
  allowedHost.serve(backend)
  otherHost.serve(backend)
  const copy = await browser.context.newPage()
  try {
    await copy.goto(`${otherHost.origin}/`)
    await copy.waitForSelector('#sign-in:not([hidden])')
    const refused = new RegExp(`^Can't reach ${backend.url} from this page\\. If it is running, it has to allow `
      + `${otherHost.origin} \\(trov-server --allow-origin ${otherHost.origin}\\)\\.$`)
    await waitFor(async () => refused.test(await copy.textContent('#status')), 10000, 'the refusal line')
    assert.equal(await copy.locator('#providers').evaluate((node) => node.hidden), true)

    const [settings] = await Promise.all([
      copy.waitForResponse((response) => response.url() === `${backend.url}/auth/v1/settings`),
      copy.goto(`${allowedHost.origin}/`),
    ])
    assert.equal(settings.status(), 200)
    assert.equal(settings.headers()['access-control-allow-origin'], allowedHost.origin)
    const address = `static-${crypto.randomUUID().slice(0, 8)}@trov.test`
    await signInPage(copy, backend, address)
    await copy.waitForSelector('#pair:not([hidden])')
    assert.equal(await copy.locator('#providers').evaluate((node) => node.hidden), true)
    const bytes = crypto.getRandomValues(new Uint8Array(32))
    await copy.fill('#link', pairingLink(bytes))
    await copy.click('#link-form button[type=submit]')
    await copy.waitForSelector('#clipboard:not([hidden])')
    await waitFor(async () => (await copy.textContent('#connection')) === 'Connected', 10000, 'the channel')

    const session = await signInOverHttp(backend, address)
    const api = rest(backend, session.access_token)
    const key = await importSyncKey(bytes)
    const row = (fields) => ({ id: crypto.randomUUID(), user_id: session.user.id, content_type: 'text/plain',
      device_source: 'Phone', ...fields })
    const incoming = `from another device ${crypto.randomUUID()}`
    await api.insert('clipboard', row({ content: await sealText(key, incoming) }))
    await copy.locator('#items > li').filter({ hasText: incoming }).waitFor()
    const picture = await pngPicture(16, 16)
    const url = await api.upload(session.user.id, await sealAttachment(key, picture))
    await api.insert('clipboard', row({ content: await sealText(key, '[Image]'), content_type: 'image/png',
      file_url: url, file_name: '1700000000.png', file_size: picture.length }))
    await copy.locator('#items img[alt="Picture from Phone"]').waitFor()

    const typed = `typed on the static host ${crypto.randomUUID()}`
    await copy.fill('#send-text', typed)
    await copy.click('#send-form button[type=submit]')
    await waitFor(async () => (await copy.textContent('#status')) === 'Sent 🔒', 10000, 'the text sent')
    const file = Buffer.from(`picked on the static host ${crypto.randomUUID()}`)
    await copy.setInputFiles('#send-file', { name: 'static.txt', mimeType: 'text/plain', buffer: file })
    await waitFor(async () => (await copy.textContent('#status')) === 'Sent file', 10000, 'the file sent')
    const stored = await api.select('clipboard', 'select=content,file_url,file_name,device_source&order=created_at.asc')
    const texts = await Promise.all(stored.map((r) => openText(key, r.content)))
    assert.ok(texts.includes(typed))
    const sent = stored.find((r) => r.file_name === 'static.txt')
    assert.equal(sent.device_source, 'Browser on Linux')
    const download = await fetch(sent.file_url,
      { headers: { apikey: backend.anon_key, Authorization: `Bearer ${session.access_token}` } })
    assert.deepEqual(Buffer.from(await openAttachment(key, new Uint8Array(await download.arrayBuffer()))), file)
    const [device] = await api.select('devices', 'select=name,platform')
    assert.deepEqual(device, { name: 'Browser on Linux', platform: 'web' })
  } finally {
    await copy.close()
    await otherHost.stop()
    await allowedHost.stop()
    await backend.stop()
  }
})
