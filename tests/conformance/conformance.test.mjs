// The official Supabase client against trov-server, at the client's default settings
// (PKCE sign-in and protocol 1.0.0 are the documented switches those tests turn on).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import { createClient } from '@supabase/supabase-js'
import { startDeployment } from './server.mjs'

let deployment
let server
const clients = []

before(async () => {
  deployment = await startDeployment(['--test-hooks'])
  server = deployment.instances[0]
})

after(async () => {
  for (const c of clients) {
    await c.removeAllChannels()
    c.realtime.disconnect()
  }
  await deployment.stop()
})

// With several instances, clients take turns: two clients of one test talk to different ones.
function client(options = {}) {
  const instance = deployment.instances[clients.length % deployment.instances.length]
  const c = createClient(instance.url, instance.anon_key, options)
  clients.push(c)
  return c
}

let counter = 0
function freshEmail() {
  counter += 1
  return `user${counter}-${randomUUID().slice(0, 8)}@trov.test`
}

async function signIn(email, options) {
  const c = client(options)
  const { error } = await c.auth.signInWithOtp({ email })
  assert.ifError(error)
  const mail = server.lastMail(email)
  assert.match(mail.otp, /^\d{6}$/)
  const { data, error: verifyError } = await c.auth.verifyOtp({ email, token: mail.otp, type: 'email' })
  assert.ifError(verifyError)
  return { client: c, session: data.session, user: data.user, uid: data.user.id }
}

function subscribe(channel) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve('TIMEOUT'), 8000)
    channel.subscribe((status) => {
      if (status === 'SUBSCRIBED' || status === 'CHANNEL_ERROR' || status === 'TIMED_OUT') {
        clearTimeout(timer)
        resolve(status)
      }
    })
  })
}

