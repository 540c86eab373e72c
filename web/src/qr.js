// Reads a QR code from a picture or a video frame: the browser's BarcodeDetector where it has one,
// else the small decoder bundled with the page.
import jsQR from 'jsqr'

let detector

async function nativeDetector() {
  if (detector !== undefined) return detector
  detector = null
  if (typeof BarcodeDetector !== 'undefined') {
    const formats = await BarcodeDetector.getSupportedFormats().catch(() => [])
    if (formats.includes('qr_code')) detector = new BarcodeDetector({ formats: ['qr_code'] })
  }
  return detector
}

export async function decodeQrFromImage(source) {
  const native = await nativeDetector()
  if (native) {
    const codes = await native.detect(source)
    return codes[0]?.rawValue ?? null
  }
  const width = source.videoWidth || source.width
  const height = source.videoHeight || source.height
  if (!width || !height) return null
  const scale = Math.min(1, 1024 / Math.max(width, height))
  const canvas = new OffscreenCanvas(Math.round(width * scale), Math.round(height * scale))
  const context = canvas.getContext('2d', { willReadFrequently: true })
  context.drawImage(source, 0, 0, canvas.width, canvas.height)
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height)
  return jsQR(pixels.data, pixels.width, pixels.height)?.data ?? null
}
