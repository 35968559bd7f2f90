#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/azurite.h"
#include "testing/process.h"
#include "testing/swift_fixture.h"

namespace vesk::testing {

// rclone, a widely used client of every store the system runs on, written
// without any of this project's code: a peer that reads what vesk wrote and
// writes what vesk reads. It runs as a program with one remote, "peer:",
// configured only through its environment; no user configuration is read,
// and its cache and temporary files stay in the caller's directory.
struct RcloneRemote {
  // The remote's settings, RCLONE_CONFIG_PEER_<KEY> without the prefix
  // ({"TYPE", "s3"}, ...).
  std::map<std::string, std::string> settings;
  // Flags for every run (--ca-cert FILE).
  std::vector<std::string> flags;
};

// True when an rclone program is on PATH.
bool HaveRclone();

// The moto server (S3, and the S3 side of MinIO and OSS): path-style
// addressing, the test keys.
RcloneRemote RcloneS3(const std::string& endpoint);
// The Swift cluster, v1 authentication.
RcloneRemote RcloneSwift(const SwiftServer& server);
// Azurite through an account SAS (read, write, delete, list, add, create;
// service, container and object) made with the account's key; its
// certificate trusted.
RcloneRemote RcloneAzure(const Azurite& server);
// The fake Cloud Storage server: its JSON API as the endpoint, anonymous.
RcloneRemote RcloneGcs(const std::string& endpoint);
// Local files (paths after "peer:" are directories of this machine).
RcloneRemote RcloneLocal();

// Runs rclone with `args` against `remote`; `work` (an existing directory)
// holds its configuration file, cache and temporary files.
ProcessResult RunRclone(const RcloneRemote& remote, const std::string& work,
                        const std::vector<std::string>& args);

}  // namespace vesk::testing
