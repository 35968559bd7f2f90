/*
 * Opens libcurl at run time and fills a table of function pointers that callers use in place of
 * linked symbols. Load runs LoadOnce on first use and keeps its outcome, success or failure, for
 * later calls.
 */
#include "vesk/http/curl_api.h"

#include <string>
#include <type_traits>

#include <dlfcn.h>

namespace vesk::http::curl {
namespace {

Result<const Api*> LoadOnce() {
  // RTLD_NOW: a libcurl without one of the functions fails here, once,
  // rather than in the middle of a transfer.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Status(StatusCode::kUnavailable,
                  std::string("libcurl cannot be loaded: ") + (why ? why : "unknown error"));
  }
  // Static because the returned pointer must outlive this call.
  static Api api;
  std::string missing;
  // Casts each symbol to the type of the slot it fills, so the name given must match the slot.
  // Missing names are collected rather than stopping at the first, so one message lists them all.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (fn == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
  };
  bind(api.global_init, "curl_global_init");
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_reset, "curl_easy_reset");
  bind(api.easy_pause, "curl_easy_pause");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.multi_init, "curl_multi_init");
  bind(api.multi_cleanup, "curl_multi_cleanup");
  bind(api.multi_add_handle, "curl_multi_add_handle");
  bind(api.multi_remove_handle, "curl_multi_remove_handle");
  bind(api.multi_perform, "curl_multi_perform");
  bind(api.multi_poll, "curl_multi_poll");
  bind(api.multi_info_read, "curl_multi_info_read");
  bind(api.multi_strerror, "curl_multi_strerror");
  bind(api.share_init, "curl_share_init");
  bind(api.share_cleanup, "curl_share_cleanup");
  bind(api.share_setopt, "curl_share_setopt");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) {
    return Status(StatusCode::kUnavailable,
                  "libcurl lacks functions the transport needs: " + missing);
  }
  // Done before the table is handed out, so no caller can reach another libcurl function ahead of
  // the global initialisation.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Status(StatusCode::kUnavailable, "libcurl failed to initialise");
  }
  return &api;
}

}  // namespace

// The language runs a static local's initialiser once even when threads arrive together; the
// others wait for it. A failed load is not retried.
const Result<const Api*>& Load() {
  // The library stays loaded for the life of the process.
  static const Result<const Api*> api = LoadOnce();
  return api;
}

}  // namespace vesk::http::curl
