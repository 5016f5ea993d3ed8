// The JavaScript API's core under Node, on fixture files, against the
// native pak tool: listing, bytes, failures, images and PNGs, names as
// paths, patterns, and lazy reading. The browser tests (browser_test.py)
// cover the page, the worker and the browser's own name decoding.
//
// Repacks are compared with `pak repack` of the same change made to an
// extracted folder, and read back through the archive module's exports.
//
// Environment: PAK_PAGE (build/wasm/web), PAK_TOOL (the native pak),
// PAK_SPI (the native archive module, build/release/pakread/pakread.spi).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { SAMPLE, brokenArchive, directoryOutsideArchive, pakArchive, SHORT_WBM } from './fixtures.mjs';

const PAGE = process.env.PAK_PAGE;
const PAK = process.env.PAK_TOOL;
const SPI = process.env.PAK_SPI;
assert.ok(PAGE && PAK && SPI, 'set PAK_PAGE, PAK_TOOL and PAK_SPI');
const HERE = path.dirname(new URL(import.meta.url).pathname);

const { default: createPakCore } = await import(path.join(PAGE, 'pakcore.js'));
const { PakCore, PakError, bytesSource } = await import(path.join(PAGE, 'core.js'));
const { safePath, rawNameOf, hexOf } = await import(path.join(PAGE, 'names.js'));
const { repackArchive } = await import(path.join(PAGE, 'repack.js'));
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

// ---- repack

const encoder = new TextEncoder();
const sjis = new TextDecoder('shift_jis');

// A version 2 archive that pak create wrote, with every method.
function version2Archive() {
  const folder = fs.mkdtempSync(path.join(work, 'v2-'));
  const files = {
    'PLAIN.BIN': 'stored as it is\n',
    'TEXT.TXT': 'a text for Mariel, a text for Mariel, a text for Mariel\n'.repeat(20),
    'SORT.DAT': 'bananas and ananas for the block sorter\n'.repeat(30),
    'FLIP.NOT': 'not coded\n',
  };
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(folder, name), text);
  const out = path.join(folder, 'v2.pak');
  const done = pak('create', '-q', '--format', '2', '--method', 'none', '--method-for', '*.TXT=mariel',
    '--method-for', '*.DAT=cocotte', '--method-for', '*.NOT=notcode', out, '-C', folder, ...Object.keys(files));
  for (const name of Object.keys(files)) fs.rmSync(path.join(folder, name));
  assert.equal(done.status, 0, done.stderr.toString());
  return out;
}

let folders = 0;

// pak extract FILE, change(folder), pak repack FILE folder: the new bytes,
// or {status, stderr} when the tool refuses.
function toolRepack(file, change, ...options) {
  const folder = path.join(work, `extract-${++folders}`);
  assert.equal(pak('extract', file, '-o', folder, '-q').status, 0);
  change(folder);
  const out = path.join(work, `repack-${folders}.pak`);
  const done = pak('repack', file, folder, '-o', out, '-q', ...options);
  if (done.status !== 0) return { status: done.status, stderr: done.stderr.toString() };
  return new Uint8Array(fs.readFileSync(out));
}

async function pageRepack(file, changes) {
  const archive = await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(file))));
  const result = await repackArchive(core, archive, changes(archive));
  return { ...result, bytes: new Uint8Array(await result.blob.arrayBuffer()) };
}

function indexOf(archive, name) {
  const index = archive.entries.findIndex((entry) => entry.name === name);
  assert.ok(index >= 0, name);
  return index;
}

// The archive as an image viewer's host reads it: [[name, bytes]].
function readBySpi(bytes) {
  const file = writeFixture(`spi-${++folders}.pak`, bytes);
  const done = spawnSync('python3', [path.join(HERE, 'spi_host.py'), SPI, file], { maxBuffer: 1 << 28 });
  assert.equal(done.status, 0, done.stderr.toString());
  return JSON.parse(done.stdout).map((e) => [sjis.decode(Buffer.from(e.name, 'hex')), Buffer.from(e.bytes, 'base64')]);
}

