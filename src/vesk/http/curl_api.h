#pragma once

// libcurl, loaded when the first transport is made rather than when the
// program starts: a program that never talks to a cloud store (veskcli on a
// local store) does not pay for mapping libcurl and the ~30 libraries it
// pulls in, which cost more than the whole of a listing's other start-up.
// Only the transport includes this header.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "vesk/base/status.h"

namespace vesk::http::curl {

// The libcurl functions the transport calls.
struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// libcurl's shared library (soname libcurl.so.4) loaded once for the
// process, with curl_global_init done; or why it could not be. Safe for
// concurrent use.
const Result<const Api*>& Load();

}  // namespace vesk::http::curl
