#!/usr/bin/python3
"""Reads an archive as an image viewer does, through the archive module's
exports: GetArchiveInfo lists it, GetFile hands each entry's bytes back in
a memory block, LocalFree releases the blocks. The native module
(build/release/pakread/pakread.spi) is loaded with ctypes; it exports
LocalFree and LocalSize itself, as tests/host.cpp uses them.

usage: spi_host.py MODULE ARCHIVE
  prints JSON: [{"name" (hex of the path and file name bytes), "method", "position", "unpacked_size", "bytes"
  (base64)}] in archive order; exits 1 with the result code on stderr when
  a call fails.
"""
import base64
import ctypes
import json
import struct
import sys

RECORD_BYTES = 428  # FileInfoRecord
OUTPUT_TO_MEMORY = 0x100


class SpiError(Exception):
    pass


def read_archive(module_path, archive_path):
    """[(name, method, position, unpacked_size, bytes)] of every entry."""
    module = ctypes.CDLL(module_path)
    module.GetArchiveInfo.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]
    module.GetArchiveInfo.restype = ctypes.c_int32
    module.GetFile.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_void_p), ctypes.c_uint32,
                               ctypes.c_void_p, ctypes.c_int32]
    module.GetFile.restype = ctypes.c_int32
    module.LocalSize.argtypes = [ctypes.c_void_p]
    module.LocalSize.restype = ctypes.c_size_t
    module.LocalFree.argtypes = [ctypes.c_void_p]
    module.LocalFree.restype = ctypes.c_void_p

    path = archive_path.encode()
    listing = ctypes.c_void_p()
    result = module.GetArchiveInfo(path, 0, 0, ctypes.byref(listing))
    if result != 0:
        raise SpiError(f"GetArchiveInfo: result {result}")
    try:
        size = module.LocalSize(listing)
        records = ctypes.string_at(listing, size)
    finally:
        module.LocalFree(listing)
    entries = []
    for at in range(0, size - size % RECORD_BYTES, RECORD_BYTES):
        record = records[at:at + RECORD_BYTES]
        if record[0] == 0:  # the terminating record
            break
        method = record[0:8].split(b"\0")[0].decode()
        position, _, unpacked, _ = struct.unpack("<IIIi", record[8:24])
        name = record[24:224].split(b"\0")[0] + record[224:424].split(b"\0")[0]  # path, file name
        block = ctypes.c_void_p()
        result = module.GetFile(path, position, ctypes.byref(block), OUTPUT_TO_MEMORY, None, 0)
        if result != 0:
            raise SpiError(f"GetFile {name!r}: result {result}")
        try:
            data = ctypes.string_at(block, module.LocalSize(block))
        finally:
            module.LocalFree(block)
        entries.append((name, method, position, unpacked, data))
    return entries


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 64
    try:
        entries = read_archive(sys.argv[1], sys.argv[2])
    except SpiError as error:
        print(error, file=sys.stderr)
        return 1
    print(json.dumps([{"name": name.hex(), "method": method, "position": position, "unpacked_size": unpacked,
                       "bytes": base64.b64encode(data).decode()} for name, method, position, unpacked, data in entries]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
