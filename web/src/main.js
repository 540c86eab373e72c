// Trov in a browser: signs in with the e-mailed code, takes the sync key by pairing link, QR code
// or device link, shows the synced clipboard live and sends text, pictures and files, all sealed
// with the same formats as the desktop program.
import { createClient } from '@supabase/supabase-js'
import {
  attachmentLabel, browserDeviceName, checkedAttachmentUrl, decodeEntry, entryKind, entryPayload,
  entryRow, humanSize, isUuid, RecentIds, recoveryDelay, shownPictureTypes, signInReturn, unreachableLine,
} from './entries.js'
import {
  SealError, downloadName, fileExtension, generateLinkKey, importSyncKey, linkPublicKeyText, maximumAttachmentSize,
  maximumSealedAttachmentSize, openAttachment, openText, parsePairingLink, safeName, sealAttachment, sealText,
  unwrapSyncKey, verificationCode,
} from './sealed.js'
import { clearKeys, deleteKey, loadKey, saveKey } from './keystore.js'

const $ = (id) => document.getElementById(id)
const tooLargeText = 'Choose a file smaller than 25 MB.'
const maximumTextBytes = 1024 * 1024
const pollSeconds = 15
const heartbeatSeconds = 300
const linkPollSeconds = 4
const subscribeTimeoutMs = 10000

const state = {
  config: null,
  client: null,
  user: null,
  key: null,
  deviceName: browserDeviceName(navigator.userAgent, navigator.userAgentData?.platform ?? navigator.platform),
  rowId: null,
  channel: null,
  subscribed: false,
  hasSubscribedOnce: false,
  failures: 0,
  recoveryTimer: null,
  recovering: false,
  pollTimer: null,
  heartbeatTimer: null,
  linkTimer: null,
  recent: new RecentIds(50),
  pending: [],
  objectUrls: new Set(),
  scanStream: null,
  offered: null, // what the backend offers for sign-in, asked once at start
}

// The one status line: every outcome the user should know of, good or bad, lands here.
function say(text, isError = false) {
  const line = $('status')
  line.textContent = text
  line.classList.toggle('error', isError)
}

// The page is usable: the view for the current state is up (measured by the benchmark).
function markReady() {
  if (document.documentElement.dataset.ready) return
  document.documentElement.dataset.ready = '1'
  performance.mark('trov-ready')
}

function show(view) {
  for (const id of ['sign-in', 'pair', 'clipboard']) $(id).hidden = id !== view
  $('sign-out').hidden = view === 'sign-in'
  document.documentElement.dataset.view = view
}

// The QR decoder, loaded on first use through a module preload that carries its integrity, so the
// module the import then finds is the checked one.
let qrModule
function qrDecoder() {
  qrModule ??= new Promise((resolve, reject) => {
    const [name, integrity] = (document.querySelector('meta[name="trov-qr-module"]')?.content ?? '').split(' ')
    if (!name || !integrity) return reject(new Error('the QR reader is missing'))
    const href = new URL(name, document.baseURI).href
    const link = element('link', { rel: 'modulepreload', href, integrity, crossOrigin: 'anonymous' })
    link.addEventListener('load', () => resolve(import(href)))
    link.addEventListener('error', () => reject(new Error('the QR reader did not load')))
    document.head.append(link)
  })
  return qrModule.then((module) => module.decodeQrFromImage)
}

async function decodeQrFromImage(source) {
  return (await qrDecoder())(source)
}

async function loadConfig() {
  const response = await fetch('config.json')
  if (!response.ok) throw new Error(`config.json answered ${response.status}`)
  const config = await response.json()
  const url = new URL(config.url)
  const local = ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname)
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && local)) throw new Error('the backend must use https')
  if (url.username || url.password || url.search || url.hash || typeof config.anon_key !== 'string' || !config.anon_key.trim())
    throw new Error('config.json needs "url" and "anon_key"')
  return { url: url.href.replace(/\/+$/, ''), anonKey: config.anon_key }
}

// ---- sign-in ----

