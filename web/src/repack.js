// Repacking the open archive with changes, by the rules of `pak repack`
// (which rebuilds an archive from a folder of its extracted files):
//  - a kept entry's packed bytes are copied through as they are;
//  - a replaced entry whose new bytes are its decoded bytes is kept;
//    otherwise it changes: its new bytes are encoded again with its own
//    method, keeping its place, raw name bytes, aux flag and value and time;
//  - an added entry is packed with method auto (the smallest of None,
//    Mariel and Cocotte) after the existing entries, in the order given,
//    with its time as the tool stores a file's modification time;
//  - a deleted entry is left out;
//  - nothing changed: the output is the original archive, byte for byte,
//    whatever its layout; otherwise the writer's layout (16-byte header,
//    packed data in entry order, directory last), laid out by the writer
//    itself (PakLayout in the wasm module).
// Names of added entries must come back exactly: rawNameOf (names.js),
// then the writer's split into the 21-byte name and 3-byte extension, and
// no two entries whose names differ only in the case of A-Z.
//
// The output is a Blob of parts: slices of the archive's File for kept
// entries (nothing read), the new packed bytes, the header and directory,
// so that a large archive is never copied whole into memory.
//
// changes: {replace: [{index, bytes}], add: [{name, bytes, time}],
// delete: [index]}, each list optional. bytes: a Uint8Array, ArrayBuffer
// or Blob (a File). time: seconds since 1970, as a listing's `time`;
// default: the File's lastModified, else now.
import { PakError, PakWriter, readFrom } from './core.js';
import { rawNameOf, upperAsciiKey } from './names.js';

const HEADER_BYTES = 16;
const MAX_ENTRY_BYTES = 0x7fffffff;
const METHOD_NONE = 0;
const METHOD_AUTO = -1;
const PROGRESS_EVERY_MS = 50;

function invalid(message) {
  return new PakError(message, 'InvalidChanges');
}

// {size, bytes} or {size, blob} of what a change brings.
function dataOf(value, what) {
  if (value instanceof Uint8Array) return { size: value.length, bytes: value };
  if (value instanceof ArrayBuffer) return { size: value.byteLength, bytes: new Uint8Array(value) };
  if (ArrayBuffer.isView(value)) return { size: value.byteLength, bytes: new Uint8Array(value.buffer, value.byteOffset, value.byteLength) };
  if (typeof Blob !== 'undefined' && value instanceof Blob) return { size: value.size, blob: value };
  throw invalid(`${what}: bytes must be a Uint8Array, an ArrayBuffer or a Blob`);
}

async function bytesOf(data, what) {
  if (data.bytes) return data.bytes;
  try {
    return new Uint8Array(await data.blob.arrayBuffer());
  } catch (error) {
    if (error instanceof RangeError) throw new PakError(`${what}: out of memory for its ${data.size.toLocaleString('en')} bytes`, 'OutOfMemory');
    throw new PakError(`${what} could not be read (${error.message}); it may have been changed or moved`, 'FileError');
  }
}

function timeOf(item, data) {
  if (item.time === undefined) {
    const modified = data.blob?.lastModified;
    return Math.floor((typeof modified === 'number' ? modified : Date.now()) / 1000);
  }
  if (!Number.isFinite(item.time)) throw invalid(`the time of ${item.name} must be seconds since 1970`);
  return Math.floor(item.time);
}

// Local standard time's offset in seconds west of UTC (daylight saving time
// shortens the offset west; the larger of January's and July's is standard).
export function standardOffsetWest(year = new Date().getFullYear()) {
  return Math.max(new Date(year, 0, 1).getTimezoneOffset(), new Date(year, 6, 1).getTimezoneOffset()) * 60;
}

