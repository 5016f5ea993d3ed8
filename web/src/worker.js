// The Web Worker that owns the wasm instance and the open archive (its
// File or bytes, header and directory), so that the page never freezes.
// Messages in: {id, op, args}; out: {id, result} or {id, error: {message,
// code}}, and {id, progress} while an operation runs. pak.js sends one
// operation at a time and cancels by ending this worker.
import createPakCore from './pakcore.js';
import { PakCore, PakError, PakWriter, sourceOf } from './core.js';
import { rawNameOf } from './names.js';
import { encodeIndexedPng } from './png.js';
import { repackArchive } from './repack.js';
import { ZipWriter, planZip } from './zip.js';

let corePromise = null;
let archive = null;
let currentId = 0;

function core() {
  corePromise ??= createPakCore().then((module) => new PakCore(module));
  return corePromise;
}

function progress(report) {
  postMessage({ id: currentId, progress: report });
}

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new PakError('image and colour table bytes must be a Uint8Array or an ArrayBuffer', 'NotImplemented');
}

function currentArchive() {
  if (!archive) throw new PakError('no archive is open', 'NotImplemented');
  return archive;
}

// Nearest-neighbour RGBA of an image scaled to fit box x box pixels.
function thumbnailOf(image, box) {
  const scale = Math.min(1, box / Math.max(image.width, image.height, 1));
  const width = Math.max(1, Math.round(image.width * scale));
  const height = Math.max(1, Math.round(image.height * scale));
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    const row = Math.min(image.height - 1, Math.floor(y / scale)) * image.width;
    for (let x = 0; x < width; x += 1) {
      const index = image.indices[row + Math.min(image.width - 1, Math.floor(x / scale))];
      const out = (y * width + x) * 4;
      rgba[out] = image.palette[3 * index];
      rgba[out + 1] = image.palette[3 * index + 1];
      rgba[out + 2] = image.palette[3 * index + 2];
      rgba[out + 3] = 255;
    }
  }
  return { width, height, rgba, sourceWidth: image.width, sourceHeight: image.height };
}

const operations = {
  async open(input) {
    const pak = await core();
    archive = null;
    archive = await pak.openArchive(sourceOf(input));
    return { version: archive.version, size: archive.size, entries: archive.entries };
  },

  async read(index) {
    return (await core()).readEntry(currentArchive(), index);
  },

  async decodeImage(bytes, palette) {
    return (await core()).decodeImage(asBytes(bytes), palette === null ? null : asBytes(palette));
  },

  async entryImage(index, palette) {
    const pak = await core();
    return pak.decodeImage(await pak.readEntry(currentArchive(), index), palette === null ? null : asBytes(palette));
  },

  async thumbnail(index, palette, box) {
    return thumbnailOf(await operations.entryImage(index, palette), box);
  },

  async png(image) {
    return encodeIndexedPng(image);
  },

  async entryPng(index, palette) {
    return encodeIndexedPng(await operations.entryImage(index, palette));
  },

  // The zip of the chosen entries: {blob, written, skipped: [{index, name,
  // reason}]}. An entry that fails to decode is skipped with its reason.
  async zip(indices) {
    const pak = await core();
    const open = currentArchive();
    const { planned, skipped } = planZip(indices.map((index) => open.entries[index]));
    const writer = new ZipWriter();
    const failed = [];
    let done = 0;
    for (const { entry, path } of planned) {
      progress({ phase: 'zip', done, total: planned.length, name: entry.name });
      try {
        writer.add(path, await pak.readEntry(open, entry.index), entry.time);
      } catch (error) {
        if (!(error instanceof PakError)) throw error;
        failed.push({ entry, reason: error.message });
      }
      done += 1;
    }
    progress({ phase: 'zip', done, total: planned.length, name: '' });
    const reasons = [...skipped, ...failed].map(({ entry, reason }) => ({ index: entry.index, name: entry.name, reason }));
    return { blob: writer.finish(), written: planned.length - failed.length, skipped: reasons };
  },
};

// repack.js's rules over the open archive: the new archive's bytes.
operations.repack = async (changes) => {
  const { blob } = await operations.repackBlob(changes);
  try {
    return new Uint8Array(await blob.arrayBuffer());
  } catch (error) {
    if (error instanceof RangeError) {
      throw new PakError(`out of memory: the new archive's ${blob.size.toLocaleString('en')} bytes do not fit; repackBlob gives them as a Blob`, 'OutOfMemory');
    }
    throw new PakError(`the new archive could not be put together (${error.message}); the files it is made of may have been changed or moved`, 'FileError');
  }
};

// The same as a Blob made of the archive's slices and the new parts, with
// what was done: {blob, copy, changed, deleted, added, kept}.
operations.repackBlob = async (changes) => repackArchive(await core(), currentArchive(), changes, progress);

// Why name cannot name an added entry (repack.js's rules, but for names
// already taken), or null.
operations.nameProblem = async (name) => {
  const encoded = rawNameOf(name);
  return encoded.why ?? new PakWriter(await core()).nameProblem(encoded.raw);
};

function transferables(result) {
  if (result instanceof Uint8Array) return [result.buffer];
  if (result && result.indices instanceof Uint8Array) return [result.indices.buffer];
  if (result && result.rgba) return [result.rgba.buffer];
  return [];
}

self.onmessage = async ({ data: { id, op, args } }) => {
  currentId = id;
  try {
    const pak = await core();
    pak.onProgress = progress;
    if (!Object.hasOwn(operations, op)) throw new PakError(`unknown operation ${op}`, 'NotImplemented');
    const result = await operations[op](...args);
    postMessage({ id, result }, transferables(result));
  } catch (error) {
    const known = error instanceof PakError;
    postMessage({
      id,
      error: { message: known ? error.message : `internal error: ${error?.message ?? error}`, code: known ? error.code : 'InternalError' },
    });
  }
};
