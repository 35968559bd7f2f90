#pragma once

#include <memory>
#include <set>
#include <string>

#include "vesk/http/transport.h"

namespace vesk::testing {

// Passes requests on to a real S3-style server, except that the keys named
// in `refused` are taken out of every multi-object delete (POST ?delete)
// before it goes and reported back as refused (<Error> entries with code
// AccessDenied), as a server does for keys the caller may not delete; a
// DELETE of one refused key (stores that delete blob by blob) is answered
// 403 AuthorizationPermissionMismatch in the stores' common <Error> form and
// x-ms-error-code. The refused objects therefore stay. Safe for concurrent
// use.
class RefusingTransport final : public http::Transport {
 public:
  RefusingTransport(std::shared_ptr<http::Transport> inner, std::set<std::string> refused)
      : inner_(std::move(inner)), refused_(std::move(refused)) {}

  Result<http::Response> Send(const http::Request& req) override;

 private:
  std::shared_ptr<http::Transport> inner_;
  const std::set<std::string> refused_;
};

}  // namespace vesk::testing
