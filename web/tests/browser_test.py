#!/usr/bin/python3
"""The page in headless Chromium against the native pak tool: files opened
through the file input, the listing, every entry's bytes, the browser's name
decoding, images on the canvas, PNG and zip downloads, broken entries, errors
in words, keyboard, cancel, and a 2 GiB sparse archive opened lazily.

usage: browser_test.py PAGE_DIR PAK_TOOL OUT_DIR
  PAGE_DIR  build/wasm/web; PAK_TOOL the native pak; OUT_DIR receives the
  fixtures, downloads and screenshot.png (the page with the sample's image).
Runs with Debian's /usr/bin/python3 (python3-selenium, chromium-driver).
"""
import base64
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
HERE = os.path.dirname(os.path.abspath(__file__))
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
        os.remove(huge)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
