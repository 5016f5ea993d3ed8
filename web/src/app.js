// The viewer page over window.pak: open by file picker or drop, the
// listing (sorting, filter, selection, keyboard), previews (image with
// colours and zoom, palette grid, text, hex), thumbnails, saving (entry,
// zip, PNG), changes (replace, add, delete) saved as a repacked archive,
// progress and cancel. document.body.dataset.state is 'empty', then
// 'loading' during an open and 'ready' or 'error' after it;
// document.body.dataset.repack is 'running' while the archive is saved
// with its changes, then 'saved', 'error' or 'cancelled'.
import * as pak from './pak.js';
import { entryMatches } from './glob.js';
import { rawNameOf, safePath, upperAsciiKey } from './names.js';

window.pak = pak;

const ROW = 24; // px, as --row in style.css
const MAX_ZOOM = 32;
const HEX_BYTES = 4096;
const TEXT_BYTES = 1 << 20;
const THUMB_BOX = 96;

const $ = (id) => document.getElementById(id);

const state = {
  mode: 'none', // 'archive' | 'image'
  fileName: '',
  entries: [],
  view: [], // entry indices in display order
  sort: { key: 'index', direction: 1 },
  filter: '',
  selected: new Set(),
  cursor: -1, // position in view
  anchor: -1,
  broken: new Map(), // entry index -> message found when reading it
  palettes: [], // {id, label, entryIndex?, bytes?}
  paletteId: 'grey',
  paletteBytes: new Map(), // palette id -> bytes or an Error
  looseCount: 0,
  image: null, // {width, height, indices, palette, greyRamp, name}
  imageBytes: null, // a loose WBM's bytes
  zoom: 1,
  zoomChosen: false,
  thumbs: false,
  previewToken: 0,
  thumbToken: 0,
  // Changes for Save archive: index -> File, indices, [{id, file, name, problem}].
  changes: { replaced: new Map(), deleted: new Set(), added: [], nextId: 1 },
};

// ---- small helpers

const numberFormat = new Intl.NumberFormat('en');

