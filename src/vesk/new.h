#pragma once

#include <memory>

#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"

namespace vesk {

// Builds the backend named by STORAGE_MEDIA_TYPE (read through `env`),
// handing it `options` (a program gives its diagnostics sink there). The
// one place that knows every store; nothing below it includes this header.
Result<std::unique_ptr<Iface>> New(const EnvLookup& env = ProcessEnv(),
                                   const StoreOptions& options = {});

}  // namespace vesk
