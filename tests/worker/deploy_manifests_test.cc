// The Kubernetes manifests under deploy/, as `kubectl kustomize` renders them,
// checked against the worker itself: every variable they set is one that the
// worker's loaders ask for (found by asking them, not by a list kept here),
// the settings load, the secret settings come from the Secret alone, and the
// probes, ports and stop timing fit what the worker serves and does.
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/map_env.h"
#include "testing/process.h"
#include "vesk/auth/crypto.h"
#include "vesk/new.h"
#include "worker/config/config.h"
#include "worker/service/service.h"

namespace vesk::worker {
namespace {

using Json = nlohmann::json;

// The settings the worker masks when it prints its configuration.
const std::set<std::string> kSecretKeys = {"ORVANE_DB_SERVICE_PASS", "ORVANE_REDIS_SERVICE_PASS",
                                           "INFLUX_TOKEN"};

class DeployManifests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::CommandOutput("command -v kubectl >/dev/null && echo yes")) return;
    // kustomize prints YAML; python3-yaml turns the documents into one array.
    std::optional<std::string> out =
        testing::CommandOutput("kubectl kustomize " VESK_SOURCE_DIR
                               "/deploy | python3 -c 'import json, sys, yaml; "
                               "json.dump(list(yaml.safe_load_all(sys.stdin)), sys.stdout)'");
    rendered_ = new Json(out ? Json::parse(*out) : Json());
  }
  static void TearDownTestSuite() {
    delete rendered_;
    rendered_ = nullptr;
  }

  void SetUp() override {
    if (rendered_ == nullptr) GTEST_SKIP() << "kubectl is not installed";
    ASSERT_TRUE(rendered_->is_array()) << "kubectl kustomize deploy/ failed";
  }

  // Copies, so that a missing key reads as null rather than failing inside
  // the JSON library.
  static Json Object(const std::string& kind) {
    for (const Json& o : *rendered_) {
      if (o.value("kind", "") == kind) return o;
    }
    ADD_FAILURE() << "no " << kind << " rendered";
    return Json::object();
  }
  static Json Pod() { return Object("Deployment")["spec"]["template"]; }
  static Json Container() { return Pod()["spec"]["containers"][0]; }

  // The container's environment: every key of the ConfigMaps and Secrets it
  // takes whole, then its own entries (later ones win, as in a pod). `from`
  // tells every place each name is set.
  struct Env {
    std::map<std::string, std::string> values;
    std::map<std::string, std::set<std::string>> from;  // "ConfigMap", "Secret", "literal"
  };
  static Env ContainerEnv() {
    Env env;
    auto take = [&](const std::string& kind, const std::string& name, bool base64) {
      for (const Json& o : *rendered_) {
        if (o.value("kind", "") != kind || o["metadata"]["name"] != name) continue;
        const Json data = o.value("data", Json::object());
        for (const auto& [k, v] : data.items()) {
          std::optional<std::string> value =
              base64 ? auth::Base64Decode(v.get<std::string>()) : v.get<std::string>();
          EXPECT_TRUE(value.has_value()) << k;
          env.values[k] = value.value_or("");
          env.from[k].insert(kind);
        }
        return;
      }
      ADD_FAILURE() << "the container refers to a " << kind << " " << name
                    << " that is not rendered";
    };
    for (const Json& ref : Container().value("envFrom", Json::array())) {
      if (ref.contains("configMapRef")) take("ConfigMap", ref["configMapRef"]["name"], false);
      if (ref.contains("secretRef")) take("Secret", ref["secretRef"]["name"], true);
    }
    for (const Json& e : Container().value("env", Json::array())) {
      const std::string name = e["name"];
      if (e.contains("value")) {
        env.values[name] = e["value"];
        env.from[name].insert("literal");
      } else if (e.contains("valueFrom") && e["valueFrom"].contains("secretKeyRef")) {
        env.from[name].insert("Secret");
      } else {
        env.from[name].insert("other");
      }
    }
    return env;
  }

  // The container port a probe or Service names, by number or by name.
  static int ContainerPort(const Json& port) {
    if (port.is_number()) return port.get<int>();
    const Json ports = Container()["ports"];
    for (const Json& p : ports) {
      if (p.value("name", "") == port.get<std::string>()) return p["containerPort"];
    }
    ADD_FAILURE() << "no container port named " << port;
    return -1;
  }

  static Json* rendered_;
};

Json* DeployManifests::rendered_ = nullptr;

TEST_F(DeployManifests, EveryVariableIsOneTheWorkerReadsAndTheSettingsLoad) {
  const Env env = ContainerEnv();
  std::set<std::string> asked;
  const EnvLookup manifest = testing::MapEnv({env.values.begin(), env.values.end()});
  const EnvLookup recording = [&](std::string_view key) {
    asked.emplace(key);
    return manifest(key);
  };

  Result<Config> config = LoadConfig("", recording);
  ASSERT_TRUE(config.ok()) << config.status().message();
  Result<LogSettings> logs = LoadLogSettings("", recording);
  ASSERT_TRUE(logs.ok()) << logs.status().message();
  auto store = New(recording);
  ASSERT_TRUE(store.ok()) << store.status().message();

  for (const auto& [name, from] : env.from) {
    EXPECT_TRUE(asked.count(name)) << name << " is read by neither the worker nor its store";
  }
  // The worker serves on the port the pod declares, on every address.
  EXPECT_EQ(config->ServiceHost, "0.0.0.0");
  EXPECT_EQ(config->ServicePort, ContainerPort(Json("http")));
}