function formatTime(seconds) {
  if (seconds === 0 || seconds === -1) return '-';
  const d = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function isWbmName(name) {
  return /\.wbm$/i.test(name);
}

function isActName(name) {
  return /\.act$/i.test(name);
}

function startsWithWbm(bytes) {
  return bytes.length >= 4 && bytes[0] === 0x21 && bytes[1] === 0x57 && bytes[2] === 0x42 && bytes[3] === 0x4d;
}

// The last component of the path pak extract would write, else the name
// with its separators replaced.
function fileNameOf(entry) {
  const safe = safePath(entry.name);
  if (!safe.refused) return safe.components[safe.components.length - 1];
  return entry.name.replace(/[/\\:]/g, '_') || `entry-${entry.index}`;
}

function pngNameOf(name) {
  return name.replace(/\.[^.]*$/, '') + '.png';
}

function download(data, name) {
  const blob = data instanceof Blob ? data : new Blob([data]);
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function showError(message) {
  $('error').textContent = message;
  $('error').hidden = false;
}

function clearError() {
  $('error').hidden = true;
  $('error').textContent = '';
}

function setStatus(text) {
  $('status').textContent = text;
}

// ---- progress and cancel

let progressTimer = null;

// Runs a long operation with the progress line shown (after a moment, so
// that quick ones do not flicker) and the Cancel button live.
async function track(label, promise) {
  clearTimeout(progressTimer);
  $('progressText').textContent = label;
  $('progressBar').removeAttribute('value');
  progressTimer = setTimeout(() => {
    $('progress').hidden = false;
  }, 150);
  try {
    return await promise;
  } finally {
    clearTimeout(progressTimer);
    $('progress').hidden = true;
  }
}

pak.onProgress(({ op, phase, done, total, name }) => {
  if (op === 'thumbnail' || phase === 'decoded') return;
  if (total > 0) $('progressBar').value = done / total;
  const what = { read: 'reading', decode: 'decoding', zip: 'zipping', compare: 'comparing', repack: 'writing' }[phase] ?? phase;
  const amount =
    phase === 'zip' || phase === 'compare'
      ? `${done} of ${total} entries`
      : `${numberFormat.format(done)} of ${numberFormat.format(total)} bytes`;
  $('progressText').textContent = `${what} ${amount}${name ? `: ${name}` : ''}`;
});

$('cancel').addEventListener('click', () => pak.cancel());

// ---- opening

async function openFiles(files) {
  const list = Array.from(files);
  const tables = list.filter((file) => isActName(file.name));
  const main = list.find((file) => !isActName(file.name));
  for (const file of tables) await addLoosePalette(file);
  if (main) await openMain(main, tables.length > 0);
  else if (tables.length > 0) refreshImages();
}

// A colour table from disk joins the list and becomes the choice.
async function addLoosePalette(file) {
  const id = `file${++state.looseCount}`;
  state.paletteBytes.set(id, new Uint8Array(await file.arrayBuffer()));
  state.palettes.push({ id, label: `file ${file.name}` });
  state.paletteId = id;
  renderPaletteChoices();
}

// withTables: colour tables came with the file, and the latest is kept as
// the choice; otherwise an archive gets the pak tool's choice (its first
// .act entry, else the grey ramp) and an image keeps a table from disk.
async function openMain(file, withTables = false) {
  document.body.dataset.state = 'loading';
  clearError();
  setStatus(`Opening ${file.name}…`);
  resetView();
  try {
    const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
    if (startsWithWbm(head)) await openImageFile(file);
    else await openArchiveFile(file, withTables);
    document.body.dataset.state = 'ready';
  } catch (error) {
    state.mode = 'none';
    renderList();
    showError(`${file.name}: ${error.message}`);
    setStatus(`Could not open ${file.name}.`);
    document.body.dataset.state = 'error';
  }
}

function resetView() {
  state.mode = 'none';
  state.entries = [];
  state.view = [];
  state.selected.clear();
  state.cursor = -1;
  state.anchor = -1;
  state.broken.clear();
  state.palettes = state.palettes.filter((p) => p.id.startsWith('file'));
  for (const id of [...state.paletteBytes.keys()]) if (!id.startsWith('file')) state.paletteBytes.delete(id);
  state.image = null;
  state.imageBytes = null;
  state.zoomChosen = false;
  state.thumbToken += 1;
  state.changes = { replaced: new Map(), deleted: new Set(), added: [], nextId: 1 };
  renderChanges();
  clearPreview();
}

async function openArchiveFile(file, withTables) {
  const started = performance.now();
  const listing = await track(`opening ${file.name}`, pak.openArchive(file));
  const elapsed = performance.now() - started;
  state.mode = 'archive';
  state.fileName = file.name;
  state.entries = listing.entries;
  const tables = listing.entries.filter((entry) => isActName(entry.name));
  for (const entry of tables) state.palettes.push({ id: `entry${entry.index}`, label: `entry ${entry.name}`, entryIndex: entry.index });
  if (!withTables) state.paletteId = tables.length > 0 ? `entry${tables[0].index}` : 'grey';
  renderPaletteChoices();
  applyView();
  setStatus(
    `${file.name}: PAK version ${listing.version}, ${numberFormat.format(listing.entries.length)} entries, ` +
      `${numberFormat.format(listing.size)} bytes (listed in ${Math.round(elapsed)} ms)`,
  );
  if (state.view.length > 0) setCursor(0, { select: true });
  $('list').focus();
}

async function openImageFile(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  state.mode = 'image';
  state.fileName = file.name;
  state.imageBytes = bytes;
  if (!state.paletteId.startsWith('file')) state.paletteId = 'grey';
  renderPaletteChoices();
  renderList();
  const image = await pak.decodeImage(bytes, await paletteBytes());
  setStatus(`${file.name}: WBM image, ${image.width} x ${image.height} pixels`);
  $('previewTitle').textContent = file.name;
  showImage({ ...image, name: file.name });
}

$('file').addEventListener('change', async (event) => {
  await openFiles(event.target.files);
  event.target.value = '';
});

// A file dropped on an entry replaces it; dropped anywhere else, files
// are opened.
function rowAt(target) {
  return state.mode === 'archive' && target instanceof Element ? target.closest('#rows .row') : null;
}

function markDropTarget(row) {
  for (const marked of document.querySelectorAll('#rows .row.dropTarget')) if (marked !== row) marked.classList.remove('dropTarget');
  row?.classList.add('dropTarget');
}

document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragging');
  markDropTarget(rowAt(event.target));
});
document.addEventListener('dragleave', (event) => {
  if (event.target === document.documentElement || event.relatedTarget === null) {
    document.body.classList.remove('dragging');
    markDropTarget(null);
  }
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragging');
  markDropTarget(null);
  const files = event.dataTransfer?.files;
  if (!files?.length) return;
  const row = rowAt(event.target);
  if (!row) {
    openFiles(files);
  } else if (files.length === 1) {
    replaceEntry(Number(row.dataset.index), files[0]);
  } else {
    showError('Drop one file on an entry to replace it; Add files… adds several.');
  }
});

// ---- the listing

function compareBy(key) {
  if (key === 'name' || key === 'method') return (a, b) => (a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0);
  return (a, b) => a[key] - b[key];
}

// Filter and sort; keeps the cursor on its entry when it stays in view.
function applyView() {
  const cursorEntry = state.view[state.cursor];
  const pattern = state.filter;
  let entries = state.entries;
  if (pattern !== '') entries = entries.filter((entry) => entryMatches(pattern, entry));
  const compare = compareBy(state.sort.key);
  const direction = state.sort.direction;
  state.view = [...entries].sort((a, b) => direction * compare(a, b) || a.index - b.index).map((entry) => entry.index);
  const kept = state.view.indexOf(cursorEntry);
  state.cursor = kept >= 0 ? kept : state.view.length > 0 ? 0 : -1;
  state.anchor = state.cursor;
  for (const button of document.querySelectorAll('.row.head button')) {
    const sorted = button.dataset.key === state.sort.key;
    button.setAttribute('aria-sort', sorted ? (direction > 0 ? 'ascending' : 'descending') : 'none');
  }
  renderList();
  if (state.thumbs) renderThumbs();
}

