// Test archives for the page's tests, made here byte by byte (streams of
// the real encoders are taken from the sample archive, which `pak create`
// wrote). `node fixtures.mjs OUTDIR` writes them all as files for the
// browser tests; the API tests import the builders.
//
//   names.pak     every one- and two-byte sequence a name can hold, so that
//                 the browser's decoding is compared with the tool's
//   paths.pak     names that extract refuses, escapes, or finds twice
//   broken.pak    entries that cannot be read, each for its own reason,
//                 beside good ones
//   dironly.pak   a directory that ends past the end of the file
//   notpak.bin    no PAK header; empty.pak: no bytes at all
//   short.wbm     a WBM image whose rows are cut short
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SAMPLE = path.join(here, '..', '..', 'samples', 'sample.pak');

const encoder = new TextEncoder();

function ascii(text) {
  return encoder.encode(text);
}

// Splits "NAME.EXT" at its last dot the way a name field and an extension
// field hold it; bytes: a Uint8Array name without extension.
function fields(name) {
  if (name instanceof Uint8Array) return { name, extension: new Uint8Array(0) };
  const dot = name.lastIndexOf('.');
  if (dot < 0 || dot === name.length - 1 || name.length - dot - 1 > 3) return { name: ascii(name), extension: new Uint8Array(0) };
  return { name: ascii(name.slice(0, dot)), extension: ascii(name.slice(dot + 1)) };
}

// An archive: header, entry data in order, directory last. entry: {name
// (text or raw bytes), method (0-255), data (packed bytes), unpackedSize
// (default data.length), dataOffset (overrides where the data are said to
// be), fileTime ([low, high]), aux (auxValue with the aux flag set)}.
export function pakArchive(entries, { version = 3 } = {}) {
  const entryBytes = version === 3 ? 48 : 40;
  const dataBytes = entries.reduce((sum, entry) => sum + entry.data.length, 0);
  const out = new Uint8Array(16 + dataBytes + entries.length * entryBytes);
  const view = new DataView(out.buffer);
  out.set(ascii('HyPack\0'), 0);
  out[7] = version;
  view.setInt32(8, dataBytes, true);
  view.setInt32(12, entries.length, true);
  let data = 16;
  entries.forEach((entry, i) => {
    const record = 16 + dataBytes + i * entryBytes;
    const { name, extension } = fields(entry.name);
    out.set(name.subarray(0, 21), record);
    out.set(extension.subarray(0, 3), record + 21);
    view.setUint32(record + 24, entry.dataOffset ?? data - 16, true);
    view.setUint32(record + 28, entry.unpackedSize ?? entry.data.length, true);
    view.setUint32(record + 32, entry.data.length, true);
    out[record + 36] = entry.method ?? 0;
    if (entry.aux !== undefined) {
      out[record + 37] = 1;
      view.setUint16(record + 38, entry.aux, true);
    }
    if (version === 3 && entry.fileTime) {
      view.setUint32(record + 40, entry.fileTime[0], true);
      view.setUint32(record + 44, entry.fileTime[1], true);
    }
    out.set(entry.data, data);
    data += entry.data.length;
  });
  return out;
}

// The packed streams of an archive, read the plain way: [{name, method,
// packed, unpackedSize}].
export function packedEntries(archive) {
  const view = new DataView(archive.buffer, archive.byteOffset, archive.byteLength);
  const entryBytes = archive[7] === 3 ? 48 : 40;
  const first = 16 + view.getInt32(8, true);
  const count = view.getInt32(12, true);
  const out = [];
  for (let i = 0; i < count; i += 1) {
    const record = first + i * entryBytes;
    const dataOffset = 16 + view.getUint32(record + 24, true);
    const packedSize = view.getUint32(record + 32, true);
    out.push({
      method: archive[record + 36],
      unpackedSize: view.getUint32(record + 28, true),
      packed: archive.slice(dataOffset, dataOffset + packedSize),
    });
  }
  return out;
}

// Every byte 0x01-0xFF alone, and every pair lead-trail with lead
// 0x80-0xFF and trail 0x01-0xFF, each followed by '_', packed seven to a
// name (21 bytes).
export function namesArchive() {
  const pieces = [];
  for (let byte = 1; byte < 256; byte += 1) pieces.push([byte, 0x5f]);
  for (let lead = 0x80; lead < 256; lead += 1) {
    for (let trail = 1; trail < 256; trail += 1) pieces.push([lead, trail, 0x5f]);
  }
  const entries = [];
  for (let i = 0; i < pieces.length; ) {
    const name = [];
    while (i < pieces.length && name.length + pieces[i].length <= 21) name.push(...pieces[i++]);
    entries.push({ name: Uint8Array.from(name), data: new Uint8Array(0) });
  }
  return pakArchive(entries);
}

