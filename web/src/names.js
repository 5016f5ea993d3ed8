// Entry names as the pak tool shows and writes them, for the listing, the
// filter and the folders of a saved zip. The pak tool's rules, mirrored:
//
//  1. The raw name bytes are decoded from code page 932, one character at
//     a time. A byte that starts no character becomes %XX (upper-case hex),
//     the raw bytes of a control character (U+0000-U+001F, U+007F,
//     U+0080-U+009F) become %XX each, and '%' itself becomes %25, so every
//     %XX is an escape and the raw bytes can be told from the name. The browser's Shift_JIS decoder and
//     the tool's (glibc's CP932) agree on every one- and two-byte sequence
//     but one: a lone 0x80, which the browser takes for U+0080 and the tool
//     does not decode; here it is escaped as the tool does.
//  2. As a path: the name is split on both '/' and '\' (after decoding, so a
//     double-byte character whose second byte is 0x5C stays whole).
//  3. Refused: an empty name; one starting with a separator; a first
//     component "X:" with a drive letter; any ".." component; no file part.
//     Empty and "." components are dropped.
//  4. Escaped in each component: control characters left (from text that
//     did not come through rule 1) become %XX of their UTF-8 bytes; the
//     characters a Windows file name cannot hold (< > : " | ? *) become %XX,
//     and so does a dot or space that ends a component; a component whose
//     stem (up to its first '.'), with trailing spaces trimmed, is a Windows
//     device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9, COM
//     or LPT with a superscript 1-3, any case) gets its first character
//     %-escaped.
//  Paths are then compared ignoring case (foldCase) as Windows compares
//  file names, so the page's zip holds the tree the tool writes.
//
// And back, for the names of entries added by a repack: rawNameOf takes a
// name as the listing shows it and gives its raw bytes only when they read
// back as exactly that name (no best-fit substitutes: "¥" would be stored
// as 0x5C and read back as "\", so it is refused).

const strictDecoder = new TextDecoder('shift_jis', { fatal: true });
const encoder = new TextEncoder();

function hex2(byte) {
  return '%' + byte.toString(16).toUpperCase().padStart(2, '0');
}

// Rule 1 for one name: bytes (Uint8Array, the raw EntryName) to text.
export function decodeName(bytes) {
  // Fast path: a name that decodes whole decodes the same character by
  // character; U+0080 can only come from a lone 0x80.
  let whole = null;
  try {
    whole = strictDecoder.decode(bytes);
  } catch {
    whole = null;
  }
  if (whole !== null && !/[\u0000-\u001f\u007f-\u009f]/.test(whole)) return whole.replaceAll('%', '%25');

  let out = '';
  let i = 0;
  while (i < bytes.length) {
    const byte = bytes[i];
    if (byte === 0x25) {
      out += '%25';
      i += 1;
      continue;
    }
    let decoded = null;
    if (byte !== 0x80) {
      for (let length = 1; length <= 2 && i + length <= bytes.length && decoded === null; length += 1) {
        try {
          const text = strictDecoder.decode(bytes.subarray(i, i + length));
          if (text.length > 0) decoded = { text, length };
        } catch {
          // not a character of this length
        }
      }
    }
    if (decoded === null) {
      out += hex2(byte);
      i += 1;
    } else if (isControl(decoded.text.codePointAt(0))) {
      for (let k = 0; k < decoded.length; k += 1) out += hex2(bytes[i + k]);
      i += decoded.length;
    } else {
      out += decoded.text;
      i += decoded.length;
    }
  }
  return out;
}

// The name's bytes decoded without escapes, undecodable bytes as U+FFFD
// (what `pak list --json` prints as "name").
export function plainName(escaped) {
  return escaped.replace(/%([0-9A-F]{2})/g, (_, digits) => (digits === '25' ? '%' : '\uFFFD'));
}

export function hexOf(bytes) {
  let out = '';
  for (const byte of bytes) out += byte.toString(16).padStart(2, '0');
  return out;
}

const DEVICE_NAMES = new Set(['CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$']);

// What a Windows file name cannot hold.
const FORBIDDEN = new Set(['<', '>', ':', '"', '|', '?', '*']);