function renderCounts() {
  if (state.mode !== 'archive') {
    $('counts').textContent = state.mode === 'image' ? `${state.fileName}: one WBM image` : '';
    return;
  }
  let packed = 0;
  let unpacked = 0;
  for (const index of state.view) {
    packed += state.entries[index].packedSize;
    unpacked += state.entries[index].unpackedSize;
  }
  const broken = state.entries.filter((entry) => entry.problem || state.broken.has(entry.index)).length;
  const pending = changeCount();
  $('counts').textContent =
    `${numberFormat.format(state.view.length)} of ${numberFormat.format(state.entries.length)} entries shown · ` +
    `${numberFormat.format(state.selected.size)} selected · ${numberFormat.format(broken)} broken · ` +
    `${numberFormat.format(packed)} bytes packed, ${numberFormat.format(unpacked)} unpacked` +
    (pending > 0 ? ` · ${numberFormat.format(pending)} changes to save` : '');
}

function problemOf(entry) {
  return entry.problem?.message ?? state.broken.get(entry.index) ?? null;
}

function renderList() {
  renderCounts();
  const list = $('list');
  const rows = $('rows');
  list.setAttribute('aria-rowcount', String(state.view.length + 1));
  $('spacer').style.height = `${state.view.length * ROW}px`;
  for (const row of rows.querySelectorAll('.row')) row.remove();
  const first = Math.max(0, Math.floor(list.scrollTop / ROW) - 4);
  const last = Math.min(state.view.length, Math.ceil((list.scrollTop + list.clientHeight) / ROW) + 4);
  const fragment = document.createDocumentFragment();
  for (let position = first; position < last; position += 1) {
    const entry = state.entries[state.view[position]];
    const row = document.createElement('div');
    row.className = 'row';
    row.id = `row-${entry.index}`;
    row.setAttribute('role', 'row');
    row.setAttribute('aria-rowindex', String(position + 2));
    row.setAttribute('aria-selected', String(state.selected.has(entry.index)));
    row.dataset.position = String(position);
    row.dataset.index = String(entry.index);
    row.style.top = `${position * ROW}px`;
    const problem = problemOf(entry);
    if (problem) row.classList.add('broken');
    if (position === state.cursor) row.classList.add('cursor');
    const replacement = state.changes.replaced.get(entry.index);
    const deleted = state.changes.deleted.has(entry.index);
    if (replacement) row.classList.add('replaced');
    if (deleted) row.classList.add('deleted');
    const cells = [
      [String(entry.index), 'number'],
      [entry.name, 'name'],
      [entry.method, ''],
      [numberFormat.format(entry.packedSize), 'number'],
      [numberFormat.format(entry.unpackedSize), 'number'],
      [formatTime(entry.time), ''],
    ];
    for (const [text, className] of cells) {
      const cell = document.createElement('span');
      cell.setAttribute('role', 'gridcell');
      cell.textContent = text;
      if (className) cell.className = className;
      row.append(cell);
    }
    const change = replacement
      ? `\nto be replaced by ${replacement.name} (${numberFormat.format(replacement.size)} bytes)`
      : deleted
        ? '\nto be deleted'
        : '';
    row.title = `${entry.name}\nraw name: ${entry.nameHex}${problem ? `\n${problem}` : ''}${change}`;
    fragment.append(row);
  }
  rows.append(fragment);
  const cursorEntry = state.view[state.cursor];
  if (cursorEntry !== undefined) list.setAttribute('aria-activedescendant', `row-${cursorEntry}`);
  else list.removeAttribute('aria-activedescendant');
  const hasArchive = state.mode === 'archive';
  $('saveEntry').disabled = !(hasArchive && state.cursor >= 0);
  $('saveSelection').disabled = !(hasArchive && state.selected.size > 0);
  $('saveAll').disabled = !(hasArchive && state.entries.length > 0);
  enableFileInput('replaceFile', hasArchive && state.cursor >= 0);
  enableFileInput('addFiles', hasArchive);
  $('deleteEntries').disabled = !(hasArchive && state.cursor >= 0);
  $('saveArchive').disabled = !hasArchive;
}

function enableFileInput(id, enabled) {
  $(id).disabled = !enabled;
  $(id).parentElement.classList.toggle('disabled', !enabled);
}

function scrollCursorIntoView() {
  const list = $('list');
  const top = state.cursor * ROW;
  const head = ROW;
  if (top < list.scrollTop) list.scrollTop = top;
  else if (top + ROW + head > list.scrollTop + list.clientHeight) list.scrollTop = top + ROW + head - list.clientHeight;
}

// Moves the cursor to a view position. select: the selection becomes that
// entry alone; extend: from the anchor to it; neither: selection kept.
function setCursor(position, { select = false, extend = false } = {}) {
  if (state.view.length === 0) return;
  const clamped = Math.max(0, Math.min(state.view.length - 1, position));
  state.cursor = clamped;
  if (extend) {
    state.selected.clear();
    const [from, to] = state.anchor <= clamped ? [state.anchor, clamped] : [clamped, state.anchor];
    for (let p = from; p <= to; p += 1) state.selected.add(state.view[p]);
  } else if (select) {
    state.selected.clear();
    state.selected.add(state.view[clamped]);
    state.anchor = clamped;
  }
  scrollCursorIntoView();
  renderList();
  markThumbCursor();
  showPreview();
}