// The changes checked against the archive: {replaced: Map index -> data,
// deleted: Set, added: [{name, data, time}]}. Throws InvalidChanges.
function checkChanges(archive, changes) {
  if (changes === null || typeof changes !== 'object') throw invalid('repack takes {replace, add, delete}');
  const unknown = Object.keys(changes).filter((key) => !['replace', 'add', 'delete'].includes(key));
  if (unknown.length > 0) throw invalid(`unknown change "${unknown[0]}" (repack takes replace, add and delete)`);
  const list = (key) => {
    const value = changes[key] ?? [];
    if (!Array.isArray(value)) throw invalid(`${key} must be a list`);
    return value;
  };
  const count = archive.entries.length;
  const checkIndex = (index, what) => {
    if (!Number.isInteger(index) || index < 0 || index >= count) {
      throw invalid(`${what}: no entry ${index} (the archive has ${count})`);
    }
  };
  const deleted = new Set();
  for (const index of list('delete')) {
    checkIndex(index, 'delete');
    deleted.add(index);
  }
  const replaced = new Map();
  for (const item of list('replace')) {
    const index = item?.index;
    checkIndex(index, 'replace');
    if (replaced.has(index)) throw invalid(`entry ${index} is replaced twice`);
    if (deleted.has(index)) throw invalid(`entry ${index} is both replaced and deleted`);
    replaced.set(index, dataOf(item.bytes, `the new bytes of ${archive.entries[index].name}`));
  }
  const added = list('add').map((item, k) => {
    if (item === null || typeof item !== 'object') throw invalid(`addition ${k} must be {name, bytes, time}`);
    const data = dataOf(item.bytes, `the bytes of ${item.name}`);
    return { name: item.name, data, time: timeOf(item, data) };
  });
  return { replaced, deleted, added };
}

// Refusals in words, all at once, before anything is read or encoded:
// methods that cannot be encoded, sizes, names of additions. Sets
// addition.raw, the bytes of each name taken.
async function refusals(writer, archive, { replaced, deleted, added }) {
  const refused = { entries: [], names: [] };
  for (const [index, data] of replaced) {
    const entry = archive.entries[index];
    if (entry.methodByte > 3) refused.entries.push(`${entry.name}: its method (${entry.method}) cannot be encoded`);
    if (data.size > MAX_ENTRY_BYTES) refused.entries.push(`${entry.name}: the new bytes are more than 2 GiB`);
  }
  const taken = new Set();
  for (const entry of archive.entries) if (!deleted.has(entry.index)) taken.add(upperAsciiKey(entry.rawName));
  for (const addition of added) {
    const shown = typeof addition.name === 'string' ? addition.name : String(addition.name);
    const encoded = rawNameOf(addition.name);
    let why = encoded.why ?? (await writer.nameProblem(encoded.raw));
    if (!why) {
      const key = upperAsciiKey(encoded.raw);
      if (taken.has(key)) why = 'an entry of the same name (ignoring case) exists';
      taken.add(key);
    }
    if (!why && addition.data.size > MAX_ENTRY_BYTES) why = 'more than 2 GiB';
    if (why) refused.names.push(`${shown}: cannot be added: ${why}`);
    addition.raw = encoded.raw;
  }
  return refused;
}

