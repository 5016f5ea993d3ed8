// The JavaScript API's core under Node, on fixture files, against the
// native pak tool: listing, bytes, failures, images and PNGs, names as
// paths, patterns, and lazy reading. The browser tests (browser_test.py)
// cover the page, the worker and the browser's own name decoding.
//
// Environment: PAK_PAGE (build/wasm/web), PAK_TOOL (the native pak).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { SAMPLE, brokenArchive, directoryOutsideArchive, pakArchive, SHORT_WBM } from './fixtures.mjs';

const PAGE = process.env.PAK_PAGE;
const PAK = process.env.PAK_TOOL;
assert.ok(PAGE && PAK, 'set PAK_PAGE and PAK_TOOL');

const { default: createPakCore } = await import(path.join(PAGE, 'pakcore.js'));
const { PakCore, PakError, bytesSource } = await import(path.join(PAGE, 'core.js'));
const { safePath } = await import(path.join(PAGE, 'names.js'));
const { globMatch, entryMatches } = await import(path.join(PAGE, 'glob.js'));
const { encodeIndexedPng } = await import(path.join(PAGE, 'png.js'));
const { decode: decodePng } = await import(path.join(PAGE, 'vendor/fast-png/index.js'));

const core = new PakCore(await createPakCore({ wasmBinary: fs.readFileSync(path.join(PAGE, 'pakcore.wasm')) }));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pak-web-test-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));

function pak(...args) {
  return spawnSync(PAK, args, { maxBuffer: 1 << 28 });
}

function writeFixture(name, bytes) {
  const file = path.join(work, name);
  fs.writeFileSync(file, bytes);
  return file;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail('expected a rejection');
}

test('listing, bytes and failures are those of pak list --json, pak cat and pak test', async () => {
  for (const file of [SAMPLE, writeFixture('broken.pak', brokenArchive())]) {
    const archive = await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(file))));
    const listed = JSON.parse(pak('list', file, '--json').stdout);
    assert.deepEqual(
      archive.entries.map((e) => [e.nameHex, e.name, e.method, e.position, e.packedSize, e.unpackedSize, e.time, e.auxValue]),
      listed.map((e) => [e.name_hex, e.name, e.method, e.position, e.packed_size, e.unpacked_size, e.timestamp, e.aux_value]),
    );
    // pak test -v prints "NAME: reason (code N)" for each entry that fails.
    const failures = new Map(
      [...pak('test', '-v', file).stdout.toString().matchAll(/^(.*?): .* \(code (-?\d+)\)$/gm)].map((m) => [m[1], Number(m[2])]),
    );
    for (const entry of archive.entries) {
      const result = await core.readEntry(archive, entry.index).catch((error) => error);
      if (failures.has(entry.name)) {
        assert.ok(result instanceof PakError, `${entry.name} should fail`);
        assert.equal(result.resultCode, failures.get(entry.name), `${entry.name}: ${result.message}`);
        assert.match(result.message, new RegExp(`^${entry.name.replace('.', '\\.')}: \\w`));
      } else {
        assert.ok(result instanceof Uint8Array, `${entry.name}: ${result.message}`);
        assert.deepEqual(Buffer.from(result), pak('cat', file, entry.name).stdout, entry.name);
      }
    }
  }
});

