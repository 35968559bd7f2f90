#pragma once

namespace vesk {

// Library start: seeds the shared generator from the clock and copies the
// S3 key settings STORAGE_MEDIA_S3_ACCESSKEY / STORAGE_MEDIA_S3_SECRETKEY into
// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (unconditionally: an unset source
// leaves the target empty). Call once, first thing in main, before any thread
// starts.
void LibraryInit();

}  // namespace vesk