function toggleSelected(position) {
  const index = state.view[position];
  if (index === undefined) return;
  if (state.selected.has(index)) state.selected.delete(index);
  else state.selected.add(index);
  state.anchor = position;
  renderList();
}

$('list').addEventListener('scroll', () => renderList());
window.addEventListener('resize', () => renderList());

$('rows').addEventListener('click', (event) => {
  const row = event.target.closest('.row');
  if (!row) return;
  const position = Number(row.dataset.position);
  if (event.shiftKey) setCursor(position, { extend: true });
  else if (event.ctrlKey || event.metaKey) {
    toggleSelected(position);
    setCursor(position);
  } else setCursor(position, { select: true });
  $('list').focus();
});

for (const button of document.querySelectorAll('.row.head button')) {
  button.addEventListener('click', () => {
    const key = button.dataset.key;
    state.sort = { key, direction: state.sort.key === key ? -state.sort.direction : 1 };
    applyView();
  });
}

$('list').addEventListener('keydown', (event) => {
  if (state.view.length === 0) return;
  const page = Math.max(1, Math.floor($('list').clientHeight / ROW) - 2);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
  const ctrl = event.ctrlKey || event.metaKey;
  let target = null;
  if (event.key in moves) target = state.cursor + moves[event.key];
  else if (event.key === 'Home') target = 0;
  else if (event.key === 'End') target = state.view.length - 1;
  if (target !== null) {
    event.preventDefault();
    setCursor(target, { select: !event.shiftKey && !ctrl, extend: event.shiftKey });
  } else if (event.key === ' ') {
    event.preventDefault();
    toggleSelected(state.cursor);
  } else if (ctrl && event.key.toLowerCase() === 'a') {
    event.preventDefault();
    for (const index of state.view) state.selected.add(index);
    renderList();
  } else if (event.key === 'Delete') {
    event.preventDefault();
    toggleDeleted();
  }
});

let filterTimer = null;
$('filter').addEventListener('input', () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    const shown = state.view[state.cursor];
    state.filter = $('filter').value;
    applyView();
    if (state.view[state.cursor] !== shown) showPreview();
  }, 120);
});
$('filter').addEventListener('keydown', (event) => {
  if (event.key === 'ArrowDown' || event.key === 'Enter') {
    event.preventDefault();
    $('list').focus();
  } else if (event.key === 'Escape' && !pak.busy()) {
    $('filter').value = '';
    state.filter = '';
    applyView();
  }
});

// ---- colours

function renderPaletteChoices() {
  const select = $('palette');
  select.replaceChildren();
  for (const choice of [{ id: 'grey', label: 'grey ramp' }, ...state.palettes]) {
    const option = document.createElement('option');
    option.value = choice.id;
    option.textContent = choice.label;
    select.append(option);
  }
  select.value = state.paletteId;
}

// The chosen colour table's bytes, or null for the grey ramp. An entry
// that cannot be read gives the grey ramp, and the note says why.
async function paletteBytes() {
  const id = state.paletteId;
  if (id === 'grey') return null;
  if (!state.paletteBytes.has(id)) {
    const choice = state.palettes.find((p) => p.id === id);
    try {
      state.paletteBytes.set(id, await pak.readEntry(choice.entryIndex));
    } catch (error) {
      if (error.code === 'Aborted') return null;
      state.paletteBytes.set(id, error);
    }
  }
  const bytes = state.paletteBytes.get(id);
  return bytes instanceof Error ? null : bytes;
}

function paletteNote(image) {
  const id = state.paletteId;
  if (id === 'grey') return 'Colours: the grey ramp.';
  const choice = state.palettes.find((p) => p.id === id);
  const bytes = state.paletteBytes.get(id);
  if (bytes instanceof Error) return `Colours: the grey ramp (${choice.label} could not be read: ${bytes.message}).`;
  if (image.greyRamp) return `Colours: the grey ramp (${choice.label} is no colour table: ${bytes.length} bytes, 768 needed).`;
  return `Colours: ${choice.label}.`;
}

$('palette').addEventListener('change', () => {
  state.paletteId = $('palette').value;
  refreshImages();
});

// Draws the shown image and the thumbnails again with the chosen colours.
async function refreshImages() {
  if (state.mode === 'image' && state.imageBytes) {
    try {
      const image = await pak.decodeImage(state.imageBytes, await paletteBytes());
      showImage({ ...image, name: state.fileName });
    } catch (error) {
      showMessage(error.message, true);
    }
  } else if (state.image) {
    showPreview();
  }
  if (state.thumbs) renderThumbs();
}

// ---- previews

function clearPreview() {
  state.previewToken += 1;
  state.image = null;
  $('preview').replaceChildren();
  $('previewTitle').textContent = '';
  $('paletteNote').textContent = '';
  $('pointerInfo').textContent = '';
  $('paletteBox').hidden = true;
  $('savePng').disabled = true;
}