// The archive with changes applied: {blob, copy, changed, deleted, added,
// kept}. core: a PakCore; archive: its openArchive result. progress({phase,
// done, total, name}) is told how far it is: 'compare' (replaced entries
// decoded to be compared, counted in entries), 'repack' (entries written,
// counted in unpacked bytes; an entry's encoding moves it only when done,
// and that report carries ms: {read, encode}, where the entry's time went).
export async function repackArchive(core, archive, changes, progress = () => {}) {
  const plan = checkChanges(archive, changes);
  const writer = new PakWriter(core);
  const refused = await refusals(writer, archive, plan);
  const lines = [...refused.entries, ...refused.names];
  if (lines.length > 0) throw new PakError(lines.join('\n'), refused.names.length > 0 ? 'RefusedName' : 'UnsupportedFormat');

  // A replacement that holds exactly the entry's decoded bytes keeps it.
  const changed = new Map(); // index -> data (bytes read when compared)
  let compared = 0;
  for (const [index, data] of [...plan.replaced].sort((a, b) => a[0] - b[0])) {
    const entry = archive.entries[index];
    progress({ phase: 'compare', done: compared, total: plan.replaced.size, name: entry.name });
    compared += 1;
    if (data.size !== entry.unpackedSize || entry.problem) {
      changed.set(index, data);
      continue;
    }
    const bytes = await bytesOf(data, `the new bytes of ${entry.name}`);
    let decoded = null;
    try {
      decoded = await core.readEntry(archive, index);
    } catch (error) {
      // An entry that does not decode differs from any bytes; a file that
      // cannot be read or memory that runs out is this repack's failure.
      if (!['BrokenData', 'UnsupportedFormat'].includes(error.code)) throw error;
    }
    if (!decoded || !sameBytes(decoded, bytes)) changed.set(index, { size: data.size, bytes });
  }

  const summary = {
    changed: [...changed.keys()],
    deleted: [...plan.deleted].sort((a, b) => a - b),
    added: plan.added.map((addition) => addition.name),
    kept: archive.entries.length - changed.size - plan.deleted.size,
  };
  if (changed.size === 0 && plan.deleted.size === 0 && plan.added.length === 0) {
    return { ...summary, copy: true, blob: new Blob([await partOf(archive.source, 0, archive.size)]) };
  }

  const survivors = archive.entries.filter((entry) => !plan.deleted.has(entry.index));
  const outside = survivors.filter(
    (entry) => !changed.has(entry.index) && HEADER_BYTES + entry.dataOffset + entry.packedSize > archive.size,
  );
  if (outside.length > 0) {
    throw new PakError(
      outside.map((entry) => `${entry.name}: packed data lie outside the archive; it cannot be copied`).join('\n'),
      'BrokenData',
    );
  }

  let total = 0;
  for (const entry of survivors) total += changed.get(entry.index)?.size ?? entry.unpackedSize;
  for (const addition of plan.added) total += addition.data.size;
  let done = 0;
  let reported = -Infinity;
  // ms, after an entry packed here: where its time went ({read, encode}).
  const report = (name, force, ms) => {
    const at = now();
    if (!force && at - reported < PROGRESS_EVERY_MS) return;
    reported = at;
    progress(ms ? { phase: 'repack', done, total, name, ms } : { phase: 'repack', done, total, name });
  };

  const parts = [null]; // the header goes first, once the layout is known
  writer.startLayout(archive.version);
  try {
    for (const entry of survivors) {
      const record = archive.directory.subarray(entry.index * archive.entryBytes, (entry.index + 1) * archive.entryBytes);
      const data = changed.get(entry.index);
      if (!data) {
        await writer.addStored(record, entry.unpackedSize, entry.packedSize);
        parts.push(await partOf(archive.source, HEADER_BYTES + entry.dataOffset, entry.packedSize));
        done += entry.unpackedSize;
        report(entry.name, false);
        continue;
      }
      report(entry.name, true);
      let packed;
      const started = now();
      let encoded = started;
      if (entry.methodByte === METHOD_NONE) {
        packed = data.bytes ?? data.blob; // stored as they are: nothing to encode or read
      } else {
        const bytes = await bytesOf(data, `the new bytes of ${entry.name}`);
        encoded = now();
        packed = (await writer.pack(bytes, entry.methodByte, entry.name)).packed;
      }
      await writer.addStored(record, data.size, packed.length ?? packed.size);
      parts.push(packed);
      done += data.size;
      report(entry.name, true, { read: encoded - started, encode: now() - encoded });
    }
    const offsetWest = standardOffsetWest();
    for (const addition of plan.added) {
      report(addition.name, true);
      const started = now();
      const bytes = await bytesOf(addition.data, `the bytes of ${addition.name}`);
      const encoded = now();
      const { method, packed } = await writer.pack(bytes, METHOD_AUTO, addition.name);
      const ms = { read: encoded - started, encode: now() - encoded };
      const time = archive.version === 3 ? await writer.fileTime(addition.time, offsetWest) : [0, 0];
      await writer.addNew(addition.raw, method, bytes.length, packed.length, time);
      parts.push(packed);
      done += bytes.length;
      report(addition.name, true, ms);
    }
    const { header, directory } = await writer.finishLayout();
    parts[0] = header;
    parts.push(directory);
  } catch (error) {
    writer.releaseLayout();
    throw error;
  }
  return { ...summary, copy: false, blob: new Blob(parts) };
}

function now() {
  return typeof performance !== 'undefined' ? performance.now() : Date.now();
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// A Blob part of length bytes of source from offset: the source's own
// slice when it has one, else the bytes read.
async function partOf(source, offset, length) {
  if (typeof source.part === 'function') return source.part(offset, length);
  return readFrom(source, offset, length);
}
