// The official Node.js client of Cloud Storage (npm @google-cloud/storage),
// an independent peer for the fake server and for veskcli:
//   node gcs_node_peer.js put BUCKET NAME FILE [resumable]
//   node gcs_node_peer.js get BUCKET NAME FILE
//   node gcs_node_peer.js list BUCKET PREFIX       (names, one a line)
//   node gcs_node_peer.js compose BUCKET DEST SRC...
// STORAGE_EMULATOR_HOST names the server (a base URL ending in /storage/v1).
const fs = require('fs');
const {Storage} = require('@google-cloud/storage');

async function main() {
  const [cmd, bucketName, ...rest] = process.argv.slice(2);
  const storage = new Storage({projectId: 'vesk-node'});
  const bucket = storage.bucket(bucketName);
  if (cmd === 'put') {
    const [name, file, mode] = rest;
    await bucket.upload(file, {destination: name, resumable: mode === 'resumable'});
  } else if (cmd === 'get') {
    const [name, file] = rest;
    await bucket.file(name).download({destination: file});
  } else if (cmd === 'list') {
    const [files] = await bucket.getFiles({prefix: rest[0]});
    for (const f of files) console.log(f.name);
  } else if (cmd === 'compose') {
    const [dest, ...sources] = rest;
    await bucket.combine(sources, dest);
  } else {
    throw new Error('unknown command ' + cmd);
  }
}

main().catch((e) => {
  console.error(e.message || String(e));
  process.exit(1);
});