const unreachableText = () => unreachableLine(state.config.url, location.origin)

const isNetworkFailure = (error) =>
  error instanceof TypeError || /Failed to fetch|NetworkError|Load failed/.test(error?.message ?? '')

// What the backend offers besides the e-mailed code; { unreachable: true } when it cannot be asked.
async function fetchProviders() {
  let response
  try {
    response = await fetch(`${state.config.url}/auth/v1/settings`,
      { headers: { apikey: state.config.anonKey }, credentials: 'omit', cache: 'no-store' })
  } catch {
    return { unreachable: true }
  }
  const settings = response.ok ? await response.json().catch(() => null) : null
  return { google: settings?.external?.google === true }
}

// Shows "Continue with Google" where the backend offers it, or why the backend cannot be asked.
async function offerProviders() {
  const providers = await state.offered
  if (providers.unreachable) say(unreachableText(), true)
  $('providers').hidden = !providers.google
}

async function signInWithGoogle() {
  say('Opening Google sign-in…')
  const { error } = await state.client.auth.signInWithOAuth({
    provider: 'google', options: { redirectTo: `${location.origin}${location.pathname}` },
  })
  if (error) say(`Couldn't start Google sign-in: ${error.message}`, true)
}

// The backend sends a Google sign-in back here with ?code= to trade for a session, or with why it failed.
async function finishRedirect() {
  const { code, problem } = signInReturn(location.search)
  if (!code && !problem) return {}
  let outcome = { problem }
  if (code) {
    const { data, error } = await state.client.auth.exchangeCodeForSession(code)
    outcome = error ? { problem: `Google sign-in did not finish: ${error.message}` } : { user: data.user }
  }
  history.replaceState(null, '', location.pathname)
  return outcome
}

async function sendCode(event) {
  event.preventDefault()
  const email = $('email').value.trim()
  const { error } = await state.client.auth.signInWithOtp({ email, options: { shouldCreateUser: true } })
  if (error) return say(`Couldn't send the code: ${error.message}`, true)
  $('email-form').hidden = true
  $('code-form').hidden = false
  $('code').focus()
  say(`We sent a six-digit code to ${email}.`)
}

async function verifyCode(event) {
  event.preventDefault()
  const email = $('email').value.trim()
  const token = $('code').value.trim()
  if (!/^\d{6}$/.test(token)) return say('Enter the six digits from the e-mail.', true)
  const { data, error } = await state.client.auth.verifyOtp({ email, token, type: 'email' })
  if (error) return say(`That code did not work: ${error.message}`, true)
  $('code').value = ''
  await signedIn(data.user)
}

function otherEmail() {
  $('code-form').hidden = true
  $('email-form').hidden = false
  $('email').focus()
}

async function signedIn(user) {
  state.user = user
  $('account').textContent = user.email ?? ''
  const key = await loadKey(`sync:${user.id}`)
  if (key) {
    state.key = key
    const [unopened] = await Promise.all([startSync(), registerDevice()])
    if (unopened) say(unopenedNote(unopened).trim(), true)
  } else {
    await registerDevice()
    show('pair')
    say('Signed in. Clipboard isn\'t linked yet.')
    markReady()
  }
}

async function signOut() {
  stopSync()
  stopLinkWait()
  stopScan()
  await state.client.auth.signOut({ scope: 'local' })
  await clearKeys()
  state.user = null
  state.key = null
  state.rowId = null
  state.recent.clear()
  clearItems()
  $('account').textContent = ''
  $('email-form').hidden = false
  $('code-form').hidden = true
  show('sign-in')
  say('Signed out. This browser forgot your session and your clipboard key.')
  await offerProviders()
}

// ---- device registry ----

