// The page's own logic under node's test runner: the sealed formats against the vectors the
// desktop program is tested with, link and entry parsing, names, the reconnection rule, and what a
// sign-in redirect brings back.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import {
  decodeKeyText, downloadName, encodeKeyText, fileExtension, fromBase64Strict, importSyncKey, linkPublicKeyText,
  maximumAttachmentSize, openAttachment, openText, pairingLink, parsePairingLink, safeName, sealAttachment, sealText,
  toBase64, unwrapSyncKey, verificationCode, wrapSyncKey, generateLinkKey,
} from '../../web/src/sealed.js'
import {
  browserDeviceName, checkedAttachmentUrl, decodeEntry, entryKind, entryRow, RecentIds, recoveryDelay, signInReturn,
  unreachableLine,
} from '../../web/src/entries.js'

const vectors = JSON.parse(readFileSync(new URL('../vectors/sealed-formats.json', import.meta.url)))
const bytes = (b64) => fromBase64Strict(b64)
const b64url = (b64) => b64.replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '')

test('text payloads of the desktop program open, and what the page seals opens again', async () => {
  for (const v of vectors.text_payloads) {
    const key = await importSyncKey(bytes(v.key))
    assert.equal(await openText(key, v.payload), v.plaintext)
    if (!v.plaintext) continue
    const sealed = await sealText(key, v.plaintext)
    assert.match(sealed, /^ENC2:[A-Za-z0-9+/]+=*$/)
    assert.equal(await openText(key, sealed), v.plaintext)
    assert.notEqual(await sealText(key, v.plaintext), sealed)
  }
})

test('text payloads that must not open', async () => {
  const key = await importSyncKey(bytes(vectors.text_payloads[0].key))
  const other = await importSyncKey(crypto.getRandomValues(new Uint8Array(32)))
  const good = vectors.text_payloads[0].payload
  const flipped = good.slice(0, 10) + (good[10] === 'A' ? 'B' : 'A') + good.slice(11)
  const cases = [
    ['no prefix', good.slice(5), 'invalidCiphertext', key],
    ['lower-case prefix', 'enc2:' + good.slice(5), 'invalidCiphertext', key],
    ['outside the alphabet', 'ENC2:@@@@', 'invalidCiphertext', key],
    ['27 bytes', 'ENC2:' + toBase64(new Uint8Array(27)), 'invalidCiphertext', key],
    ['one byte changed', flipped, 'decryptFailed', key],
    ['another key', good, 'decryptFailed', other],
    ['plain text', 'hello', 'invalidCiphertext', key],
  ]
  for (const [name, payload, kind, k] of cases) {
    await assert.rejects(openText(k, payload), (e) => e.kind === kind, name)
  }
  await assert.rejects(sealText(key, ''), (e) => e.kind === 'invalidCiphertext')
})

test('attachments: vectors open, the size limit holds, plain objects are refused', async () => {
  for (const v of vectors.attachments) {
    const key = await importSyncKey(bytes(v.key))
    assert.deepEqual(await openAttachment(key, bytes(v.sealed)), bytes(v.plain))
    const sealed = await sealAttachment(key, bytes(v.plain))
    assert.equal(new TextDecoder().decode(sealed.subarray(0, 8)), 'TROVENC2')
    assert.equal(sealed.length, bytes(v.plain).length + 36)
    assert.deepEqual(await openAttachment(key, sealed), bytes(v.plain))
  }
  const key = await importSyncKey(bytes(vectors.attachments[0].key))
  await assert.rejects(sealAttachment(key, new Uint8Array(maximumAttachmentSize + 1)), (e) => e.kind === 'tooLarge')
  assert.equal((await sealAttachment(key, new Uint8Array(maximumAttachmentSize))).length, maximumAttachmentSize + 36)
  await assert.rejects(openAttachment(key, new Uint8Array(maximumAttachmentSize + 37)), (e) => e.kind === 'tooLarge')
  const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0])
  await assert.rejects(openAttachment(key, png), (e) => e.kind === 'invalidResponse')
  const short = new Uint8Array(8 + 27)
  short.set(new TextEncoder().encode('TROVENC2'))
  await assert.rejects(openAttachment(key, short), (e) => e.kind === 'invalidCiphertext')
})