function nextMessage(channel, type, filter, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${type} message`)), timeoutMs)
    channel.on(type, filter, (message) => {
      clearTimeout(timer)
      resolve(message)
    })
  })
}

function silence(channel, type, filter, ms = 700) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms)
    channel.on(type, filter, () => {
      clearTimeout(timer)
      reject(new Error(`unexpected ${type} message`))
    })
  })
}

function entry(uid, extra = {}) {
  return { id: randomUUID().toUpperCase(), user_id: uid, content: `ENC2:${randomUUID()}`, content_type: 'text/plain', device_source: 'conformance', ...extra }
}

test('e-mail code sign-in gives a session and the user', async () => {
  const email = freshEmail()
  const { client: c, session, user } = await signIn(email)
  assert.equal(session.token_type, 'bearer')
  assert.equal(user.email, email)
  assert.ok(session.expires_at > Date.now() / 1000)
  const { data, error } = await c.auth.getUser()
  assert.ifError(error)
  assert.equal(data.user.id, user.id)
  const wrong = await client().auth.verifyOtp({ email, token: '000000', type: 'email' })
  assert.equal(wrong.error?.code, 'otp_expired')
  assert.equal(wrong.error?.status, 403)
})

test('PKCE magic link through GET /verify and the code exchange', async () => {
  const email = freshEmail()
  await signIn(email) // the address exists, so the next mail is a magic link
  const c = client({ auth: { flowType: 'pkce' } })
  const { error } = await c.auth.signInWithOtp({ email, options: { emailRedirectTo: 'http://127.0.0.1:9/auth-callback' } })
  assert.ifError(error)
  const mail = server.lastMail(email)
  assert.equal(mail.type, 'magiclink')
  assert.match(new URL(mail.link).searchParams.get('token'), /^pkce_[0-9a-f]{56}$/)
  const response = await fetch(mail.link, { redirect: 'manual' })
  assert.equal(response.status, 303)
  const location = new URL(response.headers.get('location'))
  assert.equal(location.origin + location.pathname, 'http://127.0.0.1:9/auth-callback')
  const code = location.searchParams.get('code')
  const { data, error: exchangeError } = await c.auth.exchangeCodeForSession(code)
  assert.ifError(exchangeError)
  assert.equal(data.user.email, email)
  const again = await c.auth.exchangeCodeForSession(code)
  assert.ok(again.error)
  const used = await fetch(mail.link, { redirect: 'manual' })
  assert.equal(used.status, 303)
  assert.match(used.headers.get('location'), /error_code=otp_expired/)
})

test('implicit magic link puts the tokens in the fragment', async () => {
  const email = freshEmail()
  await client().auth.signInWithOtp({ email, options: { emailRedirectTo: 'http://127.0.0.1:9/cb' } })
  const response = await fetch(server.lastMail(email).link, { redirect: 'manual' })
  assert.equal(response.status, 303)
  const fragment = new URLSearchParams(new URL(response.headers.get('location')).hash.slice(1))
  assert.equal(fragment.get('token_type'), 'bearer')
  assert.equal(fragment.get('type'), 'signup')
  const c = client()
  const { data, error } = await c.auth.setSession({ access_token: fragment.get('access_token'), refresh_token: fragment.get('refresh_token') })
  assert.ifError(error)
  assert.equal(data.user.email, email)
})

test('Google sign-in through the local consent stand-in (PKCE)', async () => {
  const c = client({ auth: { flowType: 'pkce' } })
  const { data, error } = await c.auth.signInWithOAuth({
    provider: 'google',
    options: { redirectTo: 'quorrel://auth-callback', skipBrowserRedirect: true, queryParams: { login_hint: 'g@trov.test' } },
  })
  assert.ifError(error)
  const response = await fetch(data.url, { redirect: 'manual' })
  assert.equal(response.status, 302)
  const location = new URL(response.headers.get('location'))
  assert.equal(location.protocol, 'quorrel:')
  const exchanged = await c.auth.exchangeCodeForSession(location.searchParams.get('code'))
  assert.ifError(exchanged.error)
  assert.equal(exchanged.data.user.email, 'g@trov.test')
})

test('refresh rotates the refresh token; sign-out ends the session', async () => {
  const { client: c, session } = await signIn(freshEmail())
  const { data, error } = await c.auth.refreshSession()
  assert.ifError(error)
  assert.notEqual(data.session.refresh_token, session.refresh_token)
  assert.ok(data.session.access_token)
  const bogus = await client().auth.refreshSession({ refresh_token: 'abcdefghijkl' })
  assert.equal(bogus.error?.code, 'refresh_token_not_found')
  const token = data.session.access_token
  assert.ifError((await c.auth.signOut()).error)
  const after = await client().auth.getUser(token)
  assert.ok(after.error)
  const stale = await client().auth.refreshSession({ refresh_token: data.session.refresh_token })
  assert.ok(stale.error)
})

test('clipboard rows: insert, select with order and limit, update, duplicate id', async () => {
  const { client: c, uid } = await signIn(freshEmail())
  const rows = [entry(uid), entry(uid, { file_url: 'x', file_name: 'a.png', file_size: 0 }), entry(uid)]
  for (const row of rows) {
    const { error, status } = await c.from('clipboard').insert(row)
    assert.ifError(error)
    assert.equal(status, 201)
  }
  const { data, error } = await c.from('clipboard').select('*').eq('user_id', uid).order('created_at', { ascending: false }).order('id', { ascending: false }).limit(2)
  assert.ifError(error)
  assert.deepEqual(data.map((r) => r.id), [rows[2].id.toLowerCase(), rows[1].id.toLowerCase()])
  assert.match(data[0].created_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,6})?\+00:00$/)
  assert.equal(data[1].file_size, 0)
  assert.equal(data[0].otp_sender, null)
  const page = await c.from('clipboard').select('id').eq('user_id', uid).order('created_at').range(1, 1)
  assert.deepEqual(page.data, [{ id: rows[1].id.toLowerCase() }])
  const duplicate = await c.from('clipboard').insert(rows[0])
  assert.equal(duplicate.status, 409)
  assert.equal(duplicate.error.code, '23505')
  const updated = await c.from('clipboard').update({ content: 'ENC2:changed' }).eq('id', rows[0].id).select()
  assert.ifError(updated.error)
  assert.equal(updated.data[0].content, 'ENC2:changed')
  const bulk = await c.from('clipboard').insert([entry(uid), entry(uid)]).select('id')
  assert.ifError(bulk.error)
  assert.equal(bulk.data.length, 2)
})

test('devices: register, read back the id, heartbeat, list', async () => {
  const { client: c, uid } = await signIn(freshEmail())
  const { data, error } = await c.from('devices').insert({ user_id: uid, name: 'Desk', platform: 'linux', push_token: null }).select('id')
  assert.ifError(error)
  const id = data[0].id
  assert.match(id, /^[0-9a-f-]{36}$/)
  const seen = new Date().toISOString()
  const beat = await c.from('devices').update({ last_seen: seen, name: 'Desk 2' }).eq('id', id).select()
  assert.ifError(beat.error)
  assert.equal(beat.data[0].name, 'Desk 2')
  assert.equal(Date.parse(beat.data[0].last_seen), Date.parse(seen))
  await c.from('devices').insert({ user_id: uid, name: 'Laptop', platform: 'linux', push_token: null })
  const names = await c.from('devices').select('name').eq('user_id', uid)
  assert.deepEqual(names.data.map((r) => r.name).sort(), ['Desk 2', 'Laptop'])
  const single = await c.from('devices').select('id, name').eq('id', id).single()
  assert.ifError(single.error)
  assert.equal(single.data.id, id)
})

test('isolation between two users: rows and devices', async () => {
  const a = await signIn(freshEmail())
  const b = await signIn(freshEmail())
  await a.client.from('clipboard').insert(entry(a.uid))
  const { data: device } = await a.client.from('devices').insert({ user_id: a.uid, name: 'A', platform: 'linux', push_token: null }).select('id')
  const seen = await b.client.from('clipboard').select('*').eq('user_id', a.uid)
  assert.deepEqual(seen.data, [])
  const foreign = await b.client.from('clipboard').insert(entry(a.uid))
  assert.equal(foreign.status, 403)
  assert.equal(foreign.error.code, '42501')
  const hijack = await b.client.from('devices').update({ pair_public: 'x' }).eq('id', device[0].id).select()
  assert.deepEqual(hijack.data, [])
  const anon = await client().from('clipboard').select('*')
  assert.equal(anon.error?.code, '42501')
  const service = createClient(server.url, server.service_key, { auth: { persistSession: false } })
  const all = await service.from('clipboard').select('id').eq('user_id', a.uid)
  assert.equal(all.data.length, 1)
})

for (const [senderVsn, receiverVsn] of [['2.0.0', '2.0.0'], ['1.0.0', '1.0.0'], ['1.0.0', '2.0.0'], ['2.0.0', '1.0.0']]) {
  test(`private channel broadcast, sender ${senderVsn} to receiver ${receiverVsn}`, async () => {
    const email = freshEmail()
    const one = await signIn(email, { realtime: { vsn: senderVsn } })
    const two = await signIn(email, { realtime: { vsn: receiverVsn } })
    const topic = `clipboard:${one.uid}`
    const sender = one.client.channel(topic, { config: { private: true } })
    const receiver = two.client.channel(topic, { config: { private: true } })
    const received = nextMessage(receiver, 'broadcast', { event: 'clipboard' })
    const back = nextMessage(sender, 'broadcast', { event: 'clipboard' })
    assert.equal(await subscribe(sender), 'SUBSCRIBED')
    assert.equal(await subscribe(receiver), 'SUBSCRIBED')
    const payload = { id: randomUUID(), user_id: one.uid, content: 'ENC2:abc', content_type: 'text/plain', device_source: 'one' }
    assert.equal(await sender.send({ type: 'broadcast', event: 'clipboard', payload }), 'ok')
    assert.deepEqual((await received).payload, payload)
    await receiver.send({ type: 'broadcast', event: 'clipboard', payload: { reply: true } })
    assert.deepEqual((await back).payload, { reply: true })
  })
}

test('broadcast over HTTP reaches the members of a private topic', async () => {
  const email = freshEmail()
  const member = await signIn(email)
  const sender = await signIn(email)
  const topic = `clipboard:${member.uid}`
  const channel = member.client.channel(topic, { config: { private: true } })
  const received = nextMessage(channel, 'broadcast', { event: 'clipboard' })
  assert.equal(await subscribe(channel), 'SUBSCRIBED')
  const unjoined = sender.client.channel(topic, { config: { private: true } })
  assert.equal(await unjoined.httpSend('clipboard', { via: 'http' }).then(() => 'ok', (e) => e.message), 'ok')
  assert.deepEqual((await received).payload, { via: 'http' })
})

test('a private topic of another user cannot be joined; its broadcasts stay private', async () => {
  const a = await signIn(freshEmail())
  const b = await signIn(freshEmail())
  const intruder = b.client.channel(`clipboard:${a.uid}`, { config: { private: true } })
  assert.equal(await subscribe(intruder), 'CHANNEL_ERROR')
  await b.client.removeChannel(intruder)
  const publicTwin = b.client.channel(`clipboard:${a.uid}`)
  const own = a.client.channel(`clipboard:${a.uid}`, { config: { private: true } })
  const quiet = silence(publicTwin, 'broadcast', { event: 'clipboard' })
  assert.equal(await subscribe(publicTwin), 'SUBSCRIBED')
  assert.equal(await subscribe(own), 'SUBSCRIBED')
  await own.send({ type: 'broadcast', event: 'clipboard', payload: { secret: 1 } })
  await quiet
})

test('postgres_changes delivers inserts to the owner only', async () => {
  const email = freshEmail()
  const writer = await signIn(email)
  const reader = await signIn(email)
  const other = await signIn(freshEmail())
  const filter = { event: 'INSERT', schema: 'public', table: 'clipboard', filter: `user_id=eq.${writer.uid}` }
  const channel = reader.client.channel(`inserts-${randomUUID()}`)
  const snoop = other.client.channel(`snoop-${randomUUID()}`)
  const arrived = nextMessage(channel, 'postgres_changes', filter)
  const quiet = silence(snoop, 'postgres_changes', filter, 1500)
  assert.equal(await subscribe(channel), 'SUBSCRIBED')
  assert.equal(await subscribe(snoop), 'SUBSCRIBED')
  const row = entry(writer.uid)
  assert.ifError((await writer.client.from('clipboard').insert(row)).error)
  const change = await arrived
  assert.equal(change.eventType, 'INSERT')
  assert.equal(change.new.id, row.id.toLowerCase())
  assert.equal(change.new.device_source, 'conformance')
  assert.match(change.commit_timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/)
  await quiet
})

test('storage: upload, download, owner-only folders', async () => {
  const a = await signIn(freshEmail())
  const b = await signIn(freshEmail())
  const path = `${a.uid}/${randomUUID()}.trov`
  const bytes = Buffer.from(`TROVENC2${'x'.repeat(1000)}`)
  const up = await a.client.storage.from('clipboard-files').upload(path, bytes, { contentType: 'application/octet-stream' })
  assert.ifError(up.error)
  assert.equal(up.data.fullPath, `clipboard-files/${path}`)
  const down = await a.client.storage.from('clipboard-files').download(path)
  assert.ifError(down.error)
  assert.deepEqual(Buffer.from(await down.data.arrayBuffer()), bytes)
  const again = await a.client.storage.from('clipboard-files').upload(path, bytes)
  assert.equal(again.error?.statusCode, '409')
  const upsert = await a.client.storage.from('clipboard-files').upload(path, Buffer.from('TROVENC2new'), { upsert: true })
  assert.ifError(upsert.error)
  const blobPath = `${a.uid}/${randomUUID()}.trov`
  const blob = new Blob([bytes], { type: 'image/png' })
  const form = await a.client.storage.from('clipboard-files').upload(blobPath, blob)
  assert.ifError(form.error)
  const blobDown = await a.client.storage.from('clipboard-files').download(blobPath)
  assert.deepEqual(Buffer.from(await blobDown.data.arrayBuffer()), bytes)
  assert.equal(blobDown.data.type, 'image/png')
  const stolen = await b.client.storage.from('clipboard-files').download(path)
  assert.ok(stolen.error)
  const planted = await b.client.storage.from('clipboard-files').upload(`${a.uid}/planted.trov`, bytes)
  assert.equal(planted.error?.statusCode, '403')
})

async function api(path, token, body) {
  const headers = { 'Content-Type': 'application/json' }
  if (token) headers.Authorization = `Bearer ${token}`
  const response = await fetch(`${server.service_url}${path}`, { method: 'POST', headers, body: typeof body === 'string' ? body : JSON.stringify(body) })
  const text = await response.text()
  return { status: response.status, body: text ? JSON.parse(text) : null, headers: response.headers }
}

test('diagnostics upload endpoint', async () => {
  const { session } = await signIn(freshEmail())
  const batch = { v: 1, batch_id: randomUUID(), sent_at: Date.now(), device: { install_id: randomUUID(), platform: 'linux' }, events: [{ name: 'app.launch' }] }
  assert.deepEqual((await api('/api/diag', session.access_token, batch)).body, { ok: true })
  assert.equal((await api('/api/diag', null, batch)).status, 401)
  const invalid = await api('/api/diag', session.access_token, { v: 1, events: [] })
  assert.deepEqual([invalid.status, invalid.body], [400, { error: 'invalid_batch' }])
  await fetch(`${server.url}/_test/diag-answers`, { method: 'POST', body: JSON.stringify({ answers: [{ status: 429, body: {}, retry_after: '120' }] }) })
  const busy = await api('/api/diag', session.access_token, batch)
  assert.equal(busy.status, 429)
  assert.equal(busy.headers.get('retry-after'), '120')
})

test('account deletion removes the user, rows, devices and objects', async () => {
  const victim = await signIn(freshEmail())
  await victim.client.from('clipboard').insert(entry(victim.uid))
  await victim.client.from('devices').insert({ user_id: victim.uid, name: 'Gone', platform: 'linux', push_token: null })
  const path = `${victim.uid}/${randomUUID()}.trov`
  await victim.client.storage.from('clipboard-files').upload(path, Buffer.from('TROVENC2'))
  assert.equal((await api('/api/delete-account', victim.session.access_token, { confirm: 'NO' })).status, 400)
  const done = await api('/api/delete-account', victim.session.access_token, '{"confirm":"DELETE"}')
  assert.deepEqual([done.status, done.body], [200, { ok: true }])
  const service = createClient(server.url, server.service_key, { auth: { persistSession: false } })
  assert.deepEqual((await service.from('clipboard').select('id').eq('user_id', victim.uid)).data, [])
  assert.deepEqual((await service.from('devices').select('id').eq('user_id', victim.uid)).data, [])
  assert.ok((await service.storage.from('clipboard-files').download(path)).error)
  assert.ok((await client().auth.getUser(victim.session.access_token)).error)
})
