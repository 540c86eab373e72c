// Sync entries as rows of `clipboard` and as broadcast payloads, and the small rules around them.

const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
export const isUuid = (text) => typeof text === 'string' && uuidPattern.test(text)

const requiredText = ['user_id', 'content', 'content_type', 'device_source']
const optionalText = ['file_url', 'file_name', 'created_at', 'otp_sender']

// A row or payload read into an entry, or null when it does not decode.
export function decodeEntry(record) {
  if (!record || typeof record !== 'object' || Array.isArray(record)) return null
  const entry = {}
  for (const field of requiredText) {
    if (typeof record[field] !== 'string') return null
    entry[field] = record[field]
  }
  if (record.id !== undefined && record.id !== null) {
    if (!isUuid(record.id)) return null
    entry.id = record.id.toLowerCase()
  }
  for (const field of optionalText) {
    const value = record[field]
    if (value === undefined || value === null) continue
    if (typeof value !== 'string') return null
    entry[field] = value
  }
  if (record.file_size !== undefined && record.file_size !== null) {
    if (!Number.isSafeInteger(record.file_size)) return null
    entry.file_size = record.file_size
  }
  if (entry.created_at !== undefined && Number.isNaN(Date.parse(entry.created_at))) return null
  return entry
}

export function entryKind(entry) {
  if (entry.content_type === 'text/otp') return 'otp'
  if (entry.file_url) return 'attachment'
  return 'text'
}

// The row this page inserts: absent fields left out, the id in upper case as Trov writes it.
export function entryRow(entry) {
  const row = { id: entry.id.toUpperCase(), user_id: entry.user_id, content: entry.content,
    content_type: entry.content_type, device_source: entry.device_source }
  for (const field of ['file_url', 'file_name', 'file_size']) if (entry[field] !== undefined) row[field] = entry[field]
  return row
}

// The broadcast payload: the row's keys, never created_at or otp_sender.
export const entryPayload = entryRow

// Whether an attachment address may be fetched with this account's credentials: the backend's own
// scheme, host and port, nothing but a path in the user's folder of the bucket, every piece plain.
export function checkedAttachmentUrl(text, backendUrl, userId) {
  let url
  let base
  try {
    url = new URL(text)
    base = new URL(backendUrl)
  } catch {
    return null
  }
  if (url.protocol !== base.protocol || url.hostname !== base.hostname || url.port !== base.port) return null
  if (url.username || url.password || url.search || url.hash || String(text).includes('?') || String(text).includes('#'))
    return null
  const prefix = `/storage/v1/object/clipboard-files/${String(userId).toLowerCase()}/`
  if (!url.pathname.startsWith(prefix)) return null
  const rest = url.pathname.slice(prefix.length)
  if (!rest) return null
  for (const piece of rest.split('/')) {
    let decoded
    try {
      decoded = decodeURIComponent(piece)
    } catch {
      return null
    }
    if (!decoded || decoded === '.' || decoded === '..' || /[/\\\p{Cc}]/u.test(decoded)) return null
  }
  if (String(text).includes('\\')) return null
  return url.href
}

// Ids of the entries seen lately, newest first; a second delivery of the same entry is dropped.
export class RecentIds {
  constructor(limit = 50) {
    this.limit = limit
    this.ids = []
  }
  // True when the id was seen already; otherwise it is remembered.
  seen(id) {
    if (!id) return false
    const key = id.toLowerCase()
    if (this.ids.includes(key)) return true
    this.ids.unshift(key)
    if (this.ids.length > this.limit) this.ids.pop()
    return false
  }
  clear() {
    this.ids = []
  }
}

// Seconds before the next reconnection attempt: 1, 2, 4, 8, 16, then 30.
export function recoveryDelay(failures) {
  return Math.min(2 ** Math.min(Math.max(0, failures), 5), 30)
}

// "Browser on <OS>", from what the browser says of its platform.
export function browserDeviceName(userAgent, platformHint = '') {
  const hint = String(platformHint)
  const ua = String(userAgent)
  const os = /android/i.test(hint + ua) ? 'Android'
    : /iphone|ipad|ipod|ios/i.test(hint + ua) ? 'iOS'
    : /cros|chrome os/i.test(hint + ua) ? 'ChromeOS'
    : /win/i.test(hint) || /windows/i.test(ua) ? 'Windows'
    : /mac/i.test(hint) || /macintosh|mac os x/i.test(ua) ? 'macOS'
    : /linux|x11/i.test(hint + ua) ? 'Linux'
    : 'the web'
  return `Browser on ${os}`
}

export function humanSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return ''
  if (bytes < 1024) return `${bytes} B`
  const units = ['KB', 'MB', 'GB']
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`
}

// Picture types the page shows; anything else (SVG among them) is offered as a file.
export const shownPictureTypes = new Set(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp'])

// The label sealed into an attachment entry's content.
export const attachmentLabel = (kind, name) => (kind === 'image' ? '[Image]' : `[File: ${name}]`)

// What a sign-in redirect brought back in the page's query: a code to trade for a session, a
// failure, or nothing. Anyone can make such a link, so of a failure only a plain error code is shown.
export function signInReturn(search) {
  const params = new URLSearchParams(search)
  const code = params.get('code')
  if (code) return { code }
  if (!params.has('error')) return {}
  const reason = params.get('error_code') || params.get('error')
  return { problem: `Google sign-in did not finish${/^[a-z_]{1,40}$/.test(reason) ? ` (${reason})` : ''}.` }
}

// The line for a backend the page cannot reach. From another origin a refused cross-origin call
// looks the same as a dead network, so the page names what the backend has to allow.
export function unreachableLine(backend, pageOrigin) {
  if (new URL(backend).origin === pageOrigin) return `Can't reach ${backend}. Check the connection, then reload.`
  return `Can't reach ${backend} from this page. If it is running, it has to allow ${pageOrigin} `
    + `(trov-server --allow-origin ${pageOrigin}).`
}
