// The official JavaScript client of Azure Blob Storage (@azure/storage-blob)
// as an independent peer of the Azure store in tests and benchmarks: it
// reads what vesk wrote, writes what vesk reads, and times the reference
// ways of doing what vesk does.
//
//   azblob_peer.js sha256 CONTAINER BLOB          "<sha256 hex> <length>"
//   azblob_peer.js put CONTAINER BLOB FILE        uploadFile of FILE
//   azblob_peer.js list CONTAINER PREFIX          the names, one a line
//   azblob_peer.js lease CONTAINER BLOB           takes an infinite lease
//   azblob_peer.js delete-each CONTAINER PREFIX   deletes one after another
//   azblob_peer.js concat CONTAINER PREFIX DST    downloads, joins, uploads
//   azblob_peer.js blocks CONTAINER BLOB          committed block ids, a line each
//   azblob_peer.js fill CONTAINER OBJID N SIZE    N chunks of SIZE random bytes
//                                                 of stream 0, two seconds apart
//                                                 from 2024-03-05T10:00:00Z
//   azblob_peer.js sas - EXPIRY                   the client's account SAS
//                                                 (read, blob, object, HTTPS)
//
// Settings: VESK_PEER_ENDPOINT (the account's blob endpoint),
// VESK_PEER_ACCOUNT, VESK_PEER_KEY; NODE_EXTRA_CA_CERTS trusts the server.
'use strict';
const crypto = require('crypto');
const {
  AccountSASPermissions, BlobServiceClient, SASProtocol, StorageSharedKeyCredential,
  generateAccountSASQueryParameters,
} = require('@azure/storage-blob');

function service() {
  const cred = new StorageSharedKeyCredential(process.env.VESK_PEER_ACCOUNT,
                                              process.env.VESK_PEER_KEY);
  return new BlobServiceClient(process.env.VESK_PEER_ENDPOINT, cred);
}

async function names(container, prefix) {
  const out = [];
  for await (const b of container.listBlobsFlat({ prefix })) out.push(b.name);
  return out;
}

async function main() {
  const [cmd, containerName, arg1, arg2] = process.argv.slice(2);
  const container = service().getContainerClient(containerName);
  switch (cmd) {
    case 'sha256': {
      const data = await container.getBlobClient(arg1).downloadToBuffer();
      const hex = crypto.createHash('sha256').update(data).digest('hex');
      process.stdout.write(`${hex} ${data.length}\n`);
      break;
    }
    case 'put':
      await container.getBlockBlobClient(arg1).uploadFile(arg2);
      break;
    case 'list':
      for (const n of await names(container, arg1 || undefined)) process.stdout.write(n + '\n');
      break;
    case 'lease':
      await container.getBlobClient(arg1).getBlobLeaseClient().acquireLease(-1);
      break;
    case 'delete-each':
      for (const n of await names(container, arg1)) await container.deleteBlob(n);
      break;
    case 'concat': {
      const parts = [];
      for (const n of (await names(container, arg1)).sort()) {
        parts.push(await container.getBlobClient(n).downloadToBuffer());
      }
      const all = Buffer.concat(parts);
      await container.getBlockBlobClient(arg2).uploadData(all);
      break;
    }
    case 'fill': {
      await container.createIfNotExists();
      const n = Number(arg2);
      const size = Number(process.argv[6]);
      const pad = (v) => String(v).padStart(2, '0');
      let next = 0;
      const worker = async () => {
        for (let i; (i = next++) < n;) {
          const t = new Date(Date.UTC(2024, 2, 5, 10, 0, 0) + 2000 * i);
          const day = pad(t.getUTCFullYear() % 100) + pad(t.getUTCMonth() + 1) + pad(t.getUTCDate());
          const name = `${arg1}/00/${day}/${pad(t.getUTCHours())}/${day}${pad(t.getUTCHours())}` +
                       `${pad(t.getUTCMinutes())}${pad(t.getUTCSeconds())}.mp4`;
          await container.getBlockBlobClient(name).uploadData(crypto.randomBytes(size));
        }
      };
      await Promise.all(Array.from({ length: 16 }, worker));
      break;
    }
    case 'blocks': {
      const list = await container.getBlockBlobClient(arg1).getBlockList('committed');
      for (const b of list.committedBlocks) process.stdout.write(b.name + '\n');
      break;
    }
    case 'sas': {
      const cred = new StorageSharedKeyCredential(process.env.VESK_PEER_ACCOUNT,
                                                  process.env.VESK_PEER_KEY);
      const q = generateAccountSASQueryParameters({
        expiresOn: new Date(arg1),
        permissions: AccountSASPermissions.parse('r'),
        services: 'b',
        resourceTypes: 'o',
        protocol: SASProtocol.Https,
        version: '2021-08-06',
      }, cred);
      process.stdout.write(q.toString() + '\n');
      break;
    }
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

main().catch((e) => {
  process.stderr.write(`azblob_peer: ${e.message}\n`);
  process.exit(1);
});