test('pairing links', () => {
  for (const v of vectors.pairing_links) {
    assert.deepEqual(parsePairingLink(v.link), bytes(v.key))
    assert.equal(pairingLink(bytes(v.key)), v.link)
  }
  const k = b64url(vectors.pairing_links[0].key)
  const key = bytes(vectors.pairing_links[0].key)
  const table = [
    [`  quorrel://pair?v=2&k=${k}\n`, key],
    [`quorrel://pair?k=${k}&v=2`, key],
    [`quorrel://pair?v=2&k=${k}&k=AAAA`, key],
    [`quorrel://pair?v=2&k=${vectors.pairing_links[0].key.replaceAll('+', '%2B').replaceAll('/', '%2F').replaceAll('=', '%3D')}`, key],
    [`quorrel://pair?v=1&k=${k}`, 'invalidPairingURL'],
    [`quorrel://pair?k=${k}`, 'invalidPairingURL'],
    ['quorrel://pair?v=2&k=', 'invalidPairingURL'],
    [`quorrel://Pair?v=2&k=${k}`, 'invalidPairingURL'],
    [`QUORREL://pair?v=2&k=${k}`, 'invalidPairingURL'],
    [`https://pair?v=2&k=${k}`, 'invalidPairingURL'],
    ['quorrel://pair?v=2&k=AAAA', 'invalidKey'],
    ['not a link', 'invalidPairingURL'],
  ]
  for (const [link, expected] of table) {
    if (typeof expected === 'string') assert.throws(() => parsePairingLink(link), (e) => e.kind === expected, link)
    else assert.deepEqual(parsePairingLink(link), expected, link)
  }
  assert.equal(encodeKeyText(key).length, 43)
  assert.throws(() => decodeKeyText('A'.repeat(45)), (e) => e.kind === 'invalidKey')
  assert.deepEqual(decodeKeyText(vectors.pairing_links[0].key), key)
})

async function importLinkPrivate(privateB64, publicB64) {
  const jwk = { kty: 'OKP', crv: 'X25519', d: b64url(privateB64), x: b64url(publicB64) }
  return crypto.subtle.importKey('jwk', jwk, { name: 'X25519' }, false, ['deriveBits'])
}

test('device links: wrapped keys of the desktop program open into a key that opens its payloads', async () => {
  for (const v of vectors.device_links) {
    const privateKey = await importLinkPrivate(v.private_key, v.public_key)
    const key = await unwrapSyncKey(v.wrapped, privateKey)
    assert.equal(key.extractable, false)
    const check = await sealText(await importSyncKey(bytes(v.sync_key)), 'linked')
    assert.equal(await openText(key, check), 'linked')
    const other = await generateLinkKey()
    await assert.rejects(unwrapSyncKey(v.wrapped, other.privateKey))
    await assert.rejects(unwrapSyncKey(v.wrapped.slice(4), privateKey))
  }
  const pair = await generateLinkKey()
  const publicText = await linkPublicKeyText(pair.publicKey)
  assert.equal(publicText.length, 44)
  const syncKey = crypto.getRandomValues(new Uint8Array(32))
  const wrapped = await wrapSyncKey(syncKey, publicText)
  assert.equal(wrapped.length, 124)
  const opened = await unwrapSyncKey(wrapped, pair.privateKey)
  assert.equal(await openText(opened, await sealText(await importSyncKey(syncKey), 'x')), 'x')
})

test('verification code: the first six decimal digits of SHA-256 of the public key text', async () => {
  assert.equal(await verificationCode(vectors.device_links[0].public_key), '779 657')
  assert.equal(await verificationCode('abc'), '843 423')
})

test('safe names and download names', () => {
  const table = [
    [undefined, 'attachment', 'clipboard_file'],
    ['', 'attachment', 'clipboard_file'],
    ['/', 'attachment', 'clipboard_file'],
    ['.', 'attachment', 'clipboard_file'],
    ['..', 'attachment', 'clipboard_file'],
    ['  ', 'attachment', 'clipboard_file'],
    ['C:\\Users\\me\\report.pdf', 'report.pdf', 'report.pdf'],
    ['dir/name.txt/', 'name.txt', 'attachment'],
    ['a\tb\u200dc.txt', 'abc.txt', 'abc.txt'],
    ['../../etc/passwd', 'passwd', 'passwd'],
    ['evil\u202egnp.exe', 'evilgnp.exe', 'evilgnp.exe'],
    ['<img src=x onerror=alert(1)>.png', '<img src=x onerror=alert(1)>.png', '<img src=x onerror=alert(1)>.png'],
  ]
  for (const [name, safe, saved] of table) {
    assert.equal(safeName(name), safe, String(name))
    assert.equal(downloadName(safeName(name) === 'attachment' && name !== undefined ? name : safeName(name)).length > 0, true)
    if (saved !== 'attachment') assert.equal(downloadName(name), saved, String(name))
  }
  assert.equal(safeName('x'.repeat(300)).length, 180)
  assert.equal(safeName('e\u0301'.repeat(200)), 'e\u0301'.repeat(180))
  assert.equal(safeName('1700000000/1700000000.png'), '1700000000.png')
  assert.equal(fileExtension('photo.JPEG'), 'jpeg')
  assert.equal(fileExtension('archive.tar.gz'), 'gz')
  assert.equal(fileExtension('noext'), '')
  assert.equal(fileExtension('weird.ex-e'), '')
})

