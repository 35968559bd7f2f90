// Preloaded into Azurite for the tests (NODE_OPTIONS=--require): its
// periodic garbage collection of unreferenced extents (every 10 minutes)
// blocks every request for minutes once a test run has written a few
// thousand blobs into its in-memory store. A test server lives for one run,
// so its garbage is never collected.
'use strict';
const path = require('path');
const gc = path.join(process.env.VESK_AZURITE_DIR, 'node_modules', 'azurite', 'dist', 'src',
                     'blob', 'gc', 'BlobGCManager.js');
require(gc).default.prototype.markSweep = async function markSweep() {};
