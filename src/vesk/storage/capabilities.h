#pragma once

#include <string>

namespace vesk {

// How a backend's listing treats a name that is not a chunk key. "Print"
// hands the error text to the store's diagnostics, which veskcli prints on
// standard output.
enum class BadChunkName {
  kFail,                // the listing fails with the error
  kPrintAndFail,        // report the error text, then fail
  kPrintAndSkipWindow,  // report it, abandon this window, go on with the next
};

// What DeleteChunks does with keys the store refused. "Print" hands each
// refusal's line (RefusalLine) to the store's diagnostics, which veskcli
// prints on standard output.
enum class RefusedKeys {
  kLeaveOut,          // left out of the result; the call succeeds
  kPrintAndLeaveOut,  // each refusal's line reported, then left out
  kPrintAndFail,      // each refusal's line reported, then one joined failure
};

// What a store can do and where it differs from the others, as it states
// it itself (Iface::Capabilities): callers that must treat stores apart ask
// this rather than the store's type, and the conformance suite holds every
// store to what it states here. A plain value; the same for every call on
// one store.
struct StoreCapabilities {
  // MergeChunks is offered; otherwise it fails with ErrNotImplemented.
  bool merges = false;
  // The most chunks one compound of MergeChunks joins (0: no merges).
  int merge_group = 0;
  // What DeleteChunks does with keys the store refused to delete.
  RefusedKeys refused_keys = RefusedKeys::kLeaveOut;
  // What a chunk listing (ListChunks, DeleteChunks) does with a name that is
  // no chunk key.
  BadChunkName bad_chunk_name = BadChunkName::kFail;
  // ListObjects takes a name mask ("*" a wildcard) and reports objects
  // only; otherwise it matches a plain substring and reports directories
  // too.
  bool mask_listing = true;
  // Rmrf refuses a folder that is empty after trimming "/"; otherwise such
  // a folder removes everything in the bucket.
  bool rmrf_needs_folder = true;
  // A listing (ListChunks, ListObjects, DeleteChunks) in a bucket that was
  // never made fails with kNotFound; otherwise it finds nothing (the local
  // store: a directory that is not there holds no files).
  bool missing_bucket_fails = true;
  // Non-empty: listings report file paths, this root, "/", the bucket, "/"
  // and the key; empty: they report keys.
  std::string listing_root;

  // A store of keys, listed by mask, whose Rmrf refuses an empty folder:
  // the cloud stores. merge_group 0: no merges.
  static StoreCapabilities ObjectStore(int merge_group, RefusedKeys refused,
                                       BadChunkName bad_name) {
    StoreCapabilities c;
    c.merges = merge_group > 0;
    c.merge_group = merge_group;
    c.refused_keys = refused;
    c.bad_chunk_name = bad_name;
    return c;
  }

  // The name under which a listing of this store reports `key` of `bucket`.
  std::string ListedName(const std::string& bucket, const std::string& key) const {
    return listing_root.empty() ? key : listing_root + "/" + bucket + "/" + key;
  }
};

}  // namespace vesk
