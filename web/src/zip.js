// A zip of archive entries with the folders and file names that `pak
// extract` writes (names.js: decoded, escaped, split on '/' and '\'),
// made with fflate. Entries the tool would skip are skipped here too, each
// with its reason: refused names, a second entry with the same path (paths
// compared ignoring case, as the tool and Windows compare them), and a path
// that is a file and a folder at once.
import { Zip, ZipDeflate } from './vendor/fflate/browser.js';
import { foldCase, safePath } from './names.js';

// The DOS date of a zip entry holds 1980 to 2099.
function zipTime(seconds) {
  if (seconds <= 0) return undefined;
  const date = new Date(seconds * 1000);
  const year = date.getFullYear();
  return year >= 1980 && year <= 2099 ? date : undefined;
}

// Chooses the zip path of each entry: [{entry, path}] and [{entry, reason}].
export function planZip(entries) {
  const planned = [];
  const skipped = [];
  const files = new Set();
  const folders = new Set();
  for (const entry of entries) {
    const safe = safePath(entry.name);
    if (safe.refused) {
      skipped.push({ entry, reason: `refused name (${safe.refused})` });
      continue;
    }
    const path = safe.components.join('/');
    const key = foldCase(path);
    const parents = safe.components.slice(0, -1).map((_, k) => foldCase(safe.components.slice(0, k + 1).join('/')));
    if (files.has(key)) {
      skipped.push({ entry, reason: `a second entry with the path ${path}` });
      continue;
    }
    if (folders.has(key) || parents.some((folder) => files.has(folder))) {
      skipped.push({ entry, reason: `${path} would be a file and a folder at once` });
      continue;
    }
    files.add(key);
    for (const folder of parents) folders.add(folder);
    planned.push({ entry, path });
  }
  return { planned, skipped };
}

// Collects a zip in memory, one entry at a time.
export class ZipWriter {
  constructor() {
    this.chunks = [];
    this.zip = new Zip((error, chunk) => {
      if (error) throw error;
      this.chunks.push(chunk);
    });
  }

  add(path, bytes, seconds) {
    const file = new ZipDeflate(path, { level: 6, mtime: zipTime(seconds) });
    this.zip.add(file);
    file.push(bytes, true);
  }

  // The zip as a Blob; the writer is spent.
  finish() {
    this.zip.end();
    const blob = new Blob(this.chunks, { type: 'application/zip' });
    this.chunks = [];
    return blob;
  }
}
