// Archives and images over one instance of the wasm module (pakcore.js).
// The worker uses it, and so do the Node tests. Archives are read lazily
// through a source: the header, then the directory, then one entry's packed
// bytes when that entry is asked for; nothing else of the file is read.
//
// A source is {name, size, read(offset, length) -> Promise<Uint8Array>},
// and may have part(offset, length) -> a Blob part of those bytes without
// reading them (a File's slice), which a repack's output is built from.
// Every failure rejects with a PakError: a message in words and a code.

import { decodeName, hexOf, plainName } from './names.js';

export const ResultCode = Object.freeze({
  Success: 0,
  NotImplemented: -1,
  Aborted: 1,
  UnsupportedFormat: 2,
  BrokenData: 3,
  OutOfMemory: 5,
  FileError: 6,
  InternalError: 8,
});

const CODE_NAMES = new Map(Object.entries(ResultCode).map(([name, value]) => [value, name]));

export class PakError extends Error {
  // code: a ResultCode name ('BrokenData', ...); resultCode: its number.
  constructor(message, code) {
    super(message);
    this.name = 'PakError';
    this.code = typeof code === 'number' ? CODE_NAMES.get(code) ?? 'InternalError' : code;
    this.resultCode = ResultCode[this.code];
  }
}

const HEADER_BYTES = 16;
const LISTED_ENTRY_BYTES = 64; // binding.cpp: ListedEntry
const LIST_CHUNK_ENTRIES = 4096;
const READ_CHUNK_BYTES = 8 << 20;
const READ_SLICES_AT_ONCE = 4;
// A directory of more entries would not fit a page's memory as a listing.
export const MAX_ENTRIES = 1 << 20;
const MAX_ARCHIVE_BYTES = 0xffffffff;

export function bytesSource(bytes, name = '') {
  const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes) : bytes;
  return {
    name,
    size: view.length,
    read: async (offset, length) => view.subarray(offset, offset + length),
    part: (offset, length) => view.subarray(offset, offset + length),
  };
}

export function blobSource(blob) {
  return {
    name: blob.name ?? '',
    size: blob.size,
    read: async (offset, length) => new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer()),
    part: (offset, length) => blob.slice(offset, offset + length),
  };
}

export function sourceOf(input) {
  if (input instanceof Uint8Array || input instanceof ArrayBuffer) return bytesSource(input);
  if (typeof Blob !== 'undefined' && input instanceof Blob) return blobSource(input);
  if (input && typeof input.read === 'function' && typeof input.size === 'number') return input;
  throw new PakError('openArchive takes a File, a Blob, an ArrayBuffer or a Uint8Array', 'NotImplemented');
}

export async function readFrom(source, offset, length) {
  try {
    const bytes = await source.read(offset, length);
    if (bytes.length !== length) throw new Error(`${bytes.length} of ${length} bytes`);
    return bytes;
  } catch (error) {
    throw new PakError(
      `the file could not be read at bytes ${offset} to ${offset + length} (${error.message}); ` +
        'it may have been changed or moved since it was opened',
      'FileError',
    );
  }
}

const WBM_MAGIC = [0x21, 0x57, 0x42, 0x4d];

export function startsWithWbmMagic(bytes) {
  return bytes.length >= 4 && WBM_MAGIC.every((byte, i) => bytes[i] === byte);
}

// One wasm instance and the operations over it.
export class PakCore {
  // module: the instance from createPakCore().
  constructor(module) {
    this.module = module;
    this.onProgress = null;
    module.onDecodeProgress = (done, total) => this.onProgress?.({ phase: 'decode', done, total });
  }

  get heap() {
    return this.module.HEAPU8; // a fresh view: the memory may have grown
  }

  // Runs body(pointer) with size bytes of wasm memory (zero-filled when
  // zeroed), freed afterwards; OutOfMemory in words when there are none.
  async withBlock(size, zeroed, what, body) {
    const bytes = Math.max(size, 1);
    // Addresses of 2 GiB and more come back from wasm as negative numbers.
    const pointer = (zeroed ? this.module._calloc(bytes, 1) : this.module._malloc(bytes)) >>> 0;
    if (pointer === 0) {
      throw new PakError(`out of memory: ${size.toLocaleString('en')} bytes for ${what} do not fit`, 'OutOfMemory');
    }
    try {
      return await body(pointer);
    } finally {
      this.module._free(pointer);
    }
  }

  withCopy(bytes, what, body) {
    return this.withBlock(bytes.length, false, what, (pointer) => {
      this.heap.set(bytes, pointer);
      return body(pointer);
    });
  }