function showMessage(text, broken = false) {
  const box = document.createElement('div');
  box.className = broken ? 'message broken' : 'message';
  box.textContent = text;
  $('preview').replaceChildren(box);
}

function markBroken(entry, message) {
  state.broken.set(entry.index, message);
  renderList();
}

async function showPreview() {
  const token = ++state.previewToken;
  const index = state.view[state.cursor];
  state.image = null;
  $('savePng').disabled = true;
  $('paletteBox').hidden = true;
  $('pointerInfo').textContent = '';
  $('paletteNote').textContent = '';
  if (index === undefined) {
    $('preview').replaceChildren();
    $('previewTitle').textContent = '';
    return;
  }
  const entry = state.entries[index];
  $('previewTitle').textContent = entry.name;
  $('previewTitle').title = `${entry.name} (raw name ${entry.nameHex})`;
  if (entry.problem) {
    showMessage(`Broken entry: ${entry.problem.message}.`, true);
    return;
  }
  // Let quick key repeats pass before reading.
  await new Promise((resolve) => setTimeout(resolve, 60));
  if (token !== state.previewToken) return;
  showMessage('Reading…');
  try {
    const bytes = await track(`reading ${entry.name}`, pak.readEntry(index));
    if (token !== state.previewToken) return;
    if (startsWithWbm(bytes)) {
      const image = await pak.decodeImage(bytes, await paletteBytes());
      if (token !== state.previewToken) return;
      showImage({ ...image, name: entry.name });
    } else if (looksLikeText(bytes)) {
      showText(bytes);
    } else {
      showHex(bytes);
    }
  } catch (error) {
    if (token !== state.previewToken) return;
    if (error.code === 'Aborted') {
      showMessage('Cancelled.');
      return;
    }
    markBroken(entry, error.message);
    showMessage(error.message, true);
  }
}

function looksLikeText(bytes) {
  const sample = bytes.subarray(0, Math.min(bytes.length, 65536));
  if (sample.length === 0) return false;
  for (const byte of sample) {
    if ((byte < 0x20 && byte !== 0x09 && byte !== 0x0a && byte !== 0x0d && byte !== 0x1a) || byte === 0x7f) return false;
  }
  const decoder = new TextDecoder('shift_jis', { fatal: true });
  for (const cut of [0, 1]) {
    try {
      decoder.decode(sample.subarray(0, sample.length - (sample.length === bytes.length ? 0 : cut)));
      return true;
    } catch {
      // a double-byte character cut at the sample's end: try one byte less
    }
  }
  return false;
}

function showText(bytes) {
  const pre = document.createElement('pre');
  const shown = bytes.subarray(0, TEXT_BYTES);
  pre.textContent = new TextDecoder('shift_jis').decode(shown);
  const parts = [pre];
  if (shown.length < bytes.length) parts.push(note(`First ${numberFormat.format(shown.length)} of ${numberFormat.format(bytes.length)} bytes.`));
  $('preview').replaceChildren(...parts);
}

function note(text) {
  const box = document.createElement('div');
  box.className = 'message';
  box.textContent = text;
  return box;
}