test('repack with nothing changed is the original byte for byte', async () => {
  for (const file of [SAMPLE, version2Archive(), writeFixture('broken-copy.pak', brokenArchive())]) {
    const original = new Uint8Array(fs.readFileSync(file));
    const nothing = await pageRepack(file, () => ({}));
    assert.equal(nothing.copy, true);
    assert.deepEqual(nothing.bytes, original, file);
    // Every entry that decodes replaced by its own bytes: still a copy.
    const archive = await core.openArchive(bytesSource(original));
    const same = [];
    for (const entry of archive.entries) {
      const bytes = await core.readEntry(archive, entry.index).catch(() => null);
      if (bytes) same.push({ index: entry.index, bytes });
    }
    const replaced = await pageRepack(file, () => ({ replace: same }));
    assert.deepEqual([replaced.copy, replaced.changed], [true, []]);
    assert.deepEqual(replaced.bytes, original, file);
    if (file !== SAMPLE) continue;
    assert.deepEqual(toolRepack(file, () => {}), original);
  }
});

test('changes give the bytes pak repack gives for the same change to the folder, and read back', async () => {
  const time = 1_700_000_000; // the added files' modification time
  const cases = [
    {
      file: SAMPLE,
      replace: {
        'README.TXT': 'None: new text\r\n',
        '見本.TXT': 'NotCode: new text, flipped\r\n',
        '説明.TXT': 'Mariel: a longer text again and again. '.repeat(40),
        '表.TXT': 'Cocotte: sorted blocks, sorted blocks. '.repeat(30),
        'SCENE.WBM': '', // an empty entry
      },
      add: { 'NEW/ADDED.TXT': 'an added file, packed with the smallest method\n'.repeat(10), 'ZERO.BIN': '' },
      delete: ['SCENE.ACT'],
    },
    {
      file: version2Archive(),
      replace: { 'TEXT.TXT': 'changed Mariel text\n'.repeat(9), 'FLIP.NOT': 'changed\n' },
      add: { '追加.TXT': 'added to a version 2 archive (no time stored)\n' },
      delete: ['PLAIN.BIN'],
    },
    { file: SAMPLE, replace: {}, add: {}, delete: ['README.TXT', 'SCENE.WBM'] },
    { file: SAMPLE, replace: { 'SCENE.ACT': 'x' }, add: {}, delete: [] },
    { file: SAMPLE, replace: {}, add: { 'readme.txt': 'the name of a deleted entry is free again' }, delete: ['README.TXT'] },
  ];
  for (const { file, replace, add, delete: deleted } of cases) {
    const what = `${path.basename(file)}: ${JSON.stringify({ replace: Object.keys(replace), add: Object.keys(add), deleted })}`;
    const expected = toolRepack(file, (folder) => {
      for (const [name, text] of Object.entries({ ...replace, ...add })) {
        const target = path.join(folder, ...name.split('/'));
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.writeFileSync(target, text);
        if (name in add) fs.utimesSync(target, time, time);
      }
      for (const name of deleted) fs.rmSync(path.join(folder, name));
    }, '--delete-missing');
    assert.ok(expected instanceof Uint8Array, `${what}: ${expected.stderr}`);
    const ours = await pageRepack(file, (archive) => ({
      replace: Object.entries(replace).map(([name, text]) => ({ index: indexOf(archive, name), bytes: encoder.encode(text) })),
      add: Object.entries(add).map(([name, text]) => ({ name, bytes: encoder.encode(text), time })),
      delete: deleted.map((name) => indexOf(archive, name)),
    }));
    assert.equal(ours.copy, false);
    assert.deepEqual(ours.bytes, expected, what);

    const kept = (await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(file))))).entries
      .filter((entry) => !deleted.includes(entry.name));
    const contents = [];
    for (const entry of kept) {
      const text = replace[entry.name];
      contents.push([entry.name, text !== undefined ? Buffer.from(text) : pak('cat', file, entry.name).stdout]);
    }
    for (const [name, text] of Object.entries(add)) contents.push([name.replaceAll('/', '\\'), Buffer.from(text)]);
    assert.deepEqual(readBySpi(ours.bytes), contents, what);
  }
});