  // The archive's header and directory: {version, entries, ...} where each
  // entry is {index, name, plainName, nameHex, rawName, method, methodByte,
  // packedSize, unpackedSize, time, position, dataOffset, auxValue,
  // problem} and problem is null or {code, message} for an entry that
  // cannot be read whatever its data.
  async openArchive(source) {
    const size = source.size;
    if (size === 0) throw new PakError('the file is empty: not a PAK archive', 'UnsupportedFormat');
    if (size > MAX_ARCHIVE_BYTES) {
      throw new PakError(`archive larger than 4 GiB (${size.toLocaleString('en')} bytes)`, 'UnsupportedFormat');
    }
    const header = new Uint8Array(HEADER_BYTES);
    header.set(await readFrom(source, 0, Math.min(HEADER_BYTES, size)));
    const layout = await this.withCopy(header, 'the header', (headerPointer) =>
      this.withBlock(16, true, 'the header', (out) => {
        const result = this.module._PakOpenHeader(headerPointer, size, out);
        const fields = new Uint32Array(this.heap.buffer, out, 4);
        return { result, version: fields[0], entryBytes: fields[1], first: fields[2], count: fields[3] };
      }),
    );
    if (layout.result === ResultCode.UnsupportedFormat) {
      const what = startsWithWbmMagic(header) ? 'a WBM image' : 'not a PAK archive';
      throw new PakError(`${what} (no "HyPack" header of version 2 or 3)`, 'UnsupportedFormat');
    }
    if (layout.result !== ResultCode.Success) {
      throw new PakError('broken archive: the directory lies outside the file', layout.result);
    }
    if (layout.count > MAX_ENTRIES) {
      throw new PakError(
        `the directory lists ${layout.count.toLocaleString('en')} entries; ` +
          `the page lists at most ${MAX_ENTRIES.toLocaleString('en')}`,
        'OutOfMemory',
      );
    }
    const directory = await readFrom(source, layout.first, layout.count * layout.entryBytes);
    const entries = await this.listEntries(header, size, directory, layout);
    return { source, size, header, directory, version: layout.version, entryBytes: layout.entryBytes, entries };
  }

  async listEntries(header, size, directory, layout) {
    const entries = [];
    await this.withCopy(header, 'the header', (headerPointer) =>
      this.withBlock(LIST_CHUNK_ENTRIES * layout.entryBytes, false, 'the directory', (records) =>
        this.withBlock(LIST_CHUNK_ENTRIES * LISTED_ENTRY_BYTES, false, 'the listing', (out) => {
          for (let first = 0; first < layout.count; first += LIST_CHUNK_ENTRIES) {
            const count = Math.min(LIST_CHUNK_ENTRIES, layout.count - first);
            this.heap.set(directory.subarray(first * layout.entryBytes, (first + count) * layout.entryBytes), records);
            this.module._PakListEntries(headerPointer, size, records, first, count, out);
            const listed = this.heap.slice(out, out + count * LISTED_ENTRY_BYTES);
            for (let k = 0; k < count; k += 1) {
              entries.push(describeEntry(listed.subarray(k * LISTED_ENTRY_BYTES, (k + 1) * LISTED_ENTRY_BYTES), first + k, size));
            }
          }
        }),
      ),
    );
    return entries;
  }

  // Reads length bytes of source from offset, handing each slice to
  // write(bytes, at) with at counted from offset; several slices at a time (a browser reads a File faster so than one
  // slice after another: 33 MB in about 50 ms against 50 to 140 ms here).
  // Every slice has landed or failed before this settles, so that nothing
  // writes to the block after its owner has freed it.
  async readInto(source, offset, length, write) {
    let next = 0;
    let done = 0;
    const reader = async () => {
      while (next < length) {
        const at = next;
        const bytes = Math.min(READ_CHUNK_BYTES, length - at);
        next += bytes;
        write(await readFrom(source, offset + at, bytes), at);
        done += bytes;
        this.onProgress?.({ phase: 'read', done, total: length });
      }
    };
    const readers = await Promise.allSettled(Array.from({ length: READ_SLICES_AT_ONCE }, reader));
    const failed = readers.find((result) => result.status === 'rejected');
    if (failed) throw failed.reason;
  }

