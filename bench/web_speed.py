#!/usr/bin/python3
"""web_speed.py -- the page's WebAssembly decoding in headless Chromium
against the native pak tool, in one interleaved run; also the time to open
a 2 GiB archive in the page and the page's size, gzipped.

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
file and faults its pages in as well). Runs with Debian's /usr/bin/python3
(python3-selenium).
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
            subprocess.run([args.pak, "create", "--force", "--method", method, archive, os.path.join(work, "all.bin")],
                           check=True, capture_output=True)
            subprocess.run([args.pak, "test", archive], check=True, capture_output=True)
            archives[method] = archive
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

        def choose(path):
            driver.execute_script(
                "document.getElementById('benchFile')?.remove(); const input = document.createElement('input');"
                "input.type = 'file'; input.id = 'benchFile'; document.body.append(input);")
            driver.find_element(By.ID, "benchFile").send_keys(path)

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

        for method in archives:  # warm-up, and the check before any time counts
            _, _, digest = page_decode(method, check=True)
            if digest != expected:
                sys.exit(f"the page decoded {method}.pak wrongly")
            native_decode(method)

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

        opens = []
        for _ in range(args.rounds):
            choose(huge)
            opens.append(run("const started = performance.now();"
                             "await pak.openArchive(document.getElementById('benchFile').files[0]);"
                             "return performance.now() - started;"))
        os.remove(huge)

        mb = total / 1e6
        print(f"all.bin: {total:,} bytes as one entry; {args.rounds} interleaved rounds; medians")
        print("| method | native pak test ms | page readEntry ms | of which wasm decode ms | native MB/s | "
              "page MB/s | ratio readEntry | ratio wasm decode |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for method, sides in times.items():
            native, page, wasm = (statistics.median(sides[k]) for k in ("native", "page", "wasm"))
            whole = statistics.median(n / p for n, p in zip(sides["native"], sides["page"]))
            decode = statistics.median(n / w for n, w in zip(sides["native"], sides["wasm"]))
            print(f"| {method} | {native:.0f} | {page:.0f} | {wasm:.0f} | {mb / native * 1000:.1f} | "
                  f"{mb / page * 1000:.1f} | {whole:.2f} | {decode:.2f} |")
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