TEST_F(DeployManifests, SecretSettingsComeOnlyFromTheSecret) {
  const Env env = ContainerEnv();
  for (const std::string& key : kSecretKeys) {
    ASSERT_TRUE(env.from.count(key)) << key << " is not set";
    EXPECT_EQ(env.from.at(key), std::set<std::string>{"Secret"}) << key;
  }
  // The three are what the worker masks when it prints its configuration.
  Result<Config> config = LoadConfig("", testing::MapEnv({env.values.begin(), env.values.end()}));
  ASSERT_TRUE(config.ok()) << config.status().message();
  const std::string printed = PrintableConfig(*config);
  for (const std::string& key : kSecretKeys) {
    EXPECT_EQ(printed.find("\"" + env.values.at(key) + "\""), std::string::npos) << key;
  }
}

TEST_F(DeployManifests, ProbesAndScrapingReachTheWorkersRoutes) {
  Json c = Container();
  struct Case {
    const char* probe;
    const char* path;
  };
  for (const Case& k : {Case{"livenessProbe", "/livez"}, Case{"readinessProbe", "/readyz"}}) {
    SCOPED_TRACE(k.probe);
    ASSERT_TRUE(c.contains(k.probe));
    Json get = c[k.probe]["httpGet"];
    EXPECT_EQ(get["path"], k.path);
    EXPECT_EQ(ContainerPort(get["port"]), 8081);
  }
  // A readiness answer may take the worker's own 2 s for its dependencies.
  EXPECT_GT(c["readinessProbe"]["timeoutSeconds"].get<int>() * 1000,
            Service::Options{}.readiness_timeout.count());

  Json annotations = Pod()["metadata"]["annotations"];
  EXPECT_EQ(annotations["prometheus.io/scrape"], "true");
  EXPECT_EQ(annotations["prometheus.io/path"], "/metrics");
  EXPECT_EQ(annotations["prometheus.io/port"], "8081");

  Json service = Object("Service")["spec"];
  ASSERT_EQ(service["ports"].size(), 1u);
  EXPECT_EQ(ContainerPort(service["ports"][0]["targetPort"]), 8081);
}

TEST_F(DeployManifests, PodsStopInTimeAndRunConfined) {
  Json deployment = Object("Deployment")["spec"];
  EXPECT_EQ(deployment["replicas"], 2);
  Json pod = Pod()["spec"];
  Json c = Container();

  // Endpoints drain during the preStop pause; then SIGTERM, and the worker's
  // own stop deadline must end before the grace period does.
  Json command = c["lifecycle"]["preStop"]["exec"]["command"];
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], "sleep");
  const int pause = std::atoi(command[1].get<std::string>().c_str());
  EXPECT_GT(pause, 0);
  const auto deadline_s =
      std::chrono::duration_cast<std::chrono::seconds>(Service::Options{}.stop_deadline);
  EXPECT_GT(pod["terminationGracePeriodSeconds"].get<int>(), pause + deadline_s.count());

  for (const char* kind : {"requests", "limits"}) {
    for (const char* what : {"cpu", "memory"}) {
      EXPECT_TRUE(c["resources"][kind].contains(what)) << kind << " " << what;
    }
  }
  EXPECT_EQ(pod["securityContext"]["runAsNonRoot"], true);
  EXPECT_NE(pod["securityContext"].value("runAsUser", 0), 0);
  EXPECT_EQ(c["securityContext"]["readOnlyRootFilesystem"], true);
  EXPECT_EQ(c["securityContext"]["allowPrivilegeEscalation"], false);
  // The one writable place is an emptyDir on /tmp.
  std::string tmp_volume;
  for (const Json& m : c["volumeMounts"]) {
    if (m["mountPath"] == "/tmp") tmp_volume = m["name"];
  }
  ASSERT_FALSE(tmp_volume.empty());
  bool empty_dir = false;
  for (const Json& v : pod["volumes"]) {
    if (v["name"] == tmp_volume) empty_dir = v.contains("emptyDir");
  }
  EXPECT_TRUE(empty_dir);
}

TEST_F(DeployManifests, ServiceBudgetAndAutoscalerTargetTheWorkerPods) {
  Json labels = Pod()["metadata"]["labels"];
  auto selects_pods = [&](const Json& selector) {
    if (!selector.is_object() || selector.empty()) return false;
    for (const auto& [k, v] : selector.items()) {
      if (!labels.contains(k) || labels[k] != v) return false;
    }
    return true;
  };
  EXPECT_TRUE(selects_pods(Object("Deployment")["spec"]["selector"]["matchLabels"]));
  EXPECT_TRUE(selects_pods(Object("Service")["spec"]["selector"]));
  Json pdb = Object("PodDisruptionBudget")["spec"];
  EXPECT_TRUE(selects_pods(pdb["selector"]["matchLabels"]));
  // With two replicas, at most one may be taken away at a time.
  EXPECT_TRUE(pdb.value("maxUnavailable", 0) == 1 || pdb.value("minAvailable", 0) >= 1);

  Json hpa = Object("HorizontalPodAutoscaler")["spec"];
  EXPECT_EQ(hpa["scaleTargetRef"]["kind"], "Deployment");
  EXPECT_EQ(hpa["scaleTargetRef"]["name"], Object("Deployment")["metadata"]["name"]);
  EXPECT_GE(hpa["minReplicas"].get<int>(), 2);
  EXPECT_GT(hpa["maxReplicas"].get<int>(), hpa["minReplicas"].get<int>());
  ASSERT_FALSE(hpa["metrics"].empty());
  EXPECT_EQ(hpa["metrics"][0]["resource"]["name"], "cpu");
}

}  // namespace
}  // namespace vesk::worker