// The upper-case form of a code point where the tool's FoldCase knows one
// (cli/names.cpp): A-Z, Latin-1 and Latin Extended-A, Greek, Cyrillic, Roman
// numerals, circled and full-width letters, as Windows compares file names.
function upperOf(code) {
  if (code >= 0x61 && code <= 0x7a) return code - 32;
  if (code < 0xb5) return code;
  if (code === 0xb5) return 0x39c;
  if (code >= 0xe0 && code <= 0xfe && code !== 0xf7) return code - 32;
  if (code === 0xff) return 0x178;
  if (code >= 0x100 && code <= 0x17f) {
    if (code === 0x131) return 0x49;
    if (code === 0x17f) return 0x53;
    if (code === 0x138 || code === 0x149 || code === 0x178) return code;
    const evenUpper = code <= 0x137 || (code >= 0x14a && code <= 0x177);
    const lower = evenUpper ? (code & 1) === 1 : (code & 1) === 0;
    return lower ? code - 1 : code;
  }
  if (code >= 0x3b1 && code <= 0x3cb && code !== 0x3c2) return code - 32;
  if (code === 0x3c2) return 0x3a3;
  if (code === 0x3ac) return 0x386;
  if (code >= 0x3ad && code <= 0x3af) return code - 37;
  if (code === 0x3cc) return 0x38c;
  if (code === 0x3cd || code === 0x3ce) return code - 63;
  if (code >= 0x430 && code <= 0x44f) return code - 32;
  if (code >= 0x450 && code <= 0x45f) return code - 80;
  if (code >= 0x2170 && code <= 0x217f) return code - 16;
  if (code >= 0x24d0 && code <= 0x24e9) return code - 26;
  if (code >= 0xff41 && code <= 0xff5a) return code - 32;
  return code;
}

// A path as the tool compares paths when it claims them (ignoring case as
// Windows does): two paths that fold alike are one file.
export function foldCase(text) {
  let out = '';
  for (const character of text) out += String.fromCodePoint(upperOf(character.codePointAt(0)));
  return out;
}

function isDeviceName(component) {
  const dot = component.indexOf('.');
  const stem = (dot < 0 ? component : component.slice(0, dot)).replace(/ +$/, '').toUpperCase();
  if (DEVICE_NAMES.has(stem)) return true;
  return /^(COM|LPT)[1-9\u00b9\u00b2\u00b3]$/.test(stem);
}

function isControl(codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f);
}

function escapeCharacter(character) {
  let out = '';
  for (const byte of encoder.encode(character)) out += hex2(byte);
  return out;
}

// Rules 2 to 4 for a name from decodeName: {components, refused, escaped}.
// refused is null or why the name cannot be a path; escaped says that rule
// 1 or 4 changed more than '%'.
export function safePath(name) {
  const path = { components: [], refused: null, escaped: /%(?!25)[0-9A-F]{2}/.test(name) };
  if (name === '') return { ...path, refused: 'empty name' };
  if (name[0] === '/' || name[0] === '\\') return { ...path, refused: 'absolute path' };
  const parts = name.split(/[/\\]/);
  if (/^[A-Za-z]:/.test(parts[0])) return { ...path, refused: 'drive letter' };
  if (parts.includes('..')) return { ...path, refused: '".." component' };
  for (const part of parts) {
    if (part === '' || part === '.') continue;
    let safe = '';
    let first = true;
    const characters = [...part];
    for (const [k, character] of characters.entries()) {
      const last = k === characters.length - 1;
      if (isControl(character.codePointAt(0)) || (first && isDeviceName(part)) || FORBIDDEN.has(character) ||
          (last && (character === '.' || character === ' '))) {
        safe += escapeCharacter(character);
        path.escaped = true;
      } else {
        safe += character;
      }
      first = false;
    }
    path.components.push(safe);
  }
  const last = parts[parts.length - 1];
  if (path.components.length === 0 || last === '' || last === '.') {
    return { ...path, components: [], refused: 'no file name' };
  }
  return path;
}

// ---- Encoding names: code page 932 from the browser's own decoder.

// Lead bytes in the order their sequences are preferred when a character
// has several: the lowest sequence wins, except that the NEC-selected IBM
// extensions (leads 0xED and 0xEE) give way to the IBM extensions (0xFA to
// 0xFC), as glibc's CP932 converter (the pak tool's) encodes them.
function* preferredLeads() {
  for (let lead = 0x81; lead <= 0xfc; lead += 1) {
    if (lead !== 0xed && lead !== 0xee && (lead <= 0x9f || lead >= 0xe0)) yield lead;
  }
  yield 0xed;
  yield 0xee;
}