test('archives that cannot be opened are refused in words', async () => {
  const cases = [
    [directoryOutsideArchive(), 'BrokenData', /^broken archive: the directory lies outside the file$/],
    [new TextEncoder().encode('PK\x03\x04 no archive'), 'UnsupportedFormat', /^not a PAK archive/],
    [SHORT_WBM, 'UnsupportedFormat', /^a WBM image \(no "HyPack"/],
    [new Uint8Array(0), 'UnsupportedFormat', /empty/],
    [pakArchive([]).subarray(0, 12), 'BrokenData', /directory/],
  ];
  for (const [bytes, code, message] of cases) {
    const error = await rejection(core.openArchive(bytesSource(bytes)));
    assert.equal(error.code, code, error.message);
    assert.match(error.message, message);
  }
  const huge = { name: 'huge', size: 2 ** 32, read: () => assert.fail('nothing is read') };
  assert.match((await rejection(core.openArchive(huge))).message, /larger than 4 GiB/);
  const vanished = { name: 'gone', size: 100, read: async () => { throw new Error('NotReadableError'); } };
  assert.equal((await rejection(core.openArchive(vanished))).code, 'FileError');
});

test('only the header, the directory and the entry asked for are read', async () => {
  const bytes = new Uint8Array(fs.readFileSync(SAMPLE));
  const reads = [];
  const source = { name: 'sample', size: bytes.length, read: async (offset, length) => (reads.push([offset, length]), bytes.slice(offset, offset + length)) };
  const archive = await core.openArchive(source);
  const view = new DataView(bytes.buffer);
  assert.deepEqual(reads, [[0, 16], [16 + view.getInt32(8, true), archive.entries.length * 48]]);
  reads.length = 0;
  const entry = archive.entries[3];
  await core.readEntry(archive, 3);
  assert.deepEqual(reads, [[16 + entry.dataOffset, entry.packedSize]]);
});

test('images and their PNGs have the indices and colours pak image gives', async () => {
  const archive = await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(SAMPLE))));
  const wbm = await core.readEntry(archive, archive.entries.findIndex((e) => e.name === 'SCENE.WBM'));
  const act = await core.readEntry(archive, archive.entries.findIndex((e) => e.name === 'SCENE.ACT'));
  const folder = fs.mkdtempSync(path.join(work, 'image-'));
  const image = writeFixture(path.relative(work, path.join(folder, 'SCENE.WBM')), wbm);
  const tables = [
    ['act', act, false],
    ['longer', Buffer.concat([act, Buffer.from('trailing bytes')]), false],
    ['short', act.subarray(0, 767), true],
  ];
  for (const [label, table, greyRamp] of tables) {
    const tableFile = writeFixture(`${label}.act`, table);
    const out = path.join(folder, `${label}.png`);
    const args = ['image', image, '-o', out, ...(greyRamp ? [] : ['--palette', tableFile])];
    assert.equal(pak(...args).status, 0, label);
    const expected = decodePng(fs.readFileSync(out));
    const decoded = await core.decodeImage(wbm, table);
    assert.equal(decoded.greyRamp, greyRamp, label);
    assert.deepEqual([decoded.width, decoded.height], [expected.width, expected.height]);
    assert.deepEqual(Buffer.from(decoded.indices), Buffer.from(expected.data), label);
    assert.deepEqual(Array.from(decoded.palette), expected.palette.flat(), label);

    const png = encodeIndexedPng(decoded);
    const ours = decodePng(png);
    assert.deepEqual([ours.depth, ours.channels, Buffer.from(ours.data)], [8, 1, Buffer.from(expected.data)]);
    assert.deepEqual(ours.palette, expected.palette);
    assert.deepEqual(chunkTypes(png), chunkTypes(fs.readFileSync(out)));
  }
  assert.equal((await core.decodeImage(wbm, null)).greyRamp, true);

  const empty = Uint8Array.of(0x21, 0x57, 0x42, 0x4d, 0, 0, 7, 0, 0, 0, 0, 0);
  const nothing = await core.decodeImage(empty, null);
  assert.deepEqual([nothing.width, nothing.height, nothing.indices.length], [0, 7, 0]);
  assert.throws(() => encodeIndexedPng(nothing), /a PNG cannot hold an image of 0 x 7 pixels/);
  const failures = [
    [SHORT_WBM, 'BrokenData', /4 x 4 pixels need 16 bytes after the header, there are 3/],
    [SHORT_WBM.subarray(0, 9), 'BrokenData', /the header needs 12 bytes/],
    [Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13), 'UnsupportedFormat', /not a WBM image/],
  ];
  for (const [bytes, code, message] of failures) {
    const error = await rejection(core.decodeImage(bytes, null));
    assert.equal(error.code, code);
    assert.match(error.message, message);
  }
});

