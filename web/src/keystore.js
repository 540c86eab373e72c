// Keys in IndexedDB as CryptoKey objects: stored and loaded whole, never as bytes, so a
// non-extractable key stays non-extractable for any script that runs in this page later.
const dbName = 'trov'
const storeName = 'keys'

function openDb() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(dbName, 1)
    request.onupgradeneeded = () => request.result.createObjectStore(storeName)
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error)
  })
}

async function run(mode, work) {
  const db = await openDb()
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(storeName, mode)
      const request = work(tx.objectStore(storeName))
      tx.oncomplete = () => resolve(request?.result)
      tx.onerror = () => reject(tx.error)
      tx.onabort = () => reject(tx.error)
    })
  } finally {
    db.close()
  }
}

export const loadKey = (name) => run('readonly', (store) => store.get(name))
export const saveKey = (name, key) => run('readwrite', (store) => store.put(key, name))
export const deleteKey = (name) => run('readwrite', (store) => store.delete(name))
export const clearKeys = () => run('readwrite', (store) => store.clear())
