# The set-up commands of README.md.
.PHONY: demo test deb web dist
PORT ?= 8000

demo:
	bash scripts/demo.sh
test:
	bash scripts/test.sh
# Builds the page (build/wasm/web/) and serves it on this computer only.
web:
	bash scripts/setup.sh web
	cmake --preset wasm >/dev/null
	cmake --build --preset wasm
	@echo "Serving build/wasm/web/ at http://127.0.0.1:$(PORT)/ (Ctrl-C stops)"
	python3 -m http.server --bind 127.0.0.1 $(PORT) --directory build/wasm/web
deb:
	bash scripts/setup.sh native
	cmake --preset release >/dev/null
	cmake --build --preset release
	cd build/release && cpack -G DEB
# The Windows release: build/dist/pak-VERSION-windows.zip (pak.exe, the
# two modules, the README).
dist:
	bash scripts/dist.sh