async function registerDevice() {
  const uid = state.user.id
  let stored = null
  try {
    stored = JSON.parse(localStorage.getItem('trov.device') ?? 'null')
  } catch {
    stored = null
  }
  const devices = state.client.from('devices')
  if (stored?.user === uid && isUuid(stored.id)) {
    const { data, error } = await devices.update({ last_seen: new Date().toISOString(), name: state.deviceName })
      .eq('id', stored.id).select('id')
    if (!error && data?.length) {
      state.rowId = stored.id
      return
    }
    if (error) return say(`Couldn't refresh this browser in your devices: ${error.message}`, true)
  }
  const { data, error } = await devices.insert({ user_id: uid, name: state.deviceName, platform: 'web', push_token: null })
    .select('id')
  if (error || !isUuid(data?.[0]?.id)) return say(`Couldn't add this browser to your devices: ${error?.message ?? 'no row'}`, true)
  state.rowId = data[0].id
  localStorage.setItem('trov.device', JSON.stringify({ user: uid, id: state.rowId }))
}

// ---- pairing ----

async function useKey(key) {
  await saveKey(`sync:${state.user.id}`, key)
  state.key = key
  stopLinkWait()
  stopScan()
  const unopened = await startSync()
  say(unopened ? `Clipboard linked.${unopenedNote(unopened)}` : 'Clipboard linked', unopened > 0)
}

async function pairWithLink(text) {
  let bytes
  try {
    bytes = parsePairingLink(text)
  } catch {
    return say('That isn\'t a Trov pairing link. On a computer that already syncs, choose Pair a device and copy the link.', true)
  }
  const key = await importSyncKey(bytes)
  bytes.fill(0)
  $('link').value = ''
  await useKey(key)
}

async function submitLink(event) {
  event.preventDefault()
  const text = $('link').value.trim()
  if (!text) return say('Paste the pairing link from the computer that already syncs.', true)
  await pairWithLink(text)
}

async function scanPicture() {
  const file = $('scan-picture').files[0]
  $('scan-picture').value = ''
  if (!file) return
  const text = await decodeQrFromImage(await createImageBitmap(file)).catch(() => null)
  if (!text) return say('No Trov QR code found in that picture.', true)
  await pairWithLink(text)
}

async function scanCamera() {
  if (state.scanStream) return stopScan()
  let stream
  try {
    stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } })
  } catch (error) {
    return say(`The camera is not available: ${error.message}`, true)
  }
  state.scanStream = stream
  const video = $('scan-video')
  video.srcObject = stream
  video.hidden = false
  $('scan').textContent = 'Stop scanning'
  await video.play().catch(() => {})
  say('Point the camera at the QR code in Trov\'s pairing window.')
  while (state.scanStream === stream) {
    const text = video.readyState >= 2 ? await decodeQrFromImage(video).catch(() => null) : null
    if (text?.startsWith('quorrel://pair')) return pairWithLink(text)
    await new Promise((resolve) => setTimeout(resolve, 250))
  }
}

function stopScan() {
  if (!state.scanStream) return
  for (const track of state.scanStream.getTracks()) track.stop()
  state.scanStream = null
  $('scan-video').hidden = true
  $('scan-video').srcObject = null
  $('scan').textContent = 'Scan QR code'
}

// Device link: publish a public key in this browser's row, show the code the other device shows
// beside Allow, and take the key it wraps for us.
async function askAnotherDevice() {
  if (!state.rowId) await registerDevice()
  if (!state.rowId) return
  const name = `link:${state.user.id}`
  let pair = await loadKey(name)
  if (!pair) {
    pair = await generateLinkKey()
    await saveKey(name, pair)
  }
  const publicText = await linkPublicKeyText(pair.publicKey)
  const { error } = await state.client.from('devices').update({ pair_public: publicText, pair_wrap: null })
    .eq('id', state.rowId).select('id')
  if (error) return say(`Couldn't ask your other devices: ${error.message}`, true)
  $('verification-code').textContent = await verificationCode(publicText)
  $('link-wait').hidden = false
  $('ask').hidden = true
  say('Waiting for another device to allow this browser')
  clearTimeout(state.linkTimer)
  const poll = async () => {
    if (await takeWrappedKey(pair, name)) return
    if (!$('link-wait').hidden) state.linkTimer = setTimeout(poll, linkPollSeconds * 1000)
  }
  state.linkTimer = setTimeout(poll, linkPollSeconds * 1000)
}