  // The entry's bytes, decoded. Reads its packed bytes only.
  async readEntry(archive, index) {
    const entry = archive.entries[index];
    if (!entry) throw new PakError(`no entry ${index}: the archive has ${archive.entries.length}`, 'NotImplemented');
    if (entry.problem) throw new PakError(`${entry.name}: ${entry.problem.message}`, entry.problem.code);
    const start = HEADER_BYTES + entry.dataOffset;
    if (entry.methodByte === 0) return this.readStored(archive, entry, start);
    const record = archive.directory.subarray(index * archive.entryBytes, (index + 1) * archive.entryBytes);
    return this.withCopy(record, 'the entry record', (recordPointer) =>
      this.withBlock(entry.unpackedSize, true, `${entry.name} (unpacked)`, (output) =>
        this.withBlock(entry.packedSize, false, `${entry.name} (packed)`, async (packed) => {
          const started = performance.now();
          await this.readInto(archive.source, start, entry.packedSize, (bytes, at) => this.heap.set(bytes, packed + at));
          const read = performance.now();
          const result = this.module._PakDecodeEntry(recordPointer, archive.entryBytes, packed, output);
          const decoded = performance.now();
          if (result !== ResultCode.Success) throw new PakError(`${entry.name}: ${decodeFailure(entry, result)}`, result);
          const bytes = this.heap.slice(output, output + entry.unpackedSize);
          // The last report of an entry says where its time went, in ms.
          const ms = { read: read - started, decode: decoded - read, copy: performance.now() - decoded };
          this.onProgress?.({ phase: 'decoded', done: entry.unpackedSize, total: entry.unpackedSize, ms });
          return bytes;
        }),
      ),
    );
  }

  // A "None" entry is its packed bytes (the dispatch copies them, once
  // it has found the two sizes equal, which the listing's verdict says):
  // read straight into the result, so that a large stored entry is held
  // once, not three times (packed, decoded, copied out of the wasm memory).
  async readStored(archive, entry, start) {
    let bytes;
    try {
      bytes = new Uint8Array(entry.packedSize);
    } catch {
      throw new PakError(`${entry.name}: out of memory: ${entry.packedSize.toLocaleString('en')} bytes do not fit`, 'OutOfMemory');
    }
    const started = performance.now();
    await this.readInto(archive.source, start, entry.packedSize, (slice, at) => bytes.set(slice, at));
    const ms = { read: performance.now() - started, decode: 0, copy: 0 };
    this.onProgress?.({ phase: 'decoded', done: entry.unpackedSize, total: entry.unpackedSize, ms });
    return bytes;
  }

  // A WBM image: {width, height, indices (top row first), palette (768
  // bytes: red, green, blue per index), greyRamp}. palette: a colour table
  // (its first 768 bytes are used) or null; shorter than 768 bytes or null
  // gives the grey ramp, as the image module does.
  async decodeImage(bytes, paletteBytes) {
    const checked = await this.withCopy(bytes, 'the image', (image) =>
      this.withBlock(12, true, 'the image', (out) => {
        const result = this.module._WbmCheckImage(image, bytes.length, out);
        const [width, height, offset] = new Uint32Array(this.heap.buffer, out, 3);
        if (result !== ResultCode.Success) return { result, width, height };
        return { result, width, height, indices: this.heap.slice(image + offset, image + offset + width * height) };
      }),
    );
    if (checked.result !== ResultCode.Success) throw new PakError(imageFailure(bytes, checked.result), checked.result);
    const table = paletteBytes ?? new Uint8Array(0);
    const palette = await this.withCopy(table, 'the colour table', (tablePointer) =>
      this.withBlock(768, false, 'the palette', (rgb) => {
        const fromTable = this.module._WbmPalette(tablePointer, table.length, rgb);
        return { rgb: this.heap.slice(rgb, rgb + 768), greyRamp: fromTable === 0 };
      }),
    );
    return { width: checked.width, height: checked.height, indices: checked.indices, palette: palette.rgb, greyRamp: palette.greyRamp };
  }
}

// The encoders and the writer's layout, for repack.js.
export class PakWriter {
  // core: the PakCore whose instance holds them.
  constructor(core) {
    this.core = core;
    this.module = core.module;
  }

  failure(result) {
    return new PakError(this.module.UTF8ToString(this.module._PakLastError()), result);
  }

  // Why the writer cannot store raw (a name's bytes) as a name, or null.
  nameProblem(raw) {
    return this.core.withCopy(raw, 'a name', (pointer) => {
      const result = this.module._PakCheckName(pointer, raw.length);
      return result === ResultCode.Success ? null : this.failure(result).message;
    });
  }

  // bytes packed as the pak tool packs a file with method (0 None, 1
  // Mariel, 2 Cocotte, 3 NotCode; -1 auto): {method, packed}.
  pack(bytes, method, what) {
    return this.core.withCopy(bytes, what, (data) =>
      this.core.withBlock(12, true, what, (out) => {
        const result = this.module._PakPack(data, bytes.length, method, out);
        if (result !== ResultCode.Success) throw this.failure(result);
        const [address, size, used] = new Uint32Array(this.core.heap.buffer, out, 3);
        const packed = this.core.heap.slice(address, address + size);
        this.module._PakReleasePacked();
        return { method: used, packed };
      }),
    );
  }

