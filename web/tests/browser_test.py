#!/usr/bin/python3
"""The page in headless Chromium against the native pak tool: files opened
through the file input, the listing, every entry's bytes, the browser's name
decoding, images on the canvas, PNG and zip downloads, broken entries, errors
in words, keyboard, cancel, a 2 GiB sparse archive opened lazily, and
archives saved with changes (replaced, added, deleted entries) as `pak
repack` writes them, read back through the archive module, with names
encoded as `pak create` stores them.

usage: browser_test.py PAGE_DIR PAK_TOOL OUT_DIR [PAK_SPI]
  PAGE_DIR  build/wasm/web; PAK_TOOL the native pak; OUT_DIR receives the
  fixtures, downloads and screenshot.png (the page with the sample's image);
  PAK_SPI the native pakread.spi (default: beside PAK_TOOL's build).
Runs with Debian's /usr/bin/python3 (python3-selenium, chromium-driver).
"""
import base64
import ctypes
import ctypes.util
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PAGE, PAK, OUT = (os.path.abspath(arg) for arg in sys.argv[1:4])
SPI = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else os.path.join(
    os.path.dirname(os.path.dirname(PAK)), "pakread", "pakread.spi")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from spi_host import read_archive  # noqa: E402
SAMPLE = os.path.realpath(os.path.join(HERE, "..", "..", "samples", "sample.pak"))
FIXTURES = os.path.join(OUT, "fixtures")
DOWNLOADS = os.path.join(OUT, "downloads")


def pak(*args, check=True):
    done = subprocess.run([PAK, *args], capture_output=True)
    if check and done.returncode != 0:
        raise AssertionError(f"pak {' '.join(args)}: {done.stderr.decode()}")
    return done


def read_png(data):
    """(width, height, indices, palette) of an 8-bit indexed PNG, and its chunk types."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, types, idat, palette = 8, [], b"", b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        kind = kind.decode()
        if not types or types[-1] != kind:
            types.append(kind)
        if kind == "IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 3)
        elif kind == "PLTE":
            palette = body
        elif kind == "IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(width)
    for y in range(height):
        kind, row = raw[y * (width + 1)], bytearray(raw[y * (width + 1) + 1:(y + 1) * (width + 1)])
        for x in range(width):
            left = row[x - 1] if x else 0
            up, corner = previous[x], previous[x - 1] if x else 0
            if kind == 1:
                row[x] = (row[x] + left) & 255
            elif kind == 2:
                row[x] = (row[x] + up) & 255
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                best = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                row[x] = (row[x] + best) & 255
        rows.append(bytes(row))
        previous = row
    return width, height, b"".join(rows), palette, types


def tree(folder):
    """{relative path: bytes} of every file below folder."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                files[os.path.relpath(full, folder)] = f.read()
    return files


