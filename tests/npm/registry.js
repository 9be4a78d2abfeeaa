'use strict';
// A registry of our own for npm, serving the packages packed in one folder:
//   node registry.js FOLDER
// prints "registry listening on http://127.0.0.1:PORT" and answers, until its standard input
// ends, GET /NAME with the package's document (every version found) and GET /NAME/-/FILE.tgz
// with the tarball; anything else is 404. Each request is journaled on standard error as
// "registry: METHOD TARGET STATUS".
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const zlib = require('node:zlib');

// The package.json inside a tarball that npm packed (a plain ustar archive).
function manifestOf(tarball) {
  const tar = zlib.gunzipSync(tarball);
  for (let at = 0; at + 512 <= tar.length;) {
    const field = (from, length) => tar.subarray(at + from, at + from + length).toString()
      .replace(/\0.*$/s, '');
    const size = parseInt(field(124, 12).trim() || '0', 8);
    const name = [field(345, 155), field(0, 100)].filter(Boolean).join('/');
    if (name === 'package/package.json') {
      return JSON.parse(tar.subarray(at + 512, at + 512 + size).toString());
    }
    at += 512 + Math.ceil(size / 512) * 512;
  }
  throw new Error('no package/package.json in the tarball');
}

const folder = process.argv[2];
const files = new Map();
const documents = new Map();

function load(base) {
  for (const file of fs.readdirSync(folder).filter((name) => name.endsWith('.tgz'))) {
    const bytes = fs.readFileSync(path.join(folder, file));
    const manifest = manifestOf(bytes);
    files.set(file, bytes);
    const document = documents.get(manifest.name) ??
      { name: manifest.name, 'dist-tags': {}, versions: {} };
    document.versions[manifest.version] = {
      ...manifest,
      _id: `${manifest.name}@${manifest.version}`,
      dist: {
        tarball: `${base}/${manifest.name}/-/${file}`,
        shasum: crypto.createHash('sha1').update(bytes).digest('hex'),
        integrity: `sha512-${crypto.createHash('sha512').update(bytes).digest('base64')}`,
      },
    };
    document['dist-tags'].latest = manifest.version;
    documents.set(manifest.name, document);
  }
}

const server = http.createServer((request, response) => {
  const target = decodeURIComponent(request.url.split('?')[0]);
  const tarball = /\/-\/([^/]+\.tgz)$/.exec(target);
  const body = tarball ? files.get(tarball[1]) :
    documents.has(target.slice(1)) ? JSON.stringify(documents.get(target.slice(1))) : undefined;
  const status = request.method === 'GET' && body !== undefined ? 200 : 404;
  process.stderr.write(`registry: ${request.method} ${request.url} ${status}\n`);
  const type = tarball ? 'application/octet-stream' : 'application/json';
  response.writeHead(status, { 'content-type': type });
  response.end(status === 200 ? body : '{"error":"not found"}');
});

server.listen(0, '127.0.0.1', () => {
  const base = `http://127.0.0.1:${server.address().port}`;
  load(base);
  process.stdout.write(`registry listening on ${base}\n`);
});
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