async function takeWrappedKey(pair, name) {
  const { data, error } = await state.client.from('devices').select('pair_wrap').eq('id', state.rowId)
  if (error || !data?.[0]?.pair_wrap) return false
  const clear = () => state.client.from('devices').update({ pair_public: null, pair_wrap: null }).eq('id', state.rowId)
  try {
    const key = await unwrapSyncKey(data[0].pair_wrap, pair.privateKey)
    await clear()
    await deleteKey(name)
    await useKey(key)
    return true
  } catch {
    // Made for another key or damaged: start over with a fresh request.
    await clear()
    await deleteKey(name)
    say('The key from the other device did not open here. Asking again.', true)
    stopLinkWait()
    await askAnotherDevice()
    return true
  }
}

function stopLinkWait() {
  clearTimeout(state.linkTimer)
  state.linkTimer = null
  $('link-wait').hidden = true
  $('ask').hidden = false
}

async function cancelAsk() {
  stopLinkWait()
  if (state.rowId) await state.client.from('devices').update({ pair_public: null, pair_wrap: null }).eq('id', state.rowId)
  say('Stopped asking.')
}

// ---- sync ----

async function startSync() {
  show('clipboard')
  // Subscribed first, so nothing stored while the newest rows load slips between the two.
  subscribe()
  const unopened = await loadRecent()
  clearInterval(state.pollTimer)
  state.pollTimer = setInterval(poll, pollSeconds * 1000)
  clearInterval(state.heartbeatTimer)
  state.heartbeatTimer = setInterval(registerDevice, heartbeatSeconds * 1000)
  markReady()
  return unopened
}

function stopSync() {
  clearInterval(state.pollTimer)
  clearInterval(state.heartbeatTimer)
  clearTimeout(state.recoveryTimer)
  state.recoveryTimer = null
  state.failures = 0
  state.subscribed = false
  const channel = state.channel
  state.channel = null
  if (channel) state.client.removeChannel(channel)
}

function setConnection(text) {
  $('connection').textContent = text
}

// One channel; every status that leaves it unsubscribed asks for one recovery, spaced by Trov's back-off.
function subscribe() {
  const uid = state.user.id
  const channel = state.client.channel(`clipboard:${uid}`, { config: { private: true } })
  channel.on('broadcast', { event: 'clipboard' }, (message) => receive(message.payload, 'broadcast'))
  channel.on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'clipboard', filter: `user_id=eq.${uid}` },
    (change) => receive(change.new, 'postgres'))
  state.channel = channel
  setConnection('Connecting...')
  return new Promise((resolve) => {
    let settled = false
    const settle = (ok) => {
      if (!settled) {
        settled = true
        resolve(ok)
      }
    }
    const timer = setTimeout(() => {
      settle(false)
      if (state.channel === channel) scheduleRecovery()
    }, subscribeTimeoutMs)
    channel.subscribe(async (status) => {
      if (state.channel !== channel) return
      if (status === 'SUBSCRIBED') {
        clearTimeout(timer)
        state.subscribed = true
        state.failures = 0
        setConnection('Connected')
        settle(true)
        if (state.hasSubscribedOnce) {
          await poll()
          await flushPending()
        }
        state.hasSubscribedOnce = true
        return
      }
      state.subscribed = false
      setConnection(status === 'CLOSED' ? 'Disconnected' : 'Reconnecting...')
      clearTimeout(timer)
      settle(false)
      scheduleRecovery()
    })
  })
}

function scheduleRecovery() {
  if (state.recoveryTimer || state.recovering || !state.key) return
  const delay = recoveryDelay(state.failures)
  state.recoveryTimer = setTimeout(async () => {
    state.recoveryTimer = null
    if (state.subscribed || !state.key) return
    state.recovering = true
    const old = state.channel
    state.channel = null
    if (old) await state.client.removeChannel(old).catch(() => {})
    const ok = await subscribe()
    state.recovering = false
    if (!ok) {
      state.failures += 1
      scheduleRecovery()
    }
  }, delay * 1000)
}

