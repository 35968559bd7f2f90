// The reference of bench/gcs_merge.sh with the official Node.js client of
// Cloud Storage: downloads every object under a prefix (16 at a time),
// concatenates them in name order into a local file, uploads that file.
//   node gcs_concat.js BUCKET PREFIX DEST LOCAL_FILE
const fs = require('fs');
const {Storage} = require('@google-cloud/storage');

async function main() {
  const [bucketName, prefix, dest, local] = process.argv.slice(2);
  const bucket = new Storage({projectId: 'bench'}).bucket(bucketName);
  const [files] = await bucket.getFiles({prefix});
  files.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const parts = new Array(files.length);
  let next = 0;
  async function worker() {
    for (let i; (i = next++) < files.length;) [parts[i]] = await files[i].download();
  }
  await Promise.all(Array.from({length: 16}, worker));
  fs.writeFileSync(local, Buffer.concat(parts));
  await bucket.upload(local, {destination: dest, resumable: false});
}

main().catch((e) => {
  console.error(e.message || String(e));
  process.exit(1);
});