test('names that do not come back exactly, or clash, are refused in words, as pak repack refuses them', async () => {
  const cases = [
    ['¥EN.TXT', /¥EN\.TXT: cannot be added: "¥" \(U\+00A5\) has no exact code page 932 form/],
    ['OVER‾LINE.TXT', /"‾" \(U\+203E\) has no exact code page 932 form/],
    ['WAVE〜.TXT', /"〜" \(U\+301C\) has no exact code page 932 form/],
    ['ABCDEFGHIJKLMNOPQRSTUV.TXT', /name longer than 21 bytes in code page 932/],
    ['十一文字の長い名前です.TXT', /name longer than 21 bytes in code page 932/],
    ['SHORT.TEXT', /extension longer than 3 bytes in code page 932/],
    ['DOT.', /name ends with a dot/],
    ['readme.txt', /readme\.txt: cannot be added: an entry of the same name \(ignoring case\) exists/],
    ['見本.txt', /an entry of the same name \(ignoring case\) exists/],
  ];
  for (const [name, message] of cases) {
    const error = await rejection(pageRepack(SAMPLE, () => ({ add: [{ name, bytes: encoder.encode('x'), time: 0 }] })));
    assert.equal(error.code, 'RefusedName', name);
    assert.match(error.message, message, name);
    const tool = toolRepack(SAMPLE, (folder) => fs.writeFileSync(path.join(folder, name), 'x'));
    assert.ok(tool.status > 0 && /cannot be added/.test(tool.stderr), `pak repack takes ${name}`);
  }
  // Names the page takes in the listing's form, beyond what a folder can hold.
  const pageOnly = [
    ['%81.TXT', /name holds a lead byte without its trail byte/],
    ['NUL%00.TXT', /name holds a NUL byte/],
    ['%43ON.TXT', /it would read back as CON\.TXT/],
    ['50%.TXT', /a '%' that starts no escape/],
    ['TAB\t.TXT', /it would read back as TAB%09\.TXT/],
    ['../UP.TXT', /cannot be an entry name: ".." component/],
    ['DIR//X.TXT', /empty or "\." folder name/],
  ];
  for (const [name, message] of pageOnly) {
    assert.match((await rejection(pageRepack(SAMPLE, () => ({ add: [{ name, bytes: new Uint8Array(1) }] })))).message, message, name);
  }
  // Every refusal at once, before anything is encoded.
  const all = await rejection(pageRepack(SAMPLE, () => ({ add: cases.map(([name]) => ({ name, bytes: new Uint8Array(1) })) })));
  assert.equal(all.message.split('\n').length, cases.length);
  // Two additions of one name ignoring case: the second is refused.
  const twice = await rejection(pageRepack(SAMPLE, () => ({ add: ['A.TXT', 'a.txt'].map((name) => ({ name, bytes: new Uint8Array(1) })) })));
  assert.match(twice.message, /^a\.txt: cannot be added: an entry of the same name/);
  // Names taken: the listing's escapes stand for their bytes.
  assert.equal(hexOf(rawNameOf('X%80%25.TXT').raw), '588025' + '2e545854');
});

test('changes that cannot be made are refused in words', async () => {
  const broken = writeFixture('broken-changes.pak', brokenArchive());
  const cases = [
    [{ replace: [{ index: 99, bytes: new Uint8Array(1) }] }, 'InvalidChanges', /replace: no entry 99 \(the archive has 14\)/],
    [{ delete: [0], replace: [{ index: 0, bytes: new Uint8Array(1) }] }, 'InvalidChanges', /entry 0 is both replaced and deleted/],
    [{ replace: [{ index: 0, bytes: 'text' }] }, 'InvalidChanges', /bytes must be a Uint8Array, an ArrayBuffer or a Blob/],
    [{ rename: [] }, 'InvalidChanges', /unknown change "rename"/],
    [{ replace: [{ index: 1, bytes: new Uint8Array(1) }] }, 'UnsupportedFormat', /UNKNOWN\.BIN: its method \(HyPack\) cannot be encoded/],
    // OUTSIDE.BIN's packed data lie past the end: it cannot be copied into a new layout.
    [{ delete: [0] }, 'BrokenData', /^OUTSIDE\.BIN: packed data lie outside the archive; it cannot be copied$/],
  ];
  for (const [changes, code, message] of cases) {
    const error = await rejection(pageRepack(broken, () => changes));
    assert.equal(error.code, code, message.source);
    assert.match(error.message, message);
  }
  // Broken entries replaced are changed, whatever their data were.
  const archive = await core.openArchive(bytesSource(new Uint8Array(fs.readFileSync(broken))));
  const fixed = await pageRepack(broken, () => ({
    replace: ['OUTSIDE.BIN', 'MARIEL.CUT', 'COCOTTE.BAD', 'SIZES.BIN'].map((name) => ({ index: indexOf(archive, name), bytes: encoder.encode(name) })),
    delete: [indexOf(archive, 'UNKNOWN.BIN')],
  }));
  const reread = await core.openArchive(bytesSource(fixed.bytes));
  for (const name of ['OUTSIDE.BIN', 'MARIEL.CUT', 'COCOTTE.BAD', 'SIZES.BIN']) {
    assert.equal(sjis.decode(await core.readEntry(reread, indexOf(reread, name))), name);
  }
});