async function fetchRows(limit) {
  const { data, error } = await state.client.from('clipboard').select('*').eq('user_id', state.user.id)
    .order('created_at', { ascending: false }).limit(limit)
  if (error) {
    say(isNetworkFailure(error) ? unreachableText() : `Error fetching: ${error.message}`, true)
    return []
  }
  return data
}

// The newest rows; gives how many of them could not be shown.
async function loadRecent() {
  const rows = await fetchRows(20)
  const outcomes = await Promise.all(rows.map((row) => receive(row, 'fetch', true)))
  updateEmpty()
  return outcomes.filter((outcome) => outcome === 'failed').length
}

const unopenedNote = (count) => (count ? ` ${count === 1 ? 'One older item' : `${count} older items`} could not be shown.` : '')

// The polling fallback: the newest row, when the channel missed it.
async function poll() {
  if (!state.key) return
  if (state.pending.length) await flushPending()
  const rows = await fetchRows(1)
  for (const row of rows) await receive(row, 'poll')
  if (!state.subscribed) scheduleRecovery()
}

// Every road (broadcast, insert notification, reads) ends here; an entry is taken once.
// Gives "shown", "seen" (taken before) or "failed"; a quiet read reports failures to its caller.
async function receive(record, via, quiet = false) {
  const report = (text) => {
    if (!quiet) say(text, true)
    return 'failed'
  }
  const entry = decodeEntry(record)
  if (!entry) return report('An item arrived that could not be read; it was left out.')
  if (state.recent.seen(entry.id)) return 'seen'
  const kind = entryKind(entry)
  let label
  try {
    label = await openText(state.key, entry.content)
  } catch {
    return report(`An item from ${entry.device_source} did not open with this browser's key; it was left out.`)
  }
  const time = entry.created_at ? Date.parse(entry.created_at) : Date.now()
  if (kind === 'otp') addItem(entry, time, otpBody(label, entry))
  else if (kind === 'text') addItem(entry, time, textBody(label, entry))
  else {
    const problem = await receiveAttachment(entry, time)
    if (problem) return report(problem)
  }
  updateEmpty()
  if (!quiet) {
    if (kind === 'otp') say(`One-time code from ${entry.otp_sender ?? entry.device_source} — tap Reveal to see it`)
    else say(`Received from ${entry.device_source}`)
  }
  return 'shown'
}

// Shows an attachment entry; gives the line to report when it cannot.
async function receiveAttachment(entry, time) {
  const url = checkedAttachmentUrl(entry.file_url, state.config.url, state.user.id)
  const name = safeName(entry.file_name)
  if (!url) return `An attachment from ${entry.device_source} is not stored in your Trov account; it was left out.`
  if (!shownPictureTypes.has(entry.content_type)) {
    addItem(entry, time, fileBody(url, name, entry))
    return null
  }
  try {
    const plain = await fetchAttachment(url)
    const blob = new Blob([plain], { type: entry.content_type })
    await createImageBitmap(blob)
    addItem(entry, time, pictureBody(blob, entry))
    return null
  } catch (error) {
    return `A picture from ${entry.device_source} could not be shown: ${describe(error)}`
  }
}

async function authHeaders() {
  const { data } = await state.client.auth.getSession()
  if (!data.session) throw new Error('Sign in to sync your devices.')
  return { apikey: state.config.anonKey, Authorization: `Bearer ${data.session.access_token}` }
}

