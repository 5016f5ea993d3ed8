// A WBM image as the pak tool writes it as PNG: colour type 3 (indexed),
// depth 8, a PLTE of all 256 colours in index order, the indices as they
// are (every row unfiltered), no other chunk than IHDR, PLTE, IDAT, IEND.
// fast-png writes an indexed PNG from a palette given in order, which keeps
// every index exactly; an encoder that quantises or sorts colours would not.
import PngEncoder from './vendor/fast-png/png_encoder.js';
import { PakError } from './core.js';

// image: {width, height, indices, palette} as decodeImage gives it.
export function encodeIndexedPng(image) {
  const { width, height, indices, palette } = image;
  if (width === 0 || height === 0) {
    throw new PakError(`a PNG cannot hold an image of ${width} x ${height} pixels`, 'UnsupportedFormat');
  }
  const colours = [];
  for (let n = 0; n < 256; n += 1) colours.push([palette[3 * n], palette[3 * n + 1], palette[3 * n + 2]]);
  const encoder = new PngEncoder({ width, height, data: indices, depth: 8, channels: 1, palette: colours }, { zlib: { level: 6 } });
  return encoder.encode();
}
