// Copies the page's npm packages from NODE_MODULES into OUT (the page's
// vendor/ folder) as plain ES modules that a browser loads by relative
// path, with their licences: a module worker cannot use an import map, so
// the two bare imports of fast-png ('fflate', 'iobuffer') are rewritten to
// relative paths here. Fails when a copied module still imports a bare
// name, so that a new dependency of a package is noticed at build time.
//
// usage: node vendor.mjs NODE_MODULES OUT
import fs from 'node:fs';
import path from 'node:path';

const [modules, out] = process.argv.slice(2);
if (!modules || !out) {
  console.error('usage: node vendor.mjs NODE_MODULES OUT');
  process.exit(64);
}

// package -> [folder inside the package, files kept]
const PACKAGES = {
  fflate: ['esm', (file) => file === 'browser.js'],
  iobuffer: ['lib', (file) => file.endsWith('.js')],
  'fast-png': ['lib', (file) => file.endsWith('.js')],
};
const BARE = { fflate: 'fflate/browser.js', iobuffer: 'iobuffer/iobuffer.js' };

function filesBelow(folder) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((item) => {
    const full = path.join(folder, item.name);
    return item.isDirectory() ? filesBelow(full).map((file) => path.join(item.name, file)) : [item.name];
  });
}

fs.rmSync(out, { recursive: true, force: true });
for (const [name, [folder, keep]] of Object.entries(PACKAGES)) {
  const from = path.join(modules, name);
  const to = path.join(out, name);
  const { version } = JSON.parse(fs.readFileSync(path.join(from, 'package.json'), 'utf8'));
  for (const file of filesBelow(path.join(from, folder)).filter((file) => keep(path.basename(file)))) {
    let text = fs.readFileSync(path.join(from, folder, file), 'utf8');
    text = text.replace(/\bfrom\s+(['"])([^'"./][^'"]*)\1/g, (whole, quote, bare) => {
      if (!BARE[bare]) throw new Error(`${name}/${file} imports ${bare}, which is not vendored`);
      const target = path.relative(path.dirname(path.join(to, file)), path.join(out, BARE[bare]));
      return `from ${quote}${target.startsWith('.') ? target : `./${target}`}${quote}`;
    });
    text = text.replace(/^\/\/# sourceMappingURL=.*$/m, '');
    fs.mkdirSync(path.dirname(path.join(to, file)), { recursive: true });
    fs.writeFileSync(path.join(to, file), `// ${name} ${version} (npm), copied by web/tools/vendor.mjs\n${text}`);
  }
  fs.copyFileSync(path.join(from, 'LICENSE'), path.join(to, 'LICENSE'));
}