async function fetchAttachment(url) {
  const response = await fetch(url, { headers: await authHeaders(), credentials: 'omit', cache: 'no-store' })
  if (response.status !== 200) throw new Error(`Download failed: ${response.status}`)
  const declared = Number(response.headers.get('content-length'))
  if (declared > maximumSealedAttachmentSize) throw new SealError('tooLarge')
  const reader = response.body.getReader()
  const parts = []
  let size = 0
  for (;;) {
    const { done, value } = await reader.read()
    if (done) break
    size += value.length
    if (size > maximumSealedAttachmentSize) {
      reader.cancel()
      throw new SealError('tooLarge')
    }
    parts.push(value)
  }
  const data = new Uint8Array(size)
  let at = 0
  for (const part of parts) {
    data.set(part, at)
    at += part.length
  }
  return openAttachment(state.key, data)
}

function describe(error) {
  if (error instanceof SealError) {
    return {
      tooLarge: tooLargeText,
      decryptFailed: 'it did not open with this browser\'s key',
      invalidResponse: 'it was not sealed',
      invalidCiphertext: 'it is damaged',
    }[error.kind] ?? error.kind
  }
  return error?.message ?? String(error)
}

// ---- the list ----

function clearItems() {
  for (const url of state.objectUrls) URL.revokeObjectURL(url)
  state.objectUrls.clear()
  $('items').replaceChildren()
  updateEmpty()
}

function updateEmpty() {
  $('empty').hidden = $('items').children.length > 0
}

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag)
  for (const [name, value] of Object.entries(props)) {
    if (name === 'class') node.className = value
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value)
    else if (name in node) node[name] = value
    else node.setAttribute(name, value)
  }
  node.append(...children)
  return node
}

// Newest first, by the time the backend gave each row.
function addItem(entry, time, body) {
  const when = new Date(time)
  const meta = element('div', { class: 'meta' },
    `${entry.device_source} · `, element('time', { dateTime: when.toISOString() }, when.toLocaleString()))
  const item = element('li', { class: 'item' }, meta, body)
  item.dataset.time = String(time)
  if (entry.id) item.dataset.id = entry.id
  item.dataset.kind = entryKind(entry)
  const list = $('items')
  const later = [...list.children].find((other) => Number(other.dataset.time) < time)
  list.insertBefore(item, later ?? null)
}

async function copyText(text, what) {
  try {
    await navigator.clipboard.writeText(text)
    say(`Copied ${what}`)
  } catch (error) {
    say(`Couldn't copy: ${error.message}`, true)
  }
}

function textBody(text, entry) {
  const preview = text.length > 80 ? `${text.slice(0, 80)}…` : text
  return element('div', { class: 'body' },
    element('button', { type: 'button', class: 'text', title: 'Copy', 'aria-label': `Copy text from ${entry.device_source}: ${preview}`,
      onclick: () => copyText(text, 'text') }, text))
}

// A one-time code stays concealed until revealed and is kept in this closure only, never stored.
function otpBody(code, entry) {
  const shown = element('span', { class: 'code', 'aria-live': 'polite' }, '••• •••')
  const reveal = element('button', { type: 'button', class: 'quiet', 'aria-pressed': 'false' }, 'Reveal')
  reveal.addEventListener('click', () => {
    const revealed = reveal.getAttribute('aria-pressed') !== 'true'
    shown.textContent = revealed ? code : '••• •••'
    reveal.setAttribute('aria-pressed', String(revealed))
    reveal.textContent = revealed ? 'Conceal' : 'Reveal'
  })
  const sender = entry.otp_sender ?? entry.device_source
  return element('div', { class: 'body' }, element('span', {}, `One-time code from ${sender}`), shown, reveal,
    element('button', { type: 'button', onclick: () => copyText(code, 'the code') }, 'Copy code'))
}

function pictureBody(blob, entry) {
  const url = URL.createObjectURL(blob)
  state.objectUrls.add(url)
  const copy = async () => {
    try {
      const png = blob.type === 'image/png' ? blob : await toPng(blob)
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })])
      say('Copied the picture')
    } catch (error) {
      say(`Couldn't copy the picture: ${error.message}`, true)
    }
  }
  return element('div', { class: 'body' },
    element('button', { type: 'button', class: 'picture', onclick: copy, 'aria-label': `Copy picture from ${entry.device_source}` },
      element('img', { src: url, alt: `Picture from ${entry.device_source}` })))
}

