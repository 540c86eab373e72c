// The web page's figures: cold load to usable (navigation start to the page's "trov-ready" mark,
// HTTP cache cleared before each load), JavaScript size gzipped, and trov-cli send to shown in
// the page (from the row's created_at, stamped by trov-server, to the item entering the list;
// and from starting trov-cli, which includes its own start-up and keyring read).
import { gzipSync } from 'node:zlib'
import { parseArgs } from 'node:util'
import { rest, signInOverHttp, signInPage, startBrowser, startCli, startServer, waitFor } from '../../tests/web/harness.mjs'

const { values } = parseArgs({ options: { loads: { type: 'string', default: '15' }, items: { type: 'string', default: '20' } } })
const loads = Number(values.loads)
const count = Number(values.items)

const quantile = (list, q) => {
  const sorted = [...list].sort((a, b) => a - b)
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
}
const row = (name, list) => console.log(`| ${name} | ${list.length} | ${quantile(list, 0.5).toFixed(1)} | ${quantile(list, 0.9).toFixed(1)} | ${Math.max(...list).toFixed(1)} |`)

const server = await startServer(['--test-hooks'])
const cli = await startCli(server, 'Terminal')
const browser = await startBrowser()
try {
  const page = browser.context.pages()[0] ?? await browser.context.newPage()
  const cdp = await browser.context.newCDPSession(page)
  await cdp.send('Network.enable')
  const coldLoad = async () => {
    await cdp.send('Network.clearBrowserCache')
    await page.goto(`${server.url}/app/`)
    await page.waitForSelector('html[data-ready]')
    return page.evaluate(() => performance.getEntriesByName('trov-ready')[0].startTime)
  }
  const signedOut = []
  for (let i = 0; i < loads; i++) signedOut.push(await coldLoad())

  const html = await (await fetch(`${server.url}/app/`)).text()
  const scripts = [...html.matchAll(/src="(app\.[0-9a-f]+\.js)"/g)].map((m) => m[1])
  let raw = 0
  let gz = 0
  for (const name of scripts) {
    const bytes = Buffer.from(await (await fetch(`${server.url}/app/${name}`)).arrayBuffer())
    raw += bytes.length
    gz += gzipSync(bytes, { level: 9 }).length
  }

  const email = `bench-${crypto.randomUUID().slice(0, 8)}@trov.test`
  await signInPage(page, server, email)
  await page.waitForSelector('#pair:not([hidden])')
  await cli.run(['login', email])
  await cli.run(['verify', email, server.lastMail(email).otp])
  const link = (await cli.run(['pair', '--new'])).out.trim()
  await page.fill('#link', link)
  await page.click('#link-form button[type=submit]')
  await page.waitForSelector('#clipboard:not([hidden])')
  for (let i = 0; i < 5; i++) await cli.run(['send', `seed ${i}`])
  await waitFor(async () => (await page.locator('#items > li').count()) >= 5, 15000, 'seed items')
  const signedIn = []
  for (let i = 0; i < loads; i++) signedIn.push(await coldLoad())
  await waitFor(async () => (await page.textContent('#connection')) === 'Connected', 10000, 'the channel')

  await page.evaluate(() => {
    window.shownAt = {}
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.dataset?.id) window.shownAt[n.dataset.id] = Date.now()
    }).observe(document.getElementById('items'), { childList: true })
  })
  const session = await signInOverHttp(server, email)
  const api = rest(server, session.access_token)
  const fromRow = []
  const fromCli = []
  for (let i = 0; i < count; i++) {
    const text = `bench ${i} ${crypto.randomUUID()}`
    const started = Date.now()
    await cli.run(['send', text])
    const newest = (await api.select('clipboard', 'select=id,created_at&order=created_at.desc&limit=1'))[0]
    const id = newest.id.toLowerCase()
    const shown = await waitFor(() => page.evaluate((key) => window.shownAt[key], id), 15000, 'the item')
    fromRow.push(shown - Date.parse(newest.created_at))
    fromCli.push(shown - started)
  }

  console.log('| figure | n | p50 ms | p90 ms | max ms |')
  console.log('|---|---|---|---|---|')
  row('cold load to usable, signed out', signedOut)
  row('cold load to usable, signed in and paired', signedIn)
  row('trov-cli send: row stored to shown in the page', fromRow)
  row('trov-cli send: command started to shown in the page', fromCli)
  console.log(`\nJavaScript: ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzipped (level 9), ${scripts.length} file(s)`)
} finally {
  await browser.close()
  await cli.stop()
  await server.stop()
}
