#!/usr/bin/python3
"""web_speed.py -- the page's WebAssembly decoding and encoding in headless
Chromium against the native pak tool, in one interleaved run; also the time
to open a 2 GiB archive in the page and the page's size, gzipped.

usage: bench/web_speed.py [--pak PAK] [--page DIR] [--corpus DIR] [--rounds N]
  PAK     the native tool (default build/release/cli/pak)
  DIR     the page (default build/wasm/web, from the wasm preset)
  corpus  made by ../shared/bench/make_corpus.sh (default /tmp/pakbench-corpus)

all.bin (64 MiB) is stored as one entry with each method by `pak create`
(on tmpfs). Every round times, in alternating order, the native `pak test
ARCHIVE` (the whole process) and, in the page, window.pak.readEntry(0) of
the same archive opened through a file input (reading the packed bytes by
File.slice, decoding in the worker's wasm, handing the bytes to the page).
The page's first result is checked against all.bin (SHA-256) before any
time counts. Ratio = native time / page time, per round, median: the
page's share of native speed, for the whole readEntry and for its wasm
decoding call alone (against the whole native process, which maps the
file and faults its pages in as well).

Encoding, the same way: the native `pak create --method M` of all.bin (the
whole process: reading, encoding, writing to tmpfs) against the page's
window.pak.repackBlob replacing the one entry of a small archive (pak
create of a short all.bin with the same time) by all.bin from a file input:
the entry is encoded again with its method, and the new archive must be
the native one byte for byte (SHA-256, checked before any time counts).
Ratios as for decoding: the whole repackBlob, and its wasm encoding call
alone. Runs with Debian's /usr/bin/python3 (python3-selenium).
"""
import argparse
import gzip
import hashlib
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def page_size(folder):
    """(files, bytes, gzip -9 bytes) of everything the page may load."""
    files = raw = packed = 0
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            files += 1
            raw += len(data)
            packed += len(gzip.compress(data, 9))
    return files, raw, packed