  // The FILETIME the tool stores for a file modified at POSIX time seconds
  // where local standard time is offsetWest seconds west of UTC: [low, high].
  fileTime(seconds, offsetWest) {
    return this.core.withBlock(8, true, 'a time', (out) => {
      this.module._PakFileTime(seconds, offsetWest, out);
      return Array.from(new Uint32Array(this.core.heap.buffer, out, 2));
    });
  }

  startLayout(version) {
    this.module._PakLayoutStart(version);
  }

  // An entry of the archive from its stored record, with its new sizes.
  addStored(record, unpackedSize, packedBytes) {
    return this.core.withCopy(record, 'a directory record', (pointer) => {
      const result = this.module._PakLayoutAddStored(pointer, record.length, unpackedSize, packedBytes);
      if (result !== ResultCode.Success) throw this.failure(result);
    });
  }

  // A new entry: its raw name, method, sizes and [low, high] time.
  addNew(raw, method, unpackedSize, packedBytes, [timeLow, timeHigh]) {
    return this.core.withCopy(raw, 'a name', (pointer) => {
      const result = this.module._PakLayoutAddNew(pointer, raw.length, method, unpackedSize, packedBytes, timeLow, timeHigh);
      if (result !== ResultCode.Success) throw this.failure(result);
    });
  }

  // {header, directory} of the entries added; the layout is released.
  finishLayout() {
    return this.core.withBlock(16, true, 'the directory', (out) => {
      try {
        const result = this.module._PakLayoutFinish(out);
        if (result !== ResultCode.Success) throw this.failure(result);
        const [header, headerBytes, directory, directoryBytes] = new Uint32Array(this.core.heap.buffer, out, 4);
        return {
          header: this.core.heap.slice(header, header + headerBytes),
          directory: this.core.heap.slice(directory, directory + directoryBytes),
        };
      } finally {
        this.releaseLayout();
      }
    });
  }

  releaseLayout() {
    this.module._PakLayoutRelease();
  }
}

function describeEntry(listed, index, archiveBytes) {
  const view = new DataView(listed.buffer, listed.byteOffset, listed.byteLength);
  const nameBytes = listed[25];
  const rawName = listed.slice(26, 26 + nameBytes);
  const methodName = String.fromCharCode(...listed.subarray(52, 60)).replace(/\0+$/, '');
  const name = decodeName(rawName);
  const entry = {
    index,
    name,
    plainName: plainName(name),
    nameHex: hexOf(rawName),
    rawName,
    method: methodName,
    methodByte: listed[24],
    packedSize: view.getUint32(8, true),
    unpackedSize: view.getUint32(12, true),
    time: view.getInt32(16, true),
    position: view.getUint32(0, true),
    dataOffset: view.getUint32(4, true),
    auxValue: view.getUint32(20, true),
    problem: null,
  };
  const verdict = view.getInt32(60, true);
  if (verdict === ResultCode.UnsupportedFormat) {
    entry.problem = {
      code: 'UnsupportedFormat',
      message:
        entry.methodByte > 3
          ? `unknown storage method ${entry.methodByte}`
          : `stored as ${methodName}, but its packed size (${entry.packedSize}) differs from its unpacked size (${entry.unpackedSize})`,
    };
  } else if (HEADER_BYTES + entry.dataOffset + entry.packedSize > archiveBytes) {
    entry.problem = {
      code: 'BrokenData',
      message:
        `truncated: its ${entry.packedSize.toLocaleString('en')} packed bytes from offset ` +
        `${(HEADER_BYTES + entry.dataOffset).toLocaleString('en')} run past the end of the archive ` +
        `(${archiveBytes.toLocaleString('en')} bytes)`,
    };
  }
  return entry;
}

function decodeFailure(entry, result) {
  switch (result) {
    case ResultCode.BrokenData:
      return `broken data: its ${entry.method} stream does not decode to ${entry.unpackedSize.toLocaleString('en')} bytes`;
    case ResultCode.UnsupportedFormat:
      return `stored with an unsupported method (${entry.method})`;
    case ResultCode.OutOfMemory:
      return 'out of memory while decoding';
    default:
      return `decoding failed (${CODE_NAMES.get(result) ?? result})`;
  }
}

function imageFailure(bytes, result) {
  if (result === ResultCode.UnsupportedFormat) return 'not a WBM image (no "!WBM" at its start)';
  if (bytes.length < 12) return `truncated WBM image: the header needs 12 bytes, there are ${bytes.length}`;
  const width = bytes[4] | (bytes[5] << 8);
  const height = bytes[6] | (bytes[7] << 8);
  return (
    `truncated WBM image: ${width} x ${height} pixels need ${(width * height).toLocaleString('en')} bytes ` +
    `after the header, there are ${(bytes.length - 12).toLocaleString('en')}`
  );
}
