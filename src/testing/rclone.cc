/*
 * Builds the settings of one rclone remote for each kind of store and runs rclone as a child
 * process with them. The Rclone* functions start nothing: they return upper-case setting names and
 * extra flags, which RunRclone turns into environment variables and arguments. RunRclone also
 * strips inherited settings, so a run depends on the remote, the arguments and the work directory
 * rather than on the user's setup.
 */
#include "testing/rclone.h"

#include <cstring>

#include <unistd.h>

#include "testing/temp_dir.h"
#include "vesk/auth/azure_signer.h"
#include "vesk/base/time.h"

extern char** environ;

namespace vesk::testing {

// The output is discarded, so success shows as an empty string, not as nullopt.
bool HaveRclone() { return CommandOutput("rclone version >/dev/null 2>&1").has_value(); }

RcloneRemote RcloneS3(const std::string& endpoint) {
  return {{{"TYPE", "s3"},
           {"PROVIDER", "Other"},
           {"ENDPOINT", endpoint},
           {"FORCE_PATH_STYLE", "true"},
           {"REGION", "us-east-1"},
           {"ACCESS_KEY_ID", "testing"},
           {"SECRET_ACCESS_KEY", "testing"},
           {"ENV_AUTH", "false"}},
          {}};
}

RcloneRemote RcloneSwift(const SwiftServer& server) {
  return {{{"TYPE", "swift"},
           {"AUTH", server.auth},
           {"USER", server.user},
           {"KEY", server.key},
           {"AUTH_VERSION", "1"}},
          {}};
}

RcloneRemote RcloneAzure(const Azurite& server) {
  // The certificate flag goes in first, so even the early return below carries it.
  RcloneRemote r{{{"TYPE", "azureblob"}}, {"--ca-cert", server.ca_file}};
  auto key = auth::NewAzureSharedKey(server.account, server.key);
  if (!key.ok()) return r;  // no SAS: rclone reports the missing credentials
  auth::AccountSasValues v;
  v.version = "2021-08-06";
  v.services = "b";
  v.resource_types = "sco";
  v.permissions = "rwdlac";
  // Valid for one day (86400 seconds) from now.
  v.expiry = FormatRFC3339(Time::FromUnix(Time::Now().Unix() + 86400));
  v.protocol = "https";
  // The signed query is appended after "?", so the endpoint must not have a query of its own.
  // rclone gets this URL and never the account key.
  r.settings["SAS_URL"] = server.endpoint + "?" + auth::EncodeQuery(auth::AccountSasQuery(*key, v));
  return r;
}

RcloneRemote RcloneGcs(const std::string& endpoint) {
  // The endpoint is the JSON API's base path; the client finds the upload
  // path from the same host.
  return {{{"TYPE", "google cloud storage"},
           {"ENDPOINT", endpoint + "/storage/v1/"},
           {"ANONYMOUS", "true"},
           {"PROJECT_NUMBER", "vesk-peer"}},
          {}};
}

RcloneRemote RcloneLocal() { return {{{"TYPE", "local"}}, {}}; }

ProcessResult RunRclone(const RcloneRemote& remote, const std::string& work,
                        const std::vector<std::string>& args) {
  const std::string config = work + "/rclone.conf";
  // An empty file named by --config keeps rclone off the user's own configuration. It is created
  // only when absent, so later runs in the same directory reuse it.
  if (access(config.c_str(), F_OK) != 0) WriteFile(config, "");
  ProcessOptions o;
  // argv[0] has to be a path, so env is started and finds rclone on PATH.
  o.argv = {"/usr/bin/env",
            "rclone",
            "--config",
            config,
            "--cache-dir",
            work + "/rclone-cache",
            "--temp-dir",
            work,
            "--ask-password=false",
            "--retries",
            "1",
            "--low-level-retries",
            "3"};
  o.argv.insert(o.argv.end(), remote.flags.begin(), remote.flags.end());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Only this remote's settings: none inherited from whoever runs the tests.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "RCLONE_", 7) == 0) {
      // nullopt removes the variable from the child; the name is the text before "=".
      o.env[std::string(*e, std::strchr(*e, '=') - *e)] = std::nullopt;
    }
  }
  // This must follow the loop above: an inherited RCLONE_CONFIG_PEER_TYPE is first marked for
  // removal and then given this remote's value. In the other order the setting would be lost.
  for (const auto& [k, v] : remote.settings) o.env["RCLONE_CONFIG_PEER_" + k] = v;
  // rclone's S3 client refuses to start with a CA bundle it does not use.
  for (const char* unset :
       {"AWS_CA_BUNDLE", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE",
        "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "GOOGLE_APPLICATION_CREDENTIALS",
        "STORAGE_EMULATOR_HOST"}) {
    o.env[unset] = std::nullopt;
  }
  // These two keep credential lookups away from the cloud metadata services.
  o.env["AWS_EC2_METADATA_DISABLED"] = "true";
  o.env["GCE_METADATA_HOST"] = "127.0.0.1:1";
  o.env["TMPDIR"] = work;
  return RunProcess(o);
}

}  // namespace vesk::testing