def glibc_cp932_exact(characters):
    """The characters that glibc's CP932 converter (the tool's) encodes and
    decodes back to themselves: what EncodeNameExactly lets through."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)] * 2
    libc.iconv_close.argtypes = [ctypes.c_void_p]
    failed = ctypes.c_size_t(-1).value

    def convert(handle, data):
        libc.iconv(handle, None, None, None, None)
        source = ctypes.create_string_buffer(data, len(data))
        target = ctypes.create_string_buffer(16)
        source_at, source_left = ctypes.c_void_p(ctypes.addressof(source)), ctypes.c_size_t(len(data))
        target_at, target_left = ctypes.c_void_p(ctypes.addressof(target)), ctypes.c_size_t(16)
        done = libc.iconv(handle, ctypes.byref(source_at), ctypes.byref(source_left),
                          ctypes.byref(target_at), ctypes.byref(target_left))
        if done == failed or source_left.value:
            return None
        return target.raw[:16 - target_left.value]

    encode = libc.iconv_open(b"CP932", b"UTF-8")
    decode = libc.iconv_open(b"UTF-8", b"CP932")
    try:
        exact = set()
        for character in characters:
            raw = convert(encode, character.encode())
            if raw is not None and convert(decode, raw) == character.encode():
                exact.add(character)
        return exact
    finally:
        libc.iconv_close(encode)
        libc.iconv_close(decode)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(OUT, ignore_errors=True)
        os.makedirs(DOWNLOADS)
        subprocess.run(["node", os.path.join(HERE, "fixtures.mjs"), FIXTURES], check=True)
        port = free_port()
        cls.server = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port), "--directory", PAGE],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        cls.profile = tempfile.mkdtemp(prefix="pak-chromium-")
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--no-first-run", "--disable-sync",
                     f"--user-data-dir={cls.profile}", "--window-size=1400,900"):
            options.add_argument(flag)
        cls.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.driver.set_script_timeout(120)
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": DOWNLOADS})
        cls.url = f"http://127.0.0.1:{port}/index.html"
        for _ in range(50):  # the server takes a moment to listen
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.terminate()
        cls.server.wait()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.driver.get(self.url)
        self.wait_for("window.pak !== undefined")

    # ---- helpers

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def run_async(self, body, *args):
        """Runs an async function body in the page; returns its value or {error, code}."""
        script = ("const done = arguments[arguments.length - 1];"
                  f"(async (...args) => {{ {body} }})(...Array.from(arguments).slice(0, -1))"
                  ".then(done, (e) => done({error: e.message, code: e.code}));")
        return self.driver.execute_async_script(script, *args)

    def wait_for(self, condition, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            if self.js(f"return Boolean({condition})"):
                return
            time.sleep(0.05)
        self.fail(f"timed out waiting for {condition}")

    def open(self, *paths):
        """Opens files through the file input; returns the page's state after it."""
        self.js("document.body.dataset.state = 'pending'")
        self.driver.find_element(By.ID, "file").send_keys("\n".join(paths))
        self.wait_for("['ready', 'error'].includes(document.body.dataset.state)", timeout=60)
        return self.js("return document.body.dataset.state")

    def entries(self, path):
        """The entries of path through window.pak (a test's own file input)."""
        self.js("const input = document.createElement('input'); input.type = 'file'; input.id = 'testFile';"
                "input.style.cssText = 'position: absolute; opacity: 0; width: 1px; height: 1px';"
                "document.getElementById('testFile')?.remove(); document.body.append(input);")
        self.driver.find_element(By.ID, "testFile").send_keys(path)
        return self.run_async("const l = await pak.openArchive(document.getElementById('testFile').files[0]);"
                              "return l.entries.map(({rawName, ...e}) => e);")

    def read_entry(self, index):
        value = self.run_async("const b = await pak.readEntry(args[0]); let s = '';"
                               "for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));"
                               "return btoa(s);", index)
        return value if isinstance(value, dict) else base64.b64decode(value)

    def files_input(self, *paths):
        """A file input of the test's own holding paths; returns the JS expression of its files."""
        self.js("const input = document.createElement('input'); input.type = 'file'; input.multiple = true;"
                "input.id = 'testFiles'; input.style.cssText = 'position: absolute; opacity: 0; width: 1px; height: 1px';"
                "document.getElementById('testFiles')?.remove(); document.body.append(input);")
        self.driver.find_element(By.ID, "testFiles").send_keys("\n".join(paths))
        return "document.getElementById('testFiles').files"

    def drop_on_row(self, index, path):
        files = self.files_input(path)
        self.js(f"const data = new DataTransfer(); data.items.add({files}[0]);"
                "const row = document.getElementById('row-' + arguments[0]);"
                "for (const type of ['dragover', 'drop'])"
                "  row.dispatchEvent(new DragEvent(type, {dataTransfer: data, bubbles: true, cancelable: true}));",
                index)

    def click_row(self, index):
        self.driver.find_element(By.ID, f"row-{index}").click()

    def save_archive(self, name, expect="saved", timeout=120):
        """Clicks Save archive; returns the download's bytes (or None when the save ends otherwise)."""
        path = os.path.join(DOWNLOADS, name)
        if os.path.exists(path):
            os.remove(path)
        self.js("document.body.dataset.repack = ''")
        self.driver.find_element(By.ID, "saveArchive").click()
        self.wait_for("['saved', 'error', 'cancelled'].includes(document.body.dataset.repack)", timeout)
        self.assertEqual(self.js("return document.body.dataset.repack"), expect,
                         self.js("return document.getElementById('error').textContent"))
        if expect != "saved":
            return None
        end = time.time() + 30
        while not os.path.exists(path) or os.path.exists(path + ".crdownload"):
            self.assertLess(time.time(), end, f"no download {name}")
            time.sleep(0.05)
        time.sleep(0.2)  # the download's last bytes
        with open(path, "rb") as f:
            return f.read()

    def tool_repack(self, archive, change):
        """pak extract, change(folder), pak repack --delete-missing: the tool's new archive."""
        folder = tempfile.mkdtemp(prefix="pak-repack-", dir=OUT)
        pak("extract", archive, "-o", folder, "-q")
        change(folder)
        out = folder + ".pak"
        pak("repack", archive, folder, "-o", out, "-q", "--delete-missing")
        with open(out, "rb") as f:
            return f.read()

    def key(self, *keys):
        self.driver.find_element(By.ID, "list").send_keys(*keys)

    def download(self, name, click_id, timeout=60):
        path = os.path.join(DOWNLOADS, name)
        if os.path.exists(path):
            os.remove(path)
        self.driver.find_element(By.ID, click_id).click()
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(path) and not os.path.exists(path + ".crdownload"):
                with open(path, "rb") as f:
                    return f.read()
            time.sleep(0.05)
        self.fail(f"no download {name}")

    def canvas_rgb(self):
        data = self.js("const c = document.getElementById('imageCanvas');"
                       "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
                       "let s = ''; for (let i = 0; i < d.length; i++) if (i % 4 !== 3) s += String.fromCharCode(d[i]);"
                       "return [c.width, c.height, btoa(s)];")
        return data[0], data[1], base64.b64decode(data[2])

    def extract(self, archive, name):
        folder = os.path.join(OUT, "extract-" + name)
        shutil.rmtree(folder, ignore_errors=True)
        pak("extract", archive, "-o", folder, "-q", check=False)
        return tree(folder)

    # ---- tests

    def test_sample_listing_bytes_image_and_keys(self):
        self.assertEqual(self.open(SAMPLE), "ready")
        listed = json.loads(pak("list", SAMPLE, "--json").stdout)
        rows = self.js("return [...document.querySelectorAll('#rows .row .name')].map((c) => c.textContent)")
        self.assertEqual(rows, [e["name"] for e in listed])
        entries = self.entries(SAMPLE)
        self.assertEqual([(e["nameHex"], e["method"], e["position"], e["packedSize"], e["unpackedSize"], e["time"])
                          for e in entries],
                         [(e["name_hex"], e["method"], e["position"], e["packed_size"], e["unpacked_size"], e["timestamp"])
                          for e in listed])
        for entry in entries:
            self.assertEqual(self.read_entry(entry["index"]), pak("cat", SAMPLE, entry["name"]).stdout, entry["name"])

        # The cursor starts on the first entry; four steps down is SCENE.WBM.
        self.key(Keys.ARROW_DOWN * 4)
        self.wait_for("document.getElementById('imageCanvas')")
        self.assertEqual(self.js("return document.getElementById('previewTitle').textContent"), "SCENE.WBM")
        with tempfile.TemporaryDirectory() as folder:
            for name in ("SCENE.WBM", "SCENE.ACT"):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(pak("cat", SAMPLE, name).stdout)
            pak("image", os.path.join(folder, "SCENE.WBM"), "-o", os.path.join(folder, "out.png"),
                "--palette", os.path.join(folder, "SCENE.ACT"))
            with open(os.path.join(folder, "out.png"), "rb") as f:
                cli_png = f.read()
        width, height, indices, palette, types = read_png(cli_png)
        expected = b"".join(palette[3 * i:3 * i + 3] for i in indices)
        self.assertEqual(self.canvas_rgb(), (width, height, expected))
        self.assertIn("SCENE.ACT", self.js("return document.getElementById('paletteNote').textContent"))

        # Zoom by whole factors; the palette grid names the index under the pointer.
        zoom = self.js("return parseInt(document.getElementById('zoomLevel').textContent)")
        self.driver.find_element(By.ID, "zoomIn").click()
        self.assertEqual(self.js("return document.getElementById('imageCanvas').style.width"), f"{width * (zoom + 1)}px")
        grid = self.driver.find_element(By.ID, "paletteGrid")
        webdriver.ActionChains(self.driver).move_to_element_with_offset(grid, -128 + 16 * 3 + 8, -128 + 16 * 2 + 8).perform()
        r, g, b = palette[3 * 35:3 * 35 + 3]
        self.assertIn(f"index 35 (0x23): red {r}, green {g}, blue {b}", self.js("return document.getElementById('swatchInfo').textContent"))

        # The PNG download is the tool's PNG in all but its compression.
        png = self.download("SCENE.png", "savePng")
        self.assertEqual(read_png(png), (width, height, indices, palette, types))
        self.driver.save_screenshot(os.path.join(OUT, "screenshot.png"))

        # Filter with the tool's patterns; thumbnails of the images.
        self.driver.find_element(By.ID, "filter").send_keys("*.TXT")
        self.wait_for("document.querySelectorAll('#rows .row').length === 4")
        self.driver.find_element(By.ID, "filter").send_keys(Keys.CONTROL, "a", Keys.DELETE)
        self.wait_for("document.querySelectorAll('#rows .row').length === 6")
        self.key("t")
        self.wait_for("document.querySelector('#thumbs figure canvas')?.width > 1")

    def test_names_decode_and_extract_as_the_tool(self):
        names = os.path.join(FIXTURES, "names.pak")
        self.assertEqual(self.open(names), "ready")
        listed = json.loads(pak("list", names, "--json").stdout)
        entries = self.entries(names)
        self.assertEqual([(e["nameHex"], e["name"]) for e in entries], [(e["name_hex"], e["name"]) for e in listed])
        # Every escaped name becomes the path extract writes, or is refused as there.
        saved = self.download("names.zip", "saveAll")
        with zipfile.ZipFile(os.path.join(DOWNLOADS, "names.zip")) as archive:
            zipped = {info.filename: archive.read(info) for info in archive.infolist()}
        self.assertTrue(saved)
        self.assertEqual(zipped, self.extract(names, "names"))

    def test_paths_zip_and_selection(self):
        paths = os.path.join(FIXTURES, "paths.pak")
        self.assertEqual(self.open(paths), "ready")
        self.download("paths.zip", "saveAll")
        with zipfile.ZipFile(os.path.join(DOWNLOADS, "paths.zip")) as archive:
            zipped = {info.filename: archive.read(info) for info in archive.infolist()}
        self.assertEqual(zipped, self.extract(paths, "paths"))
        self.assertIn("refused name", self.js("return document.getElementById('error').textContent"))
        # Shift+Down extends the selection; the selection's zip holds those two.
        self.key(Keys.SHIFT + Keys.ARROW_DOWN)
        self.download("paths-selection.zip", "saveSelection")
        with zipfile.ZipFile(os.path.join(DOWNLOADS, "paths-selection.zip")) as archive:
            self.assertEqual(sorted(archive.namelist()), ["DIR/A.TXT", "PLAIN.TXT"])

    def test_broken_entries_are_marked_not_fatal(self):
        broken = os.path.join(FIXTURES, "broken.pak")
        self.assertEqual(self.open(broken), "ready")
        failing = {}
        for line in pak("test", "-v", broken, check=False).stdout.decode().splitlines():
            if line.endswith(")") and ": " in line:
                name, rest = line.split(": ", 1)
                failing[name] = int(rest.rsplit("(code ", 1)[1].rstrip(")"))
        for entry in self.entries(broken):
            result = self.read_entry(entry["index"])
            if entry["name"] in failing:
                self.assertIsInstance(result, dict, entry["name"])
                self.assertTrue(result["error"].startswith(entry["name"] + ": "), result)
                self.assertEqual({"UnsupportedFormat": 2, "BrokenData": 3}[result["code"]], failing[entry["name"]])
            else:
                self.assertEqual(result, pak("cat", broken, entry["name"]).stdout, entry["name"])
        # Marked when listed (no data can decode them) or when read.
        marked = self.js("return [...document.querySelectorAll('#rows .row.broken .name')].map((c) => c.textContent)")
        self.assertEqual(marked, ["UNKNOWN.BIN", "SIZES.BIN", "NOTSIZES.BIN", "OUTSIDE.BIN"])
        self.key(Keys.ARROW_DOWN * 5)  # MARIEL.CUT
        self.wait_for("document.querySelector('#preview .message.broken')?.textContent"
                      ".startsWith('MARIEL.CUT: broken data')")
        self.wait_for("document.querySelector('#row-5.broken')")

    def test_errors_in_words(self):
        cases = [
            ("notpak.bin", 'not a PAK archive (no "HyPack" header of version 2 or 3)'),
            ("dironly.pak", "broken archive: the directory lies outside the file"),
            ("empty.pak", "the file is empty"),
            ("short.wbm", "truncated WBM image: 4 x 4 pixels need 16 bytes after the header, there are 3"),
        ]
        for name, message in cases:
            self.assertEqual(self.open(os.path.join(FIXTURES, name)), "error", name)
            self.assertIn(message, self.js("return document.getElementById('error').textContent"), name)
        self.assertEqual(self.open(SAMPLE), "ready")
        self.assertTrue(self.js("return document.getElementById('error').hidden"))

    def test_loose_image_with_its_colour_table(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ("SCENE.WBM", "SCENE.ACT"):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(pak("cat", SAMPLE, name).stdout)
            image, table = os.path.join(folder, "SCENE.WBM"), os.path.join(folder, "SCENE.ACT")
            pak("image", image, "-o", os.path.join(folder, "out.png"), "--palette", table)
            with open(os.path.join(folder, "out.png"), "rb") as f:
                width, height, indices, palette, _ = read_png(f.read())
            self.assertEqual(self.open(image), "ready")
            self.assertIn("grey ramp", self.js("return document.getElementById('paletteNote').textContent"))
            self.assertEqual(self.canvas_rgb(), (width, height, b"".join(bytes((i, i, i)) for i in indices)))
            self.assertEqual(self.open(image, table), "ready")
            self.assertIn("file SCENE.ACT", self.js("return document.getElementById('paletteNote').textContent"))
            self.assertEqual(self.canvas_rgb()[2], b"".join(palette[3 * i:3 * i + 3] for i in indices))

    def test_cancel_a_long_decoding(self):
        big = os.path.join(OUT, "big.pak")
        with tempfile.TemporaryDirectory() as folder:
            text = b"".join(b"line %d of a long text, %x\n" % (i, i * 2654435761 % 2**32) for i in range(1_400_000))
            with open(os.path.join(folder, "LONG.TXT"), "wb") as f:
                f.write(text)
            with open(os.path.join(folder, "SHORT.TXT"), "wb") as f:
                f.write(b"short\n")
            pak("create", "--force", "--method", "cocotte", big, "-C", folder, "LONG.TXT", "SHORT.TXT")
        self.assertEqual(self.open(big), "ready")
        self.wait_for("document.querySelector('#preview pre')")  # LONG.TXT read once
        self.key(Keys.ARROW_DOWN)
        self.wait_for("document.querySelector('#preview pre')")
        self.key(Keys.ARROW_UP)
        self.wait_for("!document.getElementById('progress').hidden")
        self.driver.find_element(By.ID, "cancel").click()
        self.wait_for("document.getElementById('preview').textContent === 'Cancelled.'")
        # The next call runs in a new worker that opened the archive again.
        self.key(Keys.ARROW_DOWN)
        self.wait_for("document.querySelector('#preview pre')?.textContent === 'short\\n'")

    def test_two_gib_archive_opens_lazily(self):
        huge = os.path.join(OUT, "huge.pak")
        size, count = 2 << 30, 4096
        last = b"the last entry, at the end of 2 GiB\n"
        directory = b""
        for i in range(count):
            name = b"E%05d.BIN" % i if i < count - 1 else b"LAST.TXT"
            base, ext = name.split(b".")
            offset = i * (512 << 10) if i < count - 1 else size - count * 48 - len(last) - 16
            length = 512 << 10 if i < count - 1 else len(last)
            directory += base.ljust(21, b"\0") + ext.ljust(3, b"\0") + struct.pack("<IIIBBHQ", offset, length, length, 0, 0, 0, 0)
        with open(huge, "wb") as f:
            f.truncate(size)
            f.write(b"HyPack\0\x03" + struct.pack("<ii", size - 16 - len(directory), count))
            f.seek(size - len(directory) - len(last))
            f.write(last + directory)
        started = time.time()
        self.assertEqual(self.open(huge), "ready")
        elapsed = time.time() - started
        status = self.js("return document.getElementById('status').textContent")
        print(f"\n2 GiB archive ({count} entries): ready {elapsed * 1000:.0f} ms after the file input; {status}",
              file=sys.stderr)
        self.assertEqual(self.read_entry(count - 1), last)
        # Repacked without its first entry: a Blob of the File's slices, read
        # again lazily (nothing of the 2 GiB is copied into memory).
        listing = self.run_async(
            "const { blob, copy } = await pak.repackBlob({delete: [0]});"
            "const again = await pak.openArchive(blob);"
            "const b = await pak.readEntry(again.entries.length - 1);"
            "return [blob.size, copy, again.entries.length, again.entries[0].name, new TextDecoder().decode(b)];")
        # The writer's layout: header, the 4,094 other entries' data and the last one's, directory.
        self.assertEqual(listing, [16 + (count - 2) * (512 << 10) + len(last) + (count - 1) * 48, False, count - 1,
                                   "E00001.BIN", last.decode()])
        os.remove(huge)

    def test_repack_saves_what_pak_repack_writes(self):
        with open(SAMPLE, "rb") as f:
            original = f.read()
        # Nothing changed: the original, from Save archive and from pak.repack.
        self.assertEqual(self.open(SAMPLE), "ready")
        self.assertEqual(self.save_archive("sample.pak"), original)
        self.assertIn("nothing changed", self.js("return document.getElementById('status').textContent"))
        value = self.run_async("const b = await pak.repack({}); let s = '';"
                               "for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));"
                               "return btoa(s);")
        self.assertEqual(base64.b64decode(value), original)

        # One entry of each method replaced, one deleted, one added into a folder.
        stamp = 1_700_000_000
        texts = {
            "README.TXT": b"None: new text\r\n",
            "\u898b\u672c.TXT": "NotCode: \u65b0\u3057\u3044\r\n".encode("cp932"),
            "\u8aac\u660e.TXT": b"Mariel: a longer text again and again. " * 40,
            "\u8868.TXT": b"Cocotte: sorted blocks, sorted blocks. " * 30,
        }
        added = b"an added file, packed with the smallest method\n" * 10
        source = tempfile.mkdtemp(prefix="pak-changes-", dir=OUT)
        paths = {}
        for k, (name, data) in enumerate(texts.items()):
            paths[name] = os.path.join(source, f"replacement{k}.txt")
            with open(paths[name], "wb") as f:
                f.write(data)
        added_path = os.path.join(source, "ADDED.TXT")
        with open(added_path, "wb") as f:
            f.write(added)
        os.utime(added_path, (stamp, stamp))

        def change(folder):
            for name, data in texts.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
            os.remove(os.path.join(folder, "SCENE.ACT"))
            os.makedirs(os.path.join(folder, "NEW"))
            shutil.copy2(added_path, os.path.join(folder, "NEW", "ADDED.TXT"))
        expected = self.tool_repack(SAMPLE, change)

        names = [row["name"] for row in json.loads(pak("list", SAMPLE, "--json").stdout)]
        self.drop_on_row(names.index("README.TXT"), paths["README.TXT"])  # dropped on its row
        for name in list(texts)[1:]:  # the Replace… button on the entry under the cursor
            self.click_row(names.index(name))
            self.driver.find_element(By.ID, "replaceFile").send_keys(paths[name])
        self.click_row(names.index("SCENE.ACT"))
        self.key(Keys.DELETE)
        self.driver.find_element(By.ID, "addFiles").send_keys(added_path)
        name_box = self.driver.find_element(By.CSS_SELECTOR, "#changeList input")
        self.assertEqual(name_box.get_attribute("value"), "ADDED.TXT")
        name_box.send_keys(Keys.CONTROL, "a")
        name_box.send_keys("NEW/ADDED.TXT")
        self.assertEqual(self.js("return document.querySelectorAll('#rows .row.replaced').length"), 4)
        self.assertEqual(self.js("return [...document.querySelectorAll('#rows .row.deleted .name')].map((c) => c.textContent)"),
                         ["SCENE.ACT"])
        self.assertEqual(self.js("return document.querySelectorAll('#changeList li').length"), 6)
        saved = self.save_archive("sample.pak")
        self.assertEqual(saved, expected)
        self.assertIn("4 changed, 1 added, 1 deleted", self.js("return document.getElementById('status').textContent"))
        path = os.path.join(OUT, "repacked.pak")
        with open(path, "wb") as f:
            f.write(saved)
        contents = {name: data for name, _, _, _, data in read_archive(SPI, path)}
        for name in names:
            if name != "SCENE.ACT":
                want = texts.get(name, pak("cat", SAMPLE, name).stdout)
                self.assertEqual(contents.pop(name.encode("cp932")), want, name)
        self.assertEqual(contents, {b"NEW\\ADDED.TXT": added})

    def test_repack_refuses_names_in_words(self):
        self.assertEqual(self.open(SAMPLE), "ready")
        folder = tempfile.mkdtemp(prefix="pak-names-", dir=OUT)
        cases = [
            ("\u00a5EN.TXT", '"\u00a5" (U+00A5) has no exact code page 932 form'),
            ("ABCDEFGHIJKLMNOPQRSTUV.TXT", "name longer than 21 bytes in code page 932"),
            ("readme.txt", "an entry of the same name (ignoring case) exists"),
        ]
        for name, _ in cases:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"x")
        self.driver.find_element(By.ID, "addFiles").send_keys("\n".join(os.path.join(folder, n) for n, _ in cases))
        self.wait_for("[...document.querySelectorAll('#changeList .problem')].every((p) => p.textContent)")
        problems = self.js("return [...document.querySelectorAll('#changeList li')].map("
                           "(li) => [li.querySelector('input').value, li.querySelector('.problem').textContent])")
        self.assertEqual(sorted(problems), sorted([name, "Cannot be added: " + why] for name, why in cases))
        self.save_archive("sample.pak", expect="error")
        error = self.js("return document.getElementById('error').textContent")
        for name, why in cases:
            self.assertIn(f"{name}: cannot be added: {why}", error)
        # The clashing and the long one removed, the other renamed: taken.
        for name in ("readme.txt", "ABCDEFGHIJKLMNOPQRSTUV.TXT"):
            self.js("[...document.querySelectorAll('#changeList li')].find((li) => li.querySelector('input').value"
                    " === arguments[0]).querySelector('button').click()", name)
        box = self.driver.find_element(By.CSS_SELECTOR, "#changeList li input")
        box.send_keys(Keys.CONTROL, "a")
        box.send_keys("YEN.TXT")
        self.wait_for("document.querySelector('#changeList .problem').textContent === ''")
        saved = self.save_archive("sample.pak")
        path = os.path.join(OUT, "renamed.pak")
        with open(path, "wb") as f:
            f.write(saved)
        self.assertEqual(read_archive(SPI, path)[-1][0], b"YEN.TXT")

    def test_names_encode_as_pak_create_stores_them(self):
        table = self.run_async("const { cp932Characters } = await import('./names.js');"
                               "return cp932Characters().map(([c, b]) => [c, Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('')]);")
        encoded = dict(table)
        # The characters the page encodes are exactly those the tool's converter
        # stores and reads back unchanged, over the whole BMP.
        bmp = [chr(c) for c in range(0x10000) if not 0xD800 <= c <= 0xDFFF]
        self.assertEqual(set(encoded), glibc_cp932_exact(bmp))
        # And their bytes are those pak create stores: each name a file in a
        # folder of its own ("0000\\" and at most 16 bytes of name).
        usable = [c for c in encoded if c not in "/\\.\0" and ord(c) >= 0x20 and ord(c) != 0x7F]
        names = [""]
        for character in usable:
            if len("".join(encoded[c] for c in names[-1] + character)) // 2 > 16:
                names.append("")
            names[-1] += character
        folder = tempfile.mkdtemp(prefix="pak-cp932-", dir=OUT)
        for k, name in enumerate(names):
            os.makedirs(os.path.join(folder, f"{k:04d}"))
            with open(os.path.join(folder, f"{k:04d}", name), "wb"):
                pass
        archive = os.path.join(OUT, "cp932.pak")
        pak("create", "-q", "--force", "--method", "none", archive, "-C", folder)
        stored = [bytes.fromhex(row["name_hex"]) for row in json.loads(pak("list", archive, "--json").stdout)]
        ours = self.run_async("const { encodeCp932 } = await import('./names.js');"
                              "return args[0].map((n) => { const r = encodeCp932(n); return r.why ? r.why :"
                              " Array.from(r.bytes, (x) => x.toString(16).padStart(2, '0')).join(''); });", names)
        self.assertEqual(sorted(stored), sorted(b"%04d\\" % k + bytes.fromhex(hex_) for k, hex_ in enumerate(ours)))

    def test_cancel_a_repack(self):
        self.assertEqual(self.open(SAMPLE), "ready")
        big = os.path.join(OUT, "BIG.TXT")
        with open(big, "wb") as f:
            f.write(b"".join(b"line %d of a long text, %x\n" % (i, i * 2654435761 % 2**32) for i in range(600_000)))
        self.driver.find_element(By.ID, "addFiles").send_keys(big)
        self.driver.find_element(By.ID, "saveArchive").click()
        self.wait_for("!document.getElementById('progress').hidden")
        self.assertEqual(self.js("return document.body.dataset.repack"), "running")
        self.driver.find_element(By.ID, "cancel").click()
        self.wait_for("document.body.dataset.repack === 'cancelled'")
        # The next save runs in a new worker that opened the archive again.
        self.driver.find_element(By.CSS_SELECTOR, "#changeList li button").click()
        with open(SAMPLE, "rb") as f:
            self.assertEqual(self.save_archive("sample.pak"), f.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