async function toPng(blob) {
  const bitmap = await createImageBitmap(blob)
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
  canvas.getContext('2d').drawImage(bitmap, 0, 0)
  return canvas.convertToBlob({ type: 'image/png' })
}

// Files are opened only to be saved under their name; the page never renders them.
function fileBody(url, name, entry) {
  const save = async () => {
    try {
      const plain = await fetchAttachment(url)
      const href = URL.createObjectURL(new Blob([plain], { type: 'application/octet-stream' }))
      const link = element('a', { href, download: downloadName(name) })
      link.hidden = true
      document.body.append(link)
      link.click()
      link.remove()
      setTimeout(() => URL.revokeObjectURL(href), 60000)
      say(`Saved ${downloadName(name)}`)
    } catch (error) {
      say(`Download error: ${describe(error)}`, true)
    }
  }
  const size = entry.file_size !== undefined ? humanSize(entry.file_size) : ''
  return element('div', { class: 'body' },
    element('span', { class: 'file-name' }, name), element('span', { class: 'meta' }, size),
    element('button', { type: 'button', onclick: save, 'aria-label': `Download ${name}` }, 'Download'))
}

// ---- sending ----

async function pushEntry(entry) {
  state.recent.seen(entry.id)
  if (state.subscribed && state.channel) {
    state.channel.send({ type: 'broadcast', event: 'clipboard', payload: entryPayload(entry) }).catch(() => {})
  }
  const stored = await insertRow(entry)
  if (!stored) state.pending.push(entry)
  return stored
}

async function insertRow(entry) {
  const { error } = await state.client.from('clipboard').insert(entryRow(entry))
  // The same id stored before (a retry whose first answer was lost) counts as stored.
  return !error || error.code === '23505' || error.status === 409
}

async function flushPending() {
  const waiting = state.pending
  state.pending = []
  for (const entry of waiting) if (!(await insertRow(entry))) state.pending.push(entry)
}

function baseEntry() {
  return { id: crypto.randomUUID(), user_id: state.user.id.toLowerCase(), device_source: state.deviceName }
}

async function sendText(event) {
  event?.preventDefault()
  const box = $('send-text')
  const text = box.value
  if (!text) return say('Add some text or a file before sending.', true)
  if (new TextEncoder().encode(text).length > maximumTextBytes) return say('That text is too long to sync; send it as a file.', true)
  const entry = { ...baseEntry(), content: await sealText(state.key, text), content_type: 'text/plain' }
  box.value = ''
  addItem(entry, Date.now(), textBody(text, entry))
  updateEmpty()
  const stored = await pushEntry(entry)
  say(stored ? 'Sent 🔒' : 'Couldn\'t store the item yet; it will be sent again when the connection is back.', !stored)
}

async function upload(sealed) {
  const object = `${state.user.id.toLowerCase()}/${crypto.randomUUID()}.trov`
  const url = `${state.config.url}/storage/v1/object/clipboard-files/${object}`
  const response = await fetch(url, {
    method: 'POST', body: sealed, credentials: 'omit',
    headers: { ...(await authHeaders()), 'Content-Type': 'application/octet-stream' },
  })
  if (response.status !== 200) throw new Error(`the upload answered ${response.status}`)
  return url
}

