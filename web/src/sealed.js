// The sealed formats Trov devices exchange, byte for byte, on WebCrypto:
//   text payload   "ENC2:" + Base64(nonce 12 | AES-256-GCM ciphertext | tag 16)
//   attachment     "TROVENC2" | nonce 12 | ciphertext | tag 16
//   pairing link   quorrel://pair?v=2&k=<key as base64url without padding>
//   wrapped key    Base64(ephemeral X25519 public 32 | nonce 12 | ciphertext | tag 16),
//                  AES key = HKDF-SHA256(X25519 secret, salt "qalm-wonster-fet-v7", info = ephemeral public)
// Keys live as non-extractable CryptoKeys: the raw sync key never has to stay in script memory.

export const payloadPrefix = 'ENC2:'
export const keyByteCount = 32
export const nonceByteCount = 12
export const tagByteCount = 16
export const attachmentHeader = new TextEncoder().encode('TROVENC2')
export const maximumAttachmentSize = 26214400
export const maximumSealedAttachmentSize = maximumAttachmentSize + attachmentHeader.length + nonceByteCount + tagByteCount
const linkSalt = new TextEncoder().encode('qalm-wonster-fet-v7')

export class SealError extends Error {
  constructor(kind, message = kind) {
    super(message)
    this.kind = kind // invalidKey | invalidCiphertext | decryptFailed | invalidPairingURL | tooLarge | invalidResponse
  }
}

const base64Alphabet = /^[A-Za-z0-9+/]*={0,2}$/

export function toBase64(bytes) {
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary)
}

// Standard Base64, padding required, nothing outside the alphabet (line breaks included).
export function fromBase64Strict(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !base64Alphabet.test(text)) return null
  try {
    const binary = atob(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes
  } catch {
    return null
  }
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}

// Key text: base64url without padding; standard Base64 with or without padding is read too.
export function decodeKeyText(text) {
  let standard = String(text).replaceAll('-', '+').replaceAll('_', '/')
  const r = standard.length % 4
  if (r === 1) throw new SealError('invalidKey')
  if (r) standard += '='.repeat(4 - r)
  const bytes = fromBase64Strict(standard)
  if (!bytes || bytes.length !== keyByteCount) throw new SealError('invalidKey')
  return bytes
}

export function encodeKeyText(bytes) {
  if (bytes.length !== keyByteCount) throw new SealError('invalidKey')
  return toBase64(bytes).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '')
}

// The query of a link, split without turning "+" into a space (key text may be standard Base64).
function queryItems(query) {
  const items = []
  for (const piece of query.split('&')) {
    if (!piece) continue
    const eq = piece.indexOf('=')
    const name = eq < 0 ? piece : piece.slice(0, eq)
    const value = eq < 0 ? '' : piece.slice(eq + 1)
    try {
      items.push([decodeURIComponent(name), decodeURIComponent(value)])
    } catch {
      throw new SealError('invalidPairingURL')
    }
  }
  return items
}

// The 32 key bytes a pairing link carries. Scheme and host are compared exactly.
export function parsePairingLink(text) {
  const link = String(text).trim()
  const match = /^quorrel:\/\/([^/?#]*)\/?\?([^#]*)(#.*)?$/.exec(link)
  if (!match || match[1] !== 'pair') throw new SealError('invalidPairingURL')
  const items = queryItems(match[2])
  const v = items.find(([name]) => name === 'v')
  const k = items.find(([name]) => name === 'k')
  if (!v || v[1] !== '2' || !k || !k[1]) throw new SealError('invalidPairingURL')
  return decodeKeyText(k[1])
}

export function pairingLink(bytes) {
  return `quorrel://pair?v=2&k=${encodeKeyText(bytes)}`
}

// A sync key as a CryptoKey that script can use but never read out.
export function importSyncKey(bytes) {
  if (bytes.length !== keyByteCount) throw new SealError('invalidKey')
  return crypto.subtle.importKey('raw', bytes, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt'])
}

export async function sealBytes(key, plain) {
  if (!plain.length) throw new SealError('invalidCiphertext')
  const nonce = crypto.getRandomValues(new Uint8Array(nonceByteCount))
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, key, plain))
  return concat(nonce, sealed)
}

export async function openBytes(key, sealed) {
  if (sealed.length < nonceByteCount + tagByteCount) throw new SealError('invalidCiphertext')
  try {
    const iv = sealed.subarray(0, nonceByteCount)
    return new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, sealed.subarray(nonceByteCount)))
  } catch {
    throw new SealError('decryptFailed')
  }
}

export async function sealText(key, text) {
  if (!text) throw new SealError('invalidCiphertext')
  return payloadPrefix + toBase64(await sealBytes(key, new TextEncoder().encode(text)))
}

export async function openText(key, payload) {
  if (typeof payload !== 'string' || !payload.startsWith(payloadPrefix)) throw new SealError('invalidCiphertext')
  const sealed = fromBase64Strict(payload.slice(payloadPrefix.length))
  if (!sealed) throw new SealError('invalidCiphertext')
  const plain = await openBytes(key, sealed)
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain)
  } catch {
    throw new SealError('decryptFailed')
  }
}

export async function sealAttachment(key, plain) {
  if (plain.length > maximumAttachmentSize) throw new SealError('tooLarge')
  return concat(attachmentHeader, await sealBytes(key, plain))
}

