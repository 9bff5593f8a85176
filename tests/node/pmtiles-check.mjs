// Reads map files with the published PMTiles reader and vector-tile decoder and prints, as JSON,
// each file's header fields and the decoded features of chosen tiles, for the C++ map reader to
// be compared with. Usage: node pmtiles-check.mjs CASES.json, where CASES.json is
// [{"file": PATH, "tiles": [[z, x, y], ...]}, ...]. Polygons are given without their geometry.
import { readFileSync, openSync, readSync, fstatSync, closeSync } from "node:fs";
import { PMTiles } from "pmtiles";
import { VectorTile } from "@mapbox/vector-tile";
import Pbf from "pbf";

class FileSource {
  constructor(path) {
    this.path = path;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const fd = openSync(this.path, "r");
    try {
      const size = fstatSync(fd).size;
      const n = Math.max(0, Math.min(length, size - offset));
      const buf = Buffer.alloc(n);
      if (n > 0) readSync(fd, buf, 0, n, offset);
      return { data: buf.buffer.slice(buf.byteOffset, buf.byteOffset + n) };
    } finally {
      closeSync(fd);
    }
  }
}

function decodeTile(bytes) {
  const tile = new VectorTile(new Pbf(new Uint8Array(bytes)));
  const layers = {};
  for (const [name, layer] of Object.entries(tile.layers)) {
    const features = [];
    for (let i = 0; i < layer.length; i++) {
      const f = layer.feature(i);
      features.push({
        id: f.id === undefined ? null : f.id,
        type: f.type,
        properties: f.properties,
        geometry: f.type === 3 ? null : f.loadGeometry().map((part) => part.map((p) => [p.x, p.y])),
      });
    }
    layers[name] = { extent: layer.extent, features };
  }
  return { layers };
}

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = [];
for (const c of cases) {
  const archive = new PMTiles(new FileSource(c.file));
  const h = await archive.getHeader();
  const header = {
    version: h.specVersion,
    root_offset: h.rootDirectoryOffset,
    root_length: h.rootDirectoryLength,
    leaf_offset: h.leafDirectoryOffset,
    leaf_length: h.leafDirectoryLength,
    data_offset: h.tileDataOffset,
    data_length: h.tileDataLength,
    internal_compression: h.internalCompression,
    tile_compression: h.tileCompression,
    tile_type: h.tileType,
    min_zoom: h.minZoom,
    max_zoom: h.maxZoom,
    west: h.minLon,
    south: h.minLat,
    east: h.maxLon,
    north: h.maxLat,
  };
  const tiles = {};
  for (const [z, x, y] of c.tiles) {
    const got = await archive.getZxy(z, x, y);
    tiles[`${z}/${x}/${y}`] = got ? decodeTile(got.data) : null;
  }
  out.push({ file: c.file, header, tiles });
}
process.stdout.write(JSON.stringify(out, null, 1) + "\n");