function showHex(bytes) {
  const shown = bytes.subarray(0, HEX_BYTES);
  const lines = [];
  for (let offset = 0; offset < shown.length; offset += 16) {
    const row = shown.subarray(offset, offset + 16);
    const hex = Array.from(row, (b) => b.toString(16).padStart(2, '0')).join(' ');
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${offset.toString(16).padStart(8, '0')}  ${hex.padEnd(47)}  |${text}|`);
  }
  const pre = document.createElement('pre');
  pre.className = 'hex';
  pre.textContent = lines.join('\n');
  const summary = bytes.length === 0 ? 'An empty entry.' : `Hex view of the first ${numberFormat.format(shown.length)} of ${numberFormat.format(bytes.length)} bytes.`;
  $('preview').replaceChildren(note(summary), pre);
}

function fitZoom(image) {
  const box = $('preview');
  const fit = Math.floor(Math.min((box.clientWidth - 16) / image.width, (box.clientHeight - 16) / image.height));
  return Math.max(1, Math.min(MAX_ZOOM, fit || 1));
}

function showImage(image) {
  state.image = image;
  $('paletteNote').textContent = paletteNote(image);
  drawPaletteGrid(image.palette);
  $('paletteBox').hidden = false;
  if (image.width === 0 || image.height === 0) {
    showMessage(`An empty image (${image.width} x ${image.height} pixels): nothing to draw.`);
    return;
  }
  const canvas = document.createElement('canvas');
  canvas.width = image.width;
  canvas.height = image.height;
  const context = canvas.getContext('2d');
  try {
    if (!context) throw new Error('no canvas');
    const pixels = context.createImageData(image.width, image.height);
    const rgba = pixels.data;
    for (let i = 0; i < image.indices.length; i += 1) {
      const colour = image.indices[i] * 3;
      rgba[4 * i] = image.palette[colour];
      rgba[4 * i + 1] = image.palette[colour + 1];
      rgba[4 * i + 2] = image.palette[colour + 2];
      rgba[4 * i + 3] = 255;
    }
    context.putImageData(pixels, 0, 0);
  } catch {
    showMessage(`This image (${image.width} x ${image.height} pixels) is too large to draw here; Save PNG still writes it.`);
    $('savePng').disabled = false;
    return;
  }
  canvas.id = 'imageCanvas';
  canvas.setAttribute('aria-label', `${image.name}, ${image.width} x ${image.height} pixels`);
  canvas.addEventListener('pointermove', (event) => {
    const x = Math.floor(event.offsetX / state.zoom);
    const y = Math.floor(event.offsetY / state.zoom);
    if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
    const index = image.indices[y * image.width + x];
    $('pointerInfo').textContent = `x ${x}, y ${y}: ${describeColour(image.palette, index)}`;
  });
  $('preview').replaceChildren(canvas);
  if (!state.zoomChosen) state.zoom = fitZoom(image);
  applyZoom();
  $('savePng').disabled = false;
}

function applyZoom() {
  $('zoomLevel').textContent = `${state.zoom}×`;
  const canvas = $('imageCanvas');
  if (!canvas || !state.image) return;
  canvas.style.width = `${state.image.width * state.zoom}px`;
  canvas.style.height = `${state.image.height * state.zoom}px`;
}

function zoomBy(step) {
  state.zoom = Math.max(1, Math.min(MAX_ZOOM, state.zoom + step));
  state.zoomChosen = true;
  applyZoom();
}

$('zoomIn').addEventListener('click', () => zoomBy(1));
$('zoomOut').addEventListener('click', () => zoomBy(-1));

function describeColour(palette, index) {
  const [r, g, b] = [palette[3 * index], palette[3 * index + 1], palette[3 * index + 2]];
  const hex = [r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `index ${index} (0x${index.toString(16).padStart(2, '0')}): red ${r}, green ${g}, blue ${b} (#${hex})`;
}

function drawPaletteGrid(palette) {
  const canvas = $('paletteGrid');
  const context = canvas.getContext('2d');
  for (let index = 0; index < 256; index += 1) {
    context.fillStyle = `rgb(${palette[3 * index]}, ${palette[3 * index + 1]}, ${palette[3 * index + 2]})`;
    context.fillRect((index % 16) * 16, Math.floor(index / 16) * 16, 16, 16);
  }
  $('swatchInfo').textContent = 'Point at a colour.';
}

$('paletteGrid').addEventListener('pointermove', (event) => {
  if (!state.image) return;
  const size = $('paletteGrid').clientWidth / 16;
  const column = Math.min(15, Math.floor(event.offsetX / size));
  const row = Math.min(15, Math.floor(event.offsetY / size));
  $('swatchInfo').textContent = describeColour(state.image.palette, row * 16 + column);
});

// ---- thumbnails

function setThumbs(on) {
  state.thumbs = on;
  $('viewToggle').setAttribute('aria-pressed', String(on));
  $('list').hidden = on;
  $('thumbs').hidden = !on;
  if (on) {
    renderThumbs();
    $('thumbs').focus();
  } else {
    state.thumbToken += 1;
    $('list').focus();
  }
}

$('viewToggle').addEventListener('click', () => setThumbs(!state.thumbs));

// One figure per image entry in view; each drawn in turn by the worker,
// with the chosen colours. A new view or palette starts the drawing again.
async function renderThumbs() {
  const token = ++state.thumbToken;
  const container = $('thumbs');
  container.replaceChildren();
  container.tabIndex = 0;
  const images = state.view.filter((index) => isWbmName(state.entries[index].name));
  if (images.length === 0) {
    container.append(note('No .wbm entries in view.'));
    return;
  }
  const figures = images.map((index) => {
    const entry = state.entries[index];
    const figure = document.createElement('figure');
    figure.dataset.index = String(index);
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const caption = document.createElement('figcaption');
    caption.textContent = entry.name;
    figure.title = entry.name;
    figure.append(canvas, caption);
    container.append(figure);
    return { index, figure, canvas };
  });
  markThumbCursor();
  const palette = await paletteBytes();
  for (const { index, figure, canvas } of figures) {
    if (token !== state.thumbToken) return;
    const entry = state.entries[index];
    if (entry.problem) {
      figure.classList.add('broken');
      figure.title = `${entry.name}: ${entry.problem.message}`;
      continue;
    }
    try {
      const thumb = await pak.thumbnail(index, palette, THUMB_BOX);
      if (token !== state.thumbToken) return;
      canvas.width = thumb.width;
      canvas.height = thumb.height;
      canvas.getContext('2d').putImageData(new ImageData(thumb.rgba, thumb.width, thumb.height), 0, 0);
      figure.title = `${entry.name}, ${thumb.sourceWidth} x ${thumb.sourceHeight} pixels`;
    } catch (error) {
      if (error.code === 'Aborted') return;
      figure.classList.add('broken');
      figure.title = `${entry.name}: ${error.message}`;
    }
  }
}

function markThumbCursor() {
  const cursorIndex = state.view[state.cursor];
  for (const figure of $('thumbs').querySelectorAll('figure')) {
    const here = Number(figure.dataset.index) === cursorIndex;
    figure.classList.toggle('cursor', here);
    if (here && state.thumbs) figure.scrollIntoView({ block: 'nearest' });
  }
}

$('thumbs').addEventListener('click', (event) => {
  const figure = event.target.closest('figure');
  if (!figure) return;
  setCursor(state.view.indexOf(Number(figure.dataset.index)), { select: true });
});

$('thumbs').addEventListener('keydown', (event) => {
  const figures = [...$('thumbs').querySelectorAll('figure')];
  if (figures.length === 0) return;
  const at = figures.findIndex((figure) => figure.classList.contains('cursor'));
  const columns = Math.max(1, Math.round($('thumbs').clientWidth / (figures[0].offsetWidth + 8)));
  const moves = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: columns, ArrowUp: -columns, Home: -Infinity, End: Infinity };
  if (!(event.key in moves)) return;
  event.preventDefault();
  const target = Math.max(0, Math.min(figures.length - 1, (at < 0 ? 0 : at) + moves[event.key]));
  setCursor(state.view.indexOf(Number(figures[target].dataset.index)), { select: true });
});

// ---- saving

async function saveEntry() {
  const index = state.view[state.cursor];
  if (index === undefined) return;
  const entry = state.entries[index];
  try {
    download(await track(`reading ${entry.name}`, pak.readEntry(index)), fileNameOf(entry));
  } catch (error) {
    if (error.code !== 'Aborted') showError(error.message);
  }
}

async function saveZip(indices, name) {
  try {
    const result = await track('zipping', pak.saveZip(indices));
    download(result.blob, name);
    const skipped = result.skipped.map(({ name: entryName, reason }) => `${entryName}: ${reason}`);
    setStatus(`Saved ${name}: ${result.written} entries${skipped.length ? `, ${skipped.length} skipped` : ''}.`);
    if (skipped.length) showError(`Not in ${name}:\n${skipped.join('\n')}`);
    else clearError();
  } catch (error) {
    if (error.code !== 'Aborted') showError(error.message);
    else setStatus('Saving cancelled.');
  }
}

function archiveStem() {
  return state.fileName.replace(/\.[^.]*$/, '') || 'archive';
}

$('saveEntry').addEventListener('click', saveEntry);
$('saveSelection').addEventListener('click', () => {
  const chosen = state.view.filter((index) => state.selected.has(index));
  saveZip(chosen, `${archiveStem()}-selection.zip`);
});
$('saveAll').addEventListener('click', () => saveZip(state.entries.map((entry) => entry.index), `${archiveStem()}.zip`));

$('savePng').addEventListener('click', async () => {
  const image = state.image;
  if (!image) return;
  try {
    const png = await track('writing PNG', pak.encodePng({ width: image.width, height: image.height, indices: image.indices, palette: image.palette }));
    download(png, pngNameOf(state.mode === 'archive' ? fileNameOf(state.entries[state.view[state.cursor]]) : image.name));
  } catch (error) {
    if (error.code !== 'Aborted') showError(error.message);
  }
});

// ---- changes: replace, add, delete, and the archive saved with them

function changeCount() {
  const { replaced, deleted, added } = state.changes;
  return replaced.size + deleted.size + added.length;
}

function replaceEntry(index, file) {
  const entry = state.entries[index];
  if (!entry) return;
  state.changes.deleted.delete(index);
  state.changes.replaced.set(index, file);
  setStatus(`${entry.name} will be replaced by ${file.name} when the archive is saved.`);
  renderChanges();
  renderList();
}

// Marks the selected entries (or the one under the cursor) for deletion,
// or, when all of them are marked already, keeps them again.
function toggleDeleted() {
  if (state.mode !== 'archive' || state.cursor < 0) return;
  const chosen = state.selected.size > 0 ? [...state.selected] : [state.view[state.cursor]];
  const keep = chosen.every((index) => state.changes.deleted.has(index));
  for (const index of chosen) {
    if (keep) {
      state.changes.deleted.delete(index);
    } else {
      state.changes.deleted.add(index);
      state.changes.replaced.delete(index);
    }
  }
  renderChanges();
  renderList();
  checkAddedNames(); // a deleted entry's name is free again
}

function addFiles(files) {
  for (const file of files) state.changes.added.push({ id: state.changes.nextId++, file, name: file.name, problem: null });
  renderChanges();
  renderList();
  checkAddedNames();
}

// Checks the added entries' names as the repack will (its words), so that
// a name is corrected before Save archive is tried.
let nameCheck = 0;
async function checkAddedNames() {
  const token = ++nameCheck;
  const taken = new Set();
  for (const entry of state.entries) if (!state.changes.deleted.has(entry.index)) taken.add(upperAsciiKey(entry.rawName));
  for (const addition of state.changes.added) {
    const encoded = rawNameOf(addition.name);
    let problem = encoded.why ?? null;
    if (!problem) {
      try {
        problem = await pak.nameProblem(addition.name);
      } catch {
        problem = null; // cancelled or failed: Save archive will say
      }
      if (token !== nameCheck) return;
    }
    if (!problem) {
      const key = upperAsciiKey(encoded.raw);
      if (taken.has(key)) problem = 'an entry of the same name (ignoring case) exists';
      taken.add(key);
    }
    addition.problem = problem;
  }
  if (token === nameCheck) renderChangeProblems();
}

function changeItem(symbol, text, undoLabel, undo) {
  const item = document.createElement('li');
  const what = document.createElement('span');
  what.className = 'what';
  what.textContent = `${symbol} ${text}`;
  what.title = text;
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = undoLabel;
  button.addEventListener('click', undo);
  item.append(what, button);
  return item;
}

function renderChanges() {
  const { replaced, deleted, added } = state.changes;
  const list = $('changeList');
  list.replaceChildren();
  const undo = (change) => () => {
    change();
    renderChanges();
    renderList();
    checkAddedNames();
  };
  for (const [index, file] of [...replaced].sort((a, b) => a[0] - b[0])) {
    const text = `${state.entries[index].name} replaced by ${file.name} (${numberFormat.format(file.size)} bytes)`;
    list.append(changeItem('✎', text, 'Keep', undo(() => replaced.delete(index))));
  }
  for (const index of [...deleted].sort((a, b) => a - b)) {
    list.append(changeItem('✗', `${state.entries[index].name} deleted`, 'Keep', undo(() => deleted.delete(index))));
  }
  for (const addition of added) {
    const item = changeItem('←', `${addition.file.name} (${numberFormat.format(addition.file.size)} bytes), added`, 'Remove',
      undo(() => added.splice(added.indexOf(addition), 1)));
    const input = document.createElement('input');
    input.type = 'text';
    input.value = addition.name;
    input.dataset.addition = String(addition.id);
    input.setAttribute('aria-label', `Name of the entry added from ${addition.file.name}`);
    input.title = "The entry's name as the listing shows it: \\ or / between folders, %XX for a byte";
    input.addEventListener('input', () => {
      addition.name = input.value;
      clearTimeout(input.checkTimer);
      input.checkTimer = setTimeout(checkAddedNames, 150);
    });
    const problem = document.createElement('div');
    problem.className = 'problem';
    problem.dataset.addition = String(addition.id);
    item.prepend(input);
    item.append(problem);
    list.append(item);
  }
  const count = changeCount();
  $('changes').hidden = count === 0;
  $('changesTitle').textContent = `${count} ${count === 1 ? 'change' : 'changes'}, made by Save archive`;
  renderChangeProblems();
}

function renderChangeProblems() {
  for (const addition of state.changes.added) {
    const box = document.querySelector(`#changeList .problem[data-addition="${addition.id}"]`);
    const input = document.querySelector(`#changeList input[data-addition="${addition.id}"]`);
    if (!box || !input) continue;
    box.textContent = addition.problem ? `Cannot be added: ${addition.problem}` : '';
    input.setAttribute('aria-invalid', String(Boolean(addition.problem)));
  }
}

async function saveArchive() {
  const { replaced, deleted, added } = state.changes;
  const changes = {
    replace: [...replaced].map(([index, file]) => ({ index, bytes: file })),
    add: added.map(({ name, file }) => ({ name, bytes: file })),
    delete: [...deleted],
  };
  document.body.dataset.repack = 'running';
  try {
    const result = await track('writing the archive', pak.repackBlob(changes));
    download(result.blob, state.fileName);
    const size = `${numberFormat.format(result.blob.size)} bytes`;
    setStatus(
      result.copy
        ? `Saved ${state.fileName}: nothing changed, a copy of the original (${size}).`
        : `Saved ${state.fileName}: ${result.changed.length} changed, ${result.added.length} added, ` +
            `${result.deleted.length} deleted, ${result.kept} kept (${size}).`,
    );
    clearError();
    document.body.dataset.repack = 'saved';
  } catch (error) {
    if (error.code === 'Aborted') {
      setStatus('Saving the archive cancelled.');
      document.body.dataset.repack = 'cancelled';
    } else {
      showError(`The archive was not saved:\n${error.message}`);
      document.body.dataset.repack = 'error';
    }
  }
}

$('replaceFile').addEventListener('change', (event) => {
  const index = state.view[state.cursor];
  if (index !== undefined && event.target.files.length > 0) replaceEntry(index, event.target.files[0]);
  event.target.value = '';
});
$('addFiles').addEventListener('change', (event) => {
  if (event.target.files.length > 0) addFiles(Array.from(event.target.files));
  event.target.value = '';
});
$('deleteEntries').addEventListener('click', toggleDeleted);
$('saveArchive').addEventListener('click', saveArchive);
$('discardChanges').addEventListener('click', () => {
  state.changes = { replaced: new Map(), deleted: new Set(), added: [], nextId: state.changes.nextId };
  renderChanges();
  renderList();
});

// ---- keys anywhere on the page

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && pak.busy()) {
    pak.cancel();
    return;
  }
  const typing = event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement;
  if (typing || event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === '/') {
    event.preventDefault();
    $('filter').focus();
  } else if (event.key === 't' || event.key === 'T') {
    if (state.mode === 'archive') setThumbs(!state.thumbs);
  } else if (event.key === '+' || event.key === '=') {
    zoomBy(1);
  } else if (event.key === '-') {
    zoomBy(-1);
  } else if (event.key === 's' || event.key === 'S') {
    if (state.mode === 'archive') saveEntry();
  }
});

renderPaletteChoices();
renderList();
