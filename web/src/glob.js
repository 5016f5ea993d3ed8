// The pak tool's entry patterns: a shell glob over the escaped name
// (names.js, rule 1) or the name exactly. As fnmatch without flags: '*'
// matches any run of characters, separators and leading dots included;
// '?' one character; '[...]' one character of a set ('!' or '^' first
// negates, ']' first is literal, a-z ranges, [:alpha:]-style classes); a
// '[' without its ']' is literal, and so is '\' (no escapes). '/' and '\'
// are the same separator on both sides. Characters, not bytes, are
// matched: '?' takes one Japanese character whole.

const CLASSES = {
  alnum: (c) => /[0-9A-Za-z]/.test(c),
  alpha: (c) => /[A-Za-z]/.test(c),
  blank: (c) => c === ' ' || c === '\t',
  cntrl: (c) => c.codePointAt(0) < 0x20 || c === '\x7f',
  digit: (c) => /[0-9]/.test(c),
  graph: (c) => c > ' ' && c < '\x7f',
  lower: (c) => /[a-z]/.test(c),
  print: (c) => c >= ' ' && c < '\x7f',
  punct: (c) => /[!-/:-@[-`{-~]/.test(c),
  space: (c) => /[ \t\n\v\f\r]/.test(c),
  upper: (c) => /[A-Z]/.test(c),
  xdigit: (c) => /[0-9A-Fa-f]/.test(c),
};

// One bracket expression starting at pattern[start] === '[' (pattern: an
// array of characters). Returns {test, end} (end: the index after its
// ']'), or null when it has no ']'.
function parseBracket(pattern, start) {
  let i = start + 1;
  let negate = false;
  if (pattern[i] === '!' || pattern[i] === '^') {
    negate = true;
    i += 1;
  }
  const tests = [];
  let firstItem = true;
  while (i < pattern.length) {
    const c = pattern[i];
    if (c === ']' && !firstItem) {
      return { test: (ch) => tests.some((t) => t(ch)) !== negate, end: i + 1 };
    }
    firstItem = false;
    if (c === '[' && pattern[i + 1] === ':') {
      let close = i + 2;
      while (close + 1 < pattern.length && !(pattern[close] === ':' && pattern[close + 1] === ']')) close += 1;
      const name = close + 1 < pattern.length ? pattern.slice(i + 2, close).join('') : null;
      if (name !== null && Object.hasOwn(CLASSES, name)) {
        tests.push(CLASSES[name]);
        i = close + 2;
        continue;
      }
    }
    if (pattern[i + 1] === '-' && i + 2 < pattern.length && pattern[i + 2] !== ']') {
      const low = c.codePointAt(0);
      const high = pattern[i + 2].codePointAt(0);
      tests.push((ch) => ch.codePointAt(0) >= low && ch.codePointAt(0) <= high);
      i += 3;
      continue;
    }
    tests.push((ch) => ch === c);
    i += 1;
  }
  return null;
}

// The pattern as a list of items: '*', or a test of one character.
function compile(pattern) {
  const chars = Array.from(pattern.replaceAll('\\', '/'));
  const items = [];
  for (let i = 0; i < chars.length; ) {
    const c = chars[i];
    if (c === '*') {
      if (items[items.length - 1] !== '*') items.push('*');
      i += 1;
    } else if (c === '?') {
      items.push(() => true);
      i += 1;
    } else if (c === '[') {
      const bracket = parseBracket(chars, i);
      if (bracket) {
        items.push(bracket.test);
        i = bracket.end;
      } else {
        items.push((ch) => ch === '[');
        i += 1;
      }
    } else {
      items.push((ch) => ch === c);
      i += 1;
    }
  }
  return items;
}

// True when the glob matches the whole text.
export function globMatch(pattern, text) {
  const items = compile(pattern);
  const chars = Array.from(text.replaceAll('\\', '/'));
  // Greedy with one backtrack point: the latest '*' and where it resumed.
  let p = 0;
  let t = 0;
  let starItem = -1;
  let starText = 0;
  while (t < chars.length) {
    if (p < items.length && items[p] === '*') {
      starItem = p;
      starText = t;
      p += 1;
    } else if (p < items.length && items[p](chars[t])) {
      p += 1;
      t += 1;
    } else if (starItem >= 0) {
      p = starItem + 1;
      starText += 1;
      t = starText;
    } else {
      return false;
    }
  }
  while (p < items.length && items[p] === '*') p += 1;
  return p === items.length;
}

// The tool's selection rule for one entry: the pattern equals the escaped
// name or the plain name (raw bytes decoded), or globs the escaped name.
export function entryMatches(pattern, entry) {
  return pattern === entry.name || pattern === entry.plainName || globMatch(pattern, entry.name);
}