let encodeTable = null;

// character -> its bytes, for every character that some one- or two-byte
// sequence decodes to (as decodeName decodes: a lone 0x80 is no character).
function cp932Table() {
  if (encodeTable) return encodeTable;
  const table = new Map();
  const add = (bytes) => {
    let text;
    try {
      text = strictDecoder.decode(bytes);
    } catch {
      return;
    }
    if (text.length > 0 && String.fromCodePoint(text.codePointAt(0)) === text && !table.has(text)) table.set(text, bytes);
  };
  // ASCII stays ASCII (0x5C a backslash, 0x7E a tilde), as in the tool's
  // converter; taken as such because Node's Shift_JIS decoder (ICU's) swaps
  // the controls 0x1A, 0x1C and 0x7F, where browsers' does not.
  for (let byte = 0; byte < 0x80; byte += 1) table.set(String.fromCharCode(byte), Uint8Array.of(byte));
  for (let byte = 0xa1; byte <= 0xdf; byte += 1) add(Uint8Array.of(byte));
  for (const lead of preferredLeads()) {
    for (let trail = 0x40; trail <= 0xfc; trail += 1) add(Uint8Array.of(lead, trail));
  }
  encodeTable = table;
  return table;
}

// Every character code page 932 has, with its bytes: [[character, bytes]].
export function cp932Characters() {
  return [...cp932Table()];
}

function describeCharacter(character) {
  const code = character.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
  return isControl(character.codePointAt(0)) || /\s/.test(character) ? `U+${code}` : `"${character}" (U+${code})`;
}

// text in code page 932: {bytes} or {why} naming the first character that
// has no sequence there.
export function encodeCp932(text) {
  const table = cp932Table();
  const out = [];
  for (const character of text) {
    const bytes = table.get(character);
    if (!bytes) return { why: `${describeCharacter(character)} has no exact code page 932 form` };
    out.push(...bytes);
  }
  return { bytes: Uint8Array.from(out) };
}

// The raw bytes of an entry name written as the listing shows names (rule
// 1): text in code page 932, %XX the byte XX (upper-case hex), %25 a '%',
// '/' or '\' between folders (stored as '\'). {raw} or {why}: a character
// without an exact form, a '%' that starts no escape, a name that would
// read back as another (an escape of a byte that is a character, a control
// character written as itself), or one that cannot be a path (rule 3;
// also empty and "." folder names). The length and the split into name and
// extension are the writer's to check.
export function rawNameOf(name) {
  if (typeof name !== 'string') return { why: 'the name must be text' };
  const out = [];
  let text = '';
  const flush = () => {
    if (text === '') return null;
    const encoded = encodeCp932(text);
    text = '';
    if (encoded.why) return encoded.why;
    out.push(...encoded.bytes);
    return null;
  };
  for (let i = 0; i < name.length; ) {
    if (name[i] === '%' || name[i] === '/') {
      const why = flush();
      if (why) return { why };
      if (name[i] === '/') {
        out.push(0x5c);
        i += 1;
        continue;
      }
      const digits = name.slice(i + 1, i + 3);
      if (!/^[0-9A-F]{2}$/.test(digits)) return { why: "a '%' that starts no escape %XX (write a '%' as %25)" };
      out.push(parseInt(digits, 16));
      i += 3;
    } else {
      text += name[i];
      i += 1;
    }
  }
  const why = flush();
  if (why) return { why };
  const raw = Uint8Array.from(out);
  const back = decodeName(raw);
  if (back !== name.replaceAll('/', '\\')) return { why: `it would read back as ${back}` };
  const path = safePath(back);
  if (path.refused) return { why: `it cannot be an entry name: ${path.refused}` };
  if (path.components.length !== back.split('\\').length) return { why: 'it holds an empty or "." folder name' };
  return { raw };
}

// The raw name with a-z made A-Z in every byte: two entries whose names
// are the same so are one name to the format's lookup (and to the tool).
export function upperAsciiKey(raw) {
  let key = '';
  for (const byte of raw) key += String.fromCharCode(byte >= 0x61 && byte <= 0x7a ? byte - 32 : byte);
  return key;
}