test('entries: decoding, kinds, the inserted row', () => {
  const base = { user_id: 'u', content: 'ENC2:x', content_type: 'text/plain', device_source: 'Laptop' }
  const id = '0F8FAD5B-D9CB-469F-A165-70867728950E'
  const table = [
    [{ ...base, id }, 'text'],
    [{ ...base, id, content_type: 'text/otp', file_url: 'https://x' }, 'otp'],
    [{ ...base, file_url: 'https://x/y.trov', file_name: 'a.png', file_size: 3 }, 'attachment'],
    [{ ...base, file_url: null, file_name: null, created_at: '2026-01-02T03:04:05.123456+00:00' }, 'text'],
    [{ ...base, file_url: '' }, 'text'],
    [{ ...base, device_source: undefined }, null],
    [{ ...base, content: 7 }, null],
    [{ ...base, id: 'not-a-uuid' }, null],
    [{ ...base, file_size: 1.5 }, null],
    [{ ...base, created_at: 'yesterday' }, null],
    [[], null],
    ['text', null],
  ]
  for (const [record, kind] of table) {
    const entry = decodeEntry(record)
    assert.equal(entry ? entryKind(entry) : null, kind, JSON.stringify(record))
  }
  const row = entryRow({ ...base, id: id.toLowerCase(), file_size: 0 })
  assert.deepEqual(Object.keys(row), ['id', 'user_id', 'content', 'content_type', 'device_source', 'file_size'])
  assert.equal(row.id, id)
})

test('attachment addresses: only the backend, the bucket and this user\'s folder', () => {
  const backend = 'http://127.0.0.1:5000'
  const uid = '0f8fad5b-d9cb-469f-a165-70867728950e'
  const ok = `${backend}/storage/v1/object/clipboard-files/${uid}/6b2c1e9a-2f7d-4c1e-9b8a-1d2e3f4a5b6c.trov`
  const table = [
    [ok, true],
    [ok.replace(uid, uid.toUpperCase()), false],
    [ok.replace('127.0.0.1', 'evil.test'), false],
    [ok.replace(':5000', ':5001'), false],
    [ok.replace('http:', 'https:'), false],
    [ok + '?x=1', false],
    [ok + '#f', false],
    [ok.replace(uid, '11111111-2222-3333-4444-555555555555'), false],
    [`${backend}/storage/v1/object/clipboard-files/${uid}/../other/x.trov`, false],
    [`${backend}/storage/v1/object/clipboard-files/${uid}/%2e%2e/x.trov`, false],
    [`${backend}/storage/v1/object/clipboard-files/${uid}/a%2Fb.trov`, false],
    [`${backend}/storage/v1/object/clipboard-files/${uid}/a%5Cb.trov`, false],
    [`${backend}/storage/v1/object/clipboard-files/${uid}/`, false],
    [`http://user@127.0.0.1:5000/storage/v1/object/clipboard-files/${uid}/x.trov`, false],
    ['not a url', false],
  ]
  for (const [url, allowed] of table) assert.equal(Boolean(checkedAttachmentUrl(url, backend, uid)), allowed, url)
  assert.equal(Boolean(checkedAttachmentUrl(ok, backend, uid.toUpperCase())), true)
})

test('recent ids and the reconnection delays', () => {
  const recent = new RecentIds(50)
  assert.equal(recent.seen('A'), false)
  assert.equal(recent.seen('a'), true)
  assert.equal(recent.seen(undefined), false)
  assert.equal(recent.seen(undefined), false)
  for (let i = 0; i < 50; i++) recent.seen(`id${i}`)
  assert.equal(recent.seen('a'), false)
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 7, 1000].map(recoveryDelay), [1, 2, 4, 8, 16, 30, 30, 30, 30])
})

test('device names', () => {
  const table = [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/156.0 Safari/537.36', 'Linux', 'Browser on Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Win32', 'Browser on Windows'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'MacIntel', 'Browser on macOS'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'Linux armv8l', 'Browser on Android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone', 'Browser on iOS'],
    ['', '', 'Browser on the web'],
  ]
  for (const [ua, platform, name] of table) assert.equal(browserDeviceName(ua, platform), name, ua)
})

test('what a sign-in redirect brings back: a code, or a failure told in plain words only', () => {
  const table = [
    ['', {}],
    ['?sb=', {}],
    ['?code=5f0c7a1e-8a52-4d31-9d1f-3c1f1bb1a0a1', { code: '5f0c7a1e-8a52-4d31-9d1f-3c1f1bb1a0a1' }],
    ['?error=access_denied&error_code=otp_expired&error_description=Email+link+is+invalid',
      { problem: 'Google sign-in did not finish (otp_expired).' }],
    ['?error=server_error', { problem: 'Google sign-in did not finish (server_error).' }],
    ['?error=x&error_code=Call+0800+now', { problem: 'Google sign-in did not finish.' }],
    ['?error=%3Cimg+src%3Dx%3E', { problem: 'Google sign-in did not finish.' }],
    [`?error=${'a'.repeat(41)}`, { problem: 'Google sign-in did not finish.' }],
    ['?error=', { problem: 'Google sign-in did not finish.' }],
  ]
  for (const [search, expected] of table) assert.deepEqual(signInReturn(search), expected, search)
})

test('the line for a backend the page cannot reach names what it has to allow', () => {
  assert.equal(unreachableLine('http://127.0.0.1:5000', 'http://127.0.0.1:5000'),
    'Can\'t reach http://127.0.0.1:5000. Check the connection, then reload.')
  assert.equal(unreachableLine('https://trov.example.org', 'https://copy.example'),
    'Can\'t reach https://trov.example.org from this page. If it is running, it has to allow https://copy.example '
    + '(trov-server --allow-origin https://copy.example).')
})