// Every attachment this page takes must be sealed: a plain object is refused.
export async function openAttachment(key, data) {
  if (data.length > maximumSealedAttachmentSize) throw new SealError('tooLarge')
  const hasHeader = attachmentHeader.every((b, i) => data[i] === b)
  if (!hasHeader) throw new SealError('invalidResponse')
  return openBytes(key, data.subarray(attachmentHeader.length))
}

const graphemes = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null

// The display name of an attachment: last path piece, no control or format characters, at most 180 characters.
export function safeName(name) {
  if (name === undefined || name === null) return 'attachment'
  const pieces = String(name).replaceAll('\\', '/').split('/').filter(Boolean)
  if (!pieces.length) return 'attachment'
  const cleaned = pieces.at(-1).replace(/[\p{Cc}\p{Cf}]/gu, '').trim()
  if (!cleaned || cleaned === '.' || cleaned === '..') return 'attachment'
  if (!graphemes) return Array.from(cleaned).slice(0, 180).join('')
  let out = ''
  let count = 0
  for (const { segment } of graphemes.segment(cleaned)) {
    if (count++ === 180) break
    out += segment
  }
  return out
}

// The name a received file is saved under.
export function downloadName(name) {
  const last = String(name ?? '').replaceAll('\\', '/').split('/').at(-1).trim()
  if (!last || last === '.' || last === '..') return 'clipboard_file'
  return safeName(last)
}

export function fileExtension(name) {
  const base = String(name ?? '').split('/').at(-1)
  const dot = base.lastIndexOf('.')
  if (dot <= 0) return ''
  const ext = base.slice(dot + 1).toLowerCase()
  return /^[\p{L}\p{N}]{1,10}$/u.test(ext) ? ext : ''
}

// The six-digit code both sides show for a device-link public key: the first six decimal
// digits of SHA-256 of the key text read as one big-endian number, shown "123 456".
export async function verificationCode(publicKeyText) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(publicKeyText)))
  let hex = ''
  for (const b of digest) hex += b.toString(16).padStart(2, '0')
  const code = BigInt('0x' + hex).toString().slice(0, 6).padStart(6, '0')
  return `${code.slice(0, 3)} ${code.slice(3)}`
}

// A fresh device-link key pair; the private half cannot leave the browser.
export function generateLinkKey() {
  return crypto.subtle.generateKey({ name: 'X25519' }, false, ['deriveBits'])
}

export async function linkPublicKeyText(publicKey) {
  return toBase64(new Uint8Array(await crypto.subtle.exportKey('raw', publicKey)))
}

async function wrappingKey(privateKey, ephemeralPublicRaw) {
  const ephemeral = await crypto.subtle.importKey('raw', ephemeralPublicRaw, { name: 'X25519' }, false, [])
  const shared = await crypto.subtle.deriveBits({ name: 'X25519', public: ephemeral }, privateKey, 256)
  const material = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey'])
  return crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: linkSalt, info: ephemeralPublicRaw },
    material, { name: 'AES-GCM', length: 256 }, false, ['unwrapKey'])
}

// Opens a wrapped sync key straight into a non-extractable CryptoKey.
export async function unwrapSyncKey(wrappedText, privateKey) {
  const wrapped = fromBase64Strict(wrappedText)
  if (!wrapped || wrapped.length !== 32 + nonceByteCount + keyByteCount + tagByteCount)
    throw new SealError('invalidKey', 'The wrapped key has the wrong size.')
  const ephemeralPublic = wrapped.subarray(0, 32)
  const iv = wrapped.subarray(32, 32 + nonceByteCount)
  const key = await wrappingKey(privateKey, ephemeralPublic)
  try {
    return await crypto.subtle.unwrapKey('raw', wrapped.subarray(32 + nonceByteCount), key, { name: 'AES-GCM', iv },
      { name: 'AES-GCM' }, false, ['encrypt', 'decrypt'])
  } catch {
    throw new SealError('decryptFailed')
  }
}

// For tests and for devices that allow others: wraps raw key bytes for a public key text.
export async function wrapSyncKey(keyBytes, recipientPublicText) {
  if (keyBytes.length !== keyByteCount) throw new SealError('invalidKey')
  const recipientRaw = fromBase64Strict(recipientPublicText)
  if (!recipientRaw || recipientRaw.length !== 32) throw new SealError('invalidKey')
  const recipient = await crypto.subtle.importKey('raw', recipientRaw, { name: 'X25519' }, false, [])
  const ephemeral = await crypto.subtle.generateKey({ name: 'X25519' }, true, ['deriveBits'])
  const ephemeralRaw = new Uint8Array(await crypto.subtle.exportKey('raw', ephemeral.publicKey))
  const shared = await crypto.subtle.deriveBits({ name: 'X25519', public: recipient }, ephemeral.privateKey, 256)
  const material = await crypto.subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey'])
  const aes = await crypto.subtle.deriveKey({ name: 'HKDF', hash: 'SHA-256', salt: linkSalt, info: ephemeralRaw },
    material, { name: 'AES-GCM', length: 256 }, false, ['encrypt'])
  const nonce = crypto.getRandomValues(new Uint8Array(nonceByteCount))
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, aes, keyBytes))
  return toBase64(concat(ephemeralRaw, nonce, sealed))
}