// Chunk types in file order, IDAT runs counted once.
function chunkTypes(png) {
  const types = [];
  const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
  for (let at = 8; at < png.length; at += 12 + view.getUint32(at)) {
    const type = String.fromCharCode(...png.subarray(at + 4, at + 8));
    if (types[types.length - 1] !== type) types.push(type);
  }
  return types;
}

test('names become the paths pak extract writes, with the rules to come', () => {
  const cases = [
    ['DIR/A.TXT', 'DIR/A.TXT'],
    ['DIR\\B.TXT', 'DIR/B.TXT'],
    ['./X//Y/./Z.TXT', 'X/Y/Z.TXT'],
    ['CON.TXT', '%43ON.TXT'],
    ['con', '%63on'],
    ['lpt9.x.y', '%6Cpt9.x.y'],
    ['CONFIG.SYS', 'CONFIG.SYS'],
    ['COM10', 'COM10'],
    ['COM0', 'COM0'],
    ['CON .TXT', '%43ON .TXT'],
    ['conin$', '%63onin$'],
    ['DIR/CONOUT$.LOG', 'DIR/%43ONOUT$.LOG'],
    ['A\x01B\x7F', 'A%01B%7F'],
    ['C1\u0085', 'C1%C2%85'],
    ['100%25.TXT', '100%25.TXT'],
    ['表\\表.TXT', '表/表.TXT'],
  ];
  for (const [name, joined] of cases) {
    const safe = safePath(name);
    assert.equal(safe.refused, null, name);
    assert.equal(safe.components.join('/'), joined, name);
  }
  const refused = [
    ['', 'empty name'],
    ['/ABS', 'absolute path'],
    ['\\\\server\\x', 'absolute path'],
    ['c:x', 'drive letter'],
    ['A/../B', '".." component'],
    ['DIR/', 'no file name'],
    ['DIR/.', 'no file name'],
    ['./.', 'no file name'],
  ];
  for (const [name, reason] of refused) assert.equal(safePath(name).refused, reason, name);
  assert.equal(safePath('X%80.TXT').escaped, true);
  assert.equal(safePath('100%25.TXT').escaped, false);
});

test('patterns select what pak list selects', async () => {
  const archive = await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(SAMPLE))));
  const patterns = ['*', '*.TXT', '*.txt', '?????.*', 'S*', '[RS]*', '[!RS]*', '*.[AW][CB][TM]', '表.TXT', '*[', 'README.TXT', 'x'];
  for (const pattern of patterns) {
    const expected = JSON.parse(pak('list', SAMPLE, pattern, '--json').stdout).map((e) => e.name_hex);
    const chosen = archive.entries.filter((entry) => entryMatches(pattern, entry)).map((e) => e.nameHex);
    assert.deepEqual(chosen, expected, pattern);
  }
  // Beyond the sample: separators, folders, brackets, characters.
  const table = [
    ['*', 'DIR/A.TXT', true],
    ['DIR/*', 'DIR\\A.TXT', true],
    ['DIR\\*.TXT', 'DIR/SUB/A.TXT', true],
    ['*.T?T', 'A.TXT', true],
    ['?.TXT', '表.TXT', true],
    ['[]]', ']', true],
    ['[!]]', 'a', true],
    ['[a-c]x', 'bx', true],
    ['[[:digit:]]*', '7.DAT', true],
    ['[[:digit:]]*', 'X.DAT', false],
    ['a*b*c', 'aXbYbZc', true],
    ['a*b*c', 'aXbYbZ', false],
    ['100%25*', '100%25.TXT', true],
  ];
  for (const [pattern, text, expected] of table) assert.equal(globMatch(pattern, text), expected, `${pattern} ${text}`);
});