def sparse_archive(path, size=2 << 30, count=4096):
    """A version 3 archive of size bytes, mostly a hole: count entries of
    512 KiB spread over it, the directory at the end."""
    directory = b"".join(
        b"E%05d" % i + b"\0" * 15 + b"BIN" + struct.pack("<IIIBBHQ", i * (512 << 10), 512 << 10, 512 << 10, 0, 0, 0, 0)
        for i in range(count))
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(b"HyPack\0\x03" + struct.pack("<ii", size - 16 - len(directory), count))
        f.seek(size - len(directory))
        f.write(directory)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pak", default=os.path.join(ROOT, "build/release/cli/pak"))
    parser.add_argument("--page", default=os.path.join(ROOT, "build/wasm/web"))
    parser.add_argument("--corpus", default="/tmp/pakbench-corpus")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    all_bin = os.path.join(args.corpus, "all.bin")
    if not os.path.exists(all_bin):
        sys.exit(f"no {all_bin}: run ../shared/bench/make_corpus.sh first")

    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else tempfile.gettempdir()
    work = tempfile.mkdtemp(prefix="pak-web-speed-", dir=base)
    server = driver = None
    try:
        shutil.copy(all_bin, os.path.join(work, "all.bin"))
        with open(all_bin, "rb") as f:
            expected = hashlib.sha256(f.read()).hexdigest()
        total = os.path.getsize(all_bin)
        archives = {}
        for method in ("cocotte", "mariel"):
            archive = os.path.join(work, f"{method}.pak")
            subprocess.run([args.pak, "create", "--force", "--method", method, archive, "-C", work, "all.bin"],
                           check=True, capture_output=True)
            subprocess.run([args.pak, "test", archive], check=True, capture_output=True)
            archives[method] = archive
        # Encoding: a small archive whose entry all.bin is replaced.
        os.makedirs(os.path.join(work, "seed"))
        seed_file = os.path.join(work, "seed", "all.bin")
        with open(seed_file, "wb") as f:
            f.write(b"seed")
        stat = os.stat(os.path.join(work, "all.bin"))
        os.utime(seed_file, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        seeds, created = {}, {}
        for method in ("cocotte", "mariel"):
            seeds[method] = os.path.join(work, f"seed-{method}.pak")
            subprocess.run([args.pak, "create", "-q", "--method", method, seeds[method], "-C",
                            os.path.join(work, "seed"), "all.bin"], check=True, capture_output=True)
            created[method] = os.path.join(work, f"created-{method}.pak")
        huge = os.path.join(tempfile.gettempdir(), "pak-web-speed-2gib.pak")
        sparse_archive(huge)

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                                   "--directory", args.page], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--no-first-run", "--disable-sync",
                     f"--user-data-dir={os.path.join(work, 'profile')}"):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        driver.set_script_timeout(600)
        time.sleep(0.5)
        driver.get(f"http://127.0.0.1:{port}/index.html")
        while not driver.execute_script("return window.pak !== undefined"):
            time.sleep(0.05)

        def run(body, *values):
            script = ("const done = arguments[arguments.length - 1];"
                      f"(async (...args) => {{ {body} }})(...Array.from(arguments).slice(0, -1))"
                      ".then(done, (e) => done({error: e.message}));")
            result = driver.execute_async_script(script, *values)
            if isinstance(result, dict) and "error" in result:
                raise RuntimeError(result["error"])
            return result

        def choose(path, id="benchFile"):
            driver.execute_script(
                "document.getElementById(arguments[0])?.remove(); const input = document.createElement('input');"
                "input.type = 'file'; input.id = arguments[0]; document.body.append(input);", id)
            driver.find_element(By.ID, id).send_keys(path)

        def page_decode(method, check=False):
            choose(archives[method])
            return run("await pak.openArchive(document.getElementById('benchFile').files[0]);"
                       "let parts = null; const stop = pak.onProgress((p) => { if (p.phase === 'decoded') parts = p.ms; });"
                       "const started = performance.now(); const bytes = await pak.readEntry(0);"
                       "const ms = performance.now() - started; stop(); if (!args[0]) return [ms, parts.decode, ''];"
                       "const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));"
                       "return [ms, parts.decode, Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')];",
                       check)

        def native_decode(method):
            started = time.perf_counter()
            subprocess.run([args.pak, "test", archives[method]], check=True, capture_output=True)
            return (time.perf_counter() - started) * 1000

        def page_encode(method, check=False):
            choose(seeds[method])
            choose(os.path.join(work, "all.bin"), "benchData")
            return run("await pak.openArchive(document.getElementById('benchFile').files[0]);"
                       "let parts = null; const stop = pak.onProgress((p) => { if (p.ms?.encode !== undefined) parts = p.ms; });"
                       "const started = performance.now();"
                       "const { blob } = await pak.repackBlob({replace: [{index: 0, bytes: document.getElementById('benchData').files[0]}]});"
                       "const ms = performance.now() - started; stop(); if (!args[0]) return [ms, parts.encode, ''];"
                       "const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()));"
                       "return [ms, parts.encode, Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')];",
                       check)

        def native_encode(method):
            started = time.perf_counter()
            subprocess.run([args.pak, "create", "-q", "--force", "--method", method, created[method], "-C", work,
                            "all.bin"], check=True, capture_output=True)
            return (time.perf_counter() - started) * 1000

        for method in archives:  # warm-up, and the check before any time counts
            _, _, digest = page_decode(method, check=True)
            if digest != expected:
                sys.exit(f"the page decoded {method}.pak wrongly")
            native_decode(method)
            native_encode(method)
            _, _, digest = page_encode(method, check=True)
            with open(created[method], "rb") as f:
                if digest != hashlib.sha256(f.read()).hexdigest():
                    sys.exit(f"the page's {method} archive is not the one pak create writes")

        times = {method: {"native": [], "page": [], "wasm": []} for method in archives}
        for round_ in range(args.rounds):
            for method in archives:
                order = ("native", "page") if round_ % 2 == 0 else ("page", "native")
                for side in order:
                    if side == "native":
                        times[method]["native"].append(native_decode(method))
                    else:
                        whole, decode, _ = page_decode(method)
                        times[method]["page"].append(whole)
                        times[method]["wasm"].append(decode)
        encodes = {method: {"native": [], "page": [], "wasm": []} for method in archives}
        for round_ in range(args.rounds):
            for method in archives:
                order = ("native", "page") if round_ % 2 == 0 else ("page", "native")
                for side in order:
                    if side == "native":
                        encodes[method]["native"].append(native_encode(method))
                    else:
                        whole, encode, _ = page_encode(method)
                        encodes[method]["page"].append(whole)
                        encodes[method]["wasm"].append(encode)

        opens = []
        for _ in range(args.rounds):
            choose(huge)
            opens.append(run("const started = performance.now();"
                             "await pak.openArchive(document.getElementById('benchFile').files[0]);"
                             "return performance.now() - started;"))
        os.remove(huge)

        mb = total / 1e6
        print(f"all.bin: {total:,} bytes as one entry; {args.rounds} interleaved rounds; medians")
        for title, table, native_name, page_name, wasm_name in (
                ("decoding", times, "native pak test", "page readEntry", "wasm decode"),
                ("encoding", encodes, "native pak create", "page repackBlob", "wasm encode")):
            print(f"\n{title}:")
            print(f"| method | {native_name} ms | {page_name} ms | of which {wasm_name} ms | native MB/s | "
                  f"page MB/s | ratio {page_name.split()[-1]} | ratio {wasm_name} |")
            print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
            for method, sides in table.items():
                native, page, wasm = (statistics.median(sides[k]) for k in ("native", "page", "wasm"))
                whole = statistics.median(n / p for n, p in zip(sides["native"], sides["page"]))
                part = statistics.median(n / w for n, w in zip(sides["native"], sides["wasm"]))
                print(f"| {method} | {native:.0f} | {page:.0f} | {wasm:.0f} | {mb / native * 1000:.1f} | "
                      f"{mb / page * 1000:.1f} | {whole:.2f} | {part:.2f} |")
        print(f"\nopening a 2 GiB archive of 4,096 entries (header and directory read by File.slice): "
              f"median {statistics.median(opens):.0f} ms (min {min(opens):.0f}, max {max(opens):.0f})")
        files, raw, packed = page_size(args.page)
        print(f"page: {files} files, {raw:,} bytes, {packed:,} bytes gzipped (-9, each file)")
    finally:
        if driver:
            driver.quit()
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