// Names for the paths a zip holds against those extract writes. Each
// entry's content is its own index.
export const PATH_NAMES = [
  'PLAIN.TXT', 'DIR/A.TXT', 'DIR\\B.TXT', './DIR/C.TXT', 'DIR//D.TXT', 'DIR/A.TXT',
  'CON.TXT', 'con', 'LPT1.DAT', 'COM9', 'NUL.X.Y', 'CONFIG.SYS', 'COM10',
  '100%.TXT', 'A\x01B.TXT', 'TAB\x09.TXT',
  '../UP.TXT', 'DIR/../UP.TXT', '/ABS.TXT', '\\ABS2.TXT', 'C:DRIVE.TXT', 'DIR/', 'DIR/.',
  'FILE', 'FILE/X.TXT',
  Uint8Array.of(0x95, 0x5c, 0x2e, 0x54, 0x58, 0x54), // 表.TXT: second byte 0x5C
  Uint8Array.of(0x58, 0x80, 0x2e, 0x54, 0x58, 0x54), // X, a lone 0x80, .TXT
  Uint8Array.of(0x81, 0x20, 0x59), // a lead byte before a space
];

export function pathsArchive() {
  return pakArchive(PATH_NAMES.map((name, index) => ({ name, data: Uint8Array.of(index) })));
}

// Good and broken entries side by side, each broken one for its own
// reason; the tests take the expected results from `pak test`.
export function brokenArchive() {
  const sample = packedEntries(new Uint8Array(fs.readFileSync(SAMPLE)));
  const mariel = sample.find((entry) => entry.method === 1);
  const cocotte = sample.find((entry) => entry.method === 2);
  const flipped = cocotte.packed.slice();
  for (let i = 8; i < flipped.length; i += 5) flipped[i] ^= 0x5a;
  const shortWbm = Uint8Array.of(0x21, 0x57, 0x42, 0x4d, 10, 0, 10, 0, 0, 0, 0, 0, 1, 2, 3);
  return pakArchive([
    { name: 'GOOD.TXT', data: ascii('plain bytes\r\n') },
    { name: 'UNKNOWN.BIN', method: 7, data: ascii('abcd') },
    { name: 'SIZES.BIN', method: 0, data: ascii('abcd'), unpackedSize: 5 },
    { name: 'NOTSIZES.BIN', method: 3, data: ascii('abcd'), unpackedSize: 3 },
    { name: 'OUTSIDE.BIN', method: 0, data: ascii('abcd'), dataOffset: 0x7fffff00 },
    { name: 'MARIEL.CUT', method: 1, data: mariel.packed.slice(0, mariel.packed.length - 7), unpackedSize: mariel.unpackedSize },
    { name: 'MARIEL.BIG', method: 1, data: mariel.packed, unpackedSize: mariel.unpackedSize + 1 },
    { name: 'MARIEL.OK', method: 1, data: mariel.packed, unpackedSize: mariel.unpackedSize },
    { name: 'COCOTTE.BAD', method: 2, data: flipped, unpackedSize: cocotte.unpackedSize },
    { name: 'COCOTTE.CUT', method: 2, data: cocotte.packed.slice(0, 40), unpackedSize: cocotte.unpackedSize },
    { name: 'COCOTTE.OK', method: 2, data: cocotte.packed, unpackedSize: cocotte.unpackedSize, aux: 0x1234 },
    { name: 'NOTCODE.TXT', method: 3, data: Uint8Array.of(0x00, 0x5a, 0xff) },
    { name: 'EMPTY.TXT', method: 0, data: new Uint8Array(0) },
    { name: 'SHORT.WBM', method: 0, data: shortWbm, fileTime: [0xd53e8000, 0x01a8e79f] },
  ]);
}

// A version 2 header whose directory of 3 entries ends past the file.
export function directoryOutsideArchive() {
  const out = pakArchive([{ name: 'A.TXT', data: ascii('a') }], { version: 2 });
  new DataView(out.buffer).setInt32(12, 3, true);
  return out;
}

export const SHORT_WBM = Uint8Array.of(0x21, 0x57, 0x42, 0x4d, 4, 0, 4, 0, 0, 0, 0, 0, 9, 9, 9);

export function writeAll(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const files = {
    'names.pak': namesArchive(),
    'paths.pak': pathsArchive(),
    'broken.pak': brokenArchive(),
    'dironly.pak': directoryOutsideArchive(),
    'notpak.bin': ascii('PK\x03\x04 this is no PAK archive'),
    'empty.pak': new Uint8Array(0),
    'short.wbm': SHORT_WBM,
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), bytes);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) writeAll(process.argv[2]);
