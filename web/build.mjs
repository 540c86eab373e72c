// Builds the page into one folder: index.html, the bundle, the style sheet and the QR decoder
// under names that carry a hash of their content, referenced with Subresource Integrity, the icon, and
// webapp.qrc, which lists the files for trov-server's resources (prefix /app).
//   node build.mjs OUT_DIR
import { build } from 'esbuild'
import { createHash } from 'node:crypto'
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, copyFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const out = resolve(process.argv[2] ?? join(here, 'dist'))
mkdirSync(out, { recursive: true })
for (const name of readdirSync(out)) rmSync(join(out, name), { recursive: true, force: true })

// The QR decoder is a module of its own, fetched only when the user scans, checked against the
// integrity that index.html names for it.
const bundled = await build({
  entryPoints: [join(here, 'src/main.js'), join(here, 'src/app.css'), join(here, 'src/qr.js')],
  bundle: true, minify: true, format: 'esm', target: ['chrome110', 'firefox115', 'safari16'],
  write: false, outdir: out, legalComments: 'eof', logLevel: 'warning',
})

const written = []
const tags = {}
for (const file of bundled.outputFiles) {
  const ext = file.path.endsWith('.css') ? 'css' : 'js'
  const base = file.path.endsWith('qr.js') ? 'qr' : 'app'
  const bytes = Buffer.from(file.contents)
  const name = `${base}.${createHash('sha256').update(bytes).digest('hex').slice(0, 16)}.${ext}`
  writeFileSync(join(out, name), bytes)
  written.push(name)
  const integrity = `sha384-${createHash('sha384').update(bytes).digest('base64')}`
  if (base === 'qr') tags.qr = `<meta name="trov-qr-module" content="${name} ${integrity}">`
  else if (ext === 'js') tags.js = `<script type="module" src="${name}" integrity="${integrity}" crossorigin="anonymous"></script>`
  else tags.css = `<link rel="stylesheet" href="${name}" integrity="${integrity}" crossorigin="anonymous">`
}
const page = readFileSync(join(here, 'src/index.html'), 'utf8')
  .replace('<!--STYLE-->', tags.css).replace('<!--SCRIPT-->', `${tags.js}\n${tags.qr}`)
writeFileSync(join(out, 'index.html'), page)
copyFileSync(join(here, 'src/icon.svg'), join(out, 'icon.svg'))
written.push('index.html', 'icon.svg')
const qrc = ['<RCC>', '  <qresource prefix="/app">',
  ...written.sort().map((name) => `    <file>${name}</file>`), '  </qresource>', '</RCC>', ''].join('\n')
writeFileSync(join(out, 'webapp.qrc'), qrc)
