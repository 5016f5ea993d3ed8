// window.pak: the page's small API over the worker that owns the wasm
// instance (worker.js). Every function returns a promise; calls run one at
// a time in the order made. Failures reject with a PakError: a message in
// words and a code ('UnsupportedFormat', 'BrokenData', 'OutOfMemory',
// 'FileError', 'Aborted', ...). cancel() ends the worker, which rejects the
// running call with code 'Aborted'; the next call starts a new worker and
// opens the current archive in it again.
import { PakError } from './core.js';

export { PakError };

const workerUrl = new URL('./worker.js', import.meta.url);

let worker = null;
let nextId = 1;
let running = null; // {id, resolve, reject, op}
let tail = Promise.resolve();
let current = null; // {input, opened: worker that holds it}
const listeners = new Set();

function startWorker() {
  worker = new Worker(workerUrl, { type: 'module' });
  worker.onmessage = ({ data }) => {
    if (!running || data.id !== running.id) return;
    if (data.progress) {
      for (const listener of listeners) listener({ op: running.op, ...data.progress });
      return;
    }
    const call = running;
    running = null;
    if (data.error) {
      call.reject(new PakError(data.error.message, data.error.code));
      // After an internal error the wasm state is not trusted: a new worker.
      if (data.error.code === 'InternalError') stopWorker();
    } else {
      call.resolve(data.result);
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    const call = running;
    running = null;
    stopWorker();
    call?.reject(new PakError(`the page's worker failed: ${event.message || 'it could not start'}`, 'InternalError'));
  };
  return worker;
}

function stopWorker() {
  worker?.terminate();
  worker = null;
}

function post(op, args, transfer = []) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    running = { id, resolve, reject, op };
    (worker ?? startWorker()).postMessage({ id, op, args }, transfer);
  });
}

// Queues one operation; it runs when all earlier ones have ended. The
// current archive is opened again first in a worker that does not hold it.
function call(op, args, transfer) {
  const result = tail.then(async () => {
    if (current && op !== 'open' && current.opened !== worker) {
      await post('open', [current.input]);
      current.opened = worker;
    }
    return post(op, args, transfer);
  });
  tail = result.catch(() => {});
  return result;
}

// Opens a PAK archive (a File, Blob, ArrayBuffer or Uint8Array): reads its
// header and directory only. Resolves to {version, size, entries}; each
// entry is {index, name, plainName, nameHex, rawName, method, methodByte,
// packedSize, unpackedSize, time, position, dataOffset, auxValue, problem}.
export async function openArchive(fileOrBytes) {
  const input = fileOrBytes instanceof ArrayBuffer ? new Uint8Array(fileOrBytes.slice(0)) : fileOrBytes;
  current = null;
  const listing = await call('open', [input]);
  current = { input, opened: worker };
  return listing;
}

// The decoded bytes of entry index of the open archive (a Uint8Array).
export function readEntry(index) {
  return call('read', [index]);
}

// A WBM image: {width, height, indices, palette (768 bytes RGB), greyRamp}.
// palette: a colour table whose first 768 bytes are used, or null (or a
// shorter one) for the grey ramp.
export function decodeImage(bytes, palette = null) {
  return call('decodeImage', [bytes, palette]);
}

// decodeImage of entry index, read and decoded in the worker.
export function entryImage(index, palette = null) {
  return call('entryImage', [index, palette]);
}

// {width, height, rgba, sourceWidth, sourceHeight}: entry index's image
// scaled to fit box x box pixels.
export function thumbnail(index, palette = null, box = 96) {
  return call('thumbnail', [index, palette, box]);
}

// An image from decodeImage as an indexed PNG (Uint8Array).
export function encodePng(image) {
  return call('png', [image]);
}

// Entry index's image as an indexed PNG (Uint8Array).
export function entryPng(index, palette = null) {
  return call('entryPng', [index, palette]);
}

// The chosen entries (indices) as a zip with the paths `pak extract`
// writes: {blob, written, skipped: [{index, name, reason}]}.
export function saveZip(indices) {
  return call('zip', [indices]);
}

// The open archive with changes, as `pak repack` rebuilds it (repack.js):
// changes = {replace: [{index, bytes}], add: [{name, bytes, time}],
// delete: [index]}, bytes a Uint8Array, ArrayBuffer or Blob (File), time
// seconds since 1970 (default: the File's, else now). Resolves to the new
// archive's bytes (a Uint8Array); nothing changed gives the original's.
export function repack(changes) {
  return call('repack', [changes]);
}

// repack's archive as a Blob made of slices of the original File and the
// new parts (for large archives: nothing is copied whole into memory),
// with what was done: {blob, copy, changed, deleted, added, kept}.
export function repackBlob(changes) {
  return call('repackBlob', [changes]);
}

// Why name cannot name an entry that repack adds (it does not come back
// exactly in code page 932, is too long, ...), or null. Names of entries
// already there, or of other additions, are repack's to refuse.
export function nameProblem(name) {
  return call('nameProblem', [name]);
}

// Ends the running operation (its promise rejects with code 'Aborted');
// queued ones go on in a new worker.
export function cancel() {
  if (!running) return false;
  const call = running;
  running = null;
  stopWorker();
  call.reject(new PakError('cancelled', 'Aborted'));
  return true;
}

// True while an operation runs.
export function busy() {
  return running !== null;
}

// listener({op, phase, done, total, name}) while operations run; returns
// the function that removes it.
export function onProgress(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