// A picture pasted without a name travels as an image entry; everything picked or dropped as a file.
async function sendAttachment(blob, name, asImage) {
  const failed = asImage ? 'Failed to upload image' : 'Failed to upload file'
  if (blob.size > maximumAttachmentSize) return say(tooLargeText, true)
  if (!blob.size) return say('Add some text or a file before sending.', true)
  let plain
  try {
    plain = new Uint8Array(await blob.arrayBuffer())
  } catch {
    return say('Error reading file', true)
  }
  const entry = baseEntry()
  try {
    entry.file_url = await upload(await sealAttachment(state.key, plain))
  } catch (error) {
    return say(`${failed}: ${describe(error)}`, true)
  }
  const ext = fileExtension(name) || (blob.type.split('/')[1] ?? '').replace(/[^a-z0-9]/g, '').slice(0, 10)
  const fileName = asImage ? safeName(`${entry.user_id}/${Math.floor(Date.now() / 1000)}.${ext || 'png'}`) : safeName(name)
  entry.file_name = fileName
  entry.file_size = plain.length
  entry.content_type = blob.type || 'application/octet-stream'
  entry.content = await sealText(state.key, attachmentLabel(asImage ? 'image' : 'file', fileName))
  const url = entry.file_url
  if (shownPictureTypes.has(entry.content_type)) addItem(entry, Date.now(), pictureBody(new Blob([plain], { type: entry.content_type }), entry))
  else addItem(entry, Date.now(), fileBody(url, fileName, entry))
  updateEmpty()
  const stored = await pushEntry(entry)
  say(stored ? 'Sent file' : 'Couldn\'t store the item yet; it will be sent again when the connection is back.', !stored)
}

async function sendFiles(files) {
  for (const file of files) await sendAttachment(file, file.name, false)
}

function onPaste(event) {
  if (!state.key || $('clipboard').hidden) return
  const files = [...(event.clipboardData?.files ?? [])]
  if (!files.length) return
  event.preventDefault()
  for (const file of files) {
    const unnamed = !file.name || file.name === 'image.png'
    sendAttachment(file, file.name, unnamed && file.type.startsWith('image/'))
  }
}

function onDrop(event) {
  event.preventDefault()
  document.body.classList.remove('drop')
  if (!state.key || $('clipboard').hidden) return
  sendFiles([...(event.dataTransfer?.files ?? [])])
}

// ---- start ----

function wire() {
  $('email-form').addEventListener('submit', sendCode)
  $('code-form').addEventListener('submit', verifyCode)
  $('other-email').addEventListener('click', otherEmail)
  $('google').addEventListener('click', signInWithGoogle)
  $('sign-out').addEventListener('click', signOut)
  $('link-form').addEventListener('submit', submitLink)
  $('scan').addEventListener('click', scanCamera)
  $('scan-picture').addEventListener('change', scanPicture)
  $('ask').addEventListener('click', askAnotherDevice)
  $('cancel-ask').addEventListener('click', cancelAsk)
  $('send-form').addEventListener('submit', sendText)
  $('send-text').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) sendText(event)
  })
  $('send-file').addEventListener('change', async () => {
    const files = [...$('send-file').files]
    $('send-file').value = ''
    await sendFiles(files)
  })
  document.addEventListener('paste', onPaste)
  document.addEventListener('dragover', (event) => {
    event.preventDefault()
    document.body.classList.add('drop')
  })
  document.addEventListener('dragleave', () => document.body.classList.remove('drop'))
  document.addEventListener('drop', onDrop)
  window.addEventListener('online', () => {
    state.failures = 0
    if (!state.subscribed) scheduleRecovery()
  })
}

async function start() {
  wire()
  try {
    state.config = await loadConfig()
  } catch (error) {
    say(`This page is not set up: ${error.message}`, true)
    return
  }
  state.offered = fetchProviders()
  state.client = createClient(state.config.url, state.config.anonKey, {
    auth: { persistSession: true, autoRefreshToken: true, detectSessionInUrl: false, flowType: 'pkce' },
  })
  state.client.auth.onAuthStateChange((event) => {
    if (event === 'SIGNED_OUT' && state.user) {
      stopSync()
      state.user = null
      state.key = null
      show('sign-in')
      say('Sign in to sync')
      offerProviders()
    }
  })
  const returned = await finishRedirect()
  const { data } = returned.user ? { data: { session: { user: returned.user } } } : await state.client.auth.getSession()
  if (data.session?.user) {
    await signedIn(data.session.user)
    if ((await state.offered).unreachable) say(unreachableText(), true)
    return
  }
  show('sign-in')
  say(returned.problem ?? 'Sign in to sync', Boolean(returned.problem))
  markReady()
  await offerProviders()
}

start()
