// A stand-in Windows server in a temporary folder (testing/winhost/make-host),
// with the program copied beside its scripts and settings that keep
// everything on this machine.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/process.h"
#include "zarqsdk/base/json/json.h"
#include "zarqsdk/base/strings/strings.h"

namespace e2e {

// The text of a JSON object's member, "<none>" when it is missing.
template <class Value>
std::string Member(const Value& object, const char* name) {
  const auto* member = object.Find(name);
  return member ? member->text() : "<none>";
}

// The run metric of a metric request body (the JSON of a metrics.json file
// or of a metrics.log line) as "<cmd> <status> <error_sub_type>
// <error_type>", the last two empty for a success.
inline std::string RunMetricOf(const std::string& body) {
  auto doc = zarq::base::json::Parse(body);
  if (!doc || !doc->Find("metrics")) return "no metric request: " + body;
  for (const auto& metric : doc->Find("metrics")->items()) {
    if (metric.Find("metricName")->text().find("-run") == std::string::npos) continue;
    std::map<std::string, std::string> dims;
    for (const auto& d : metric.Find("dimensions")->items()) {
      dims[d.Find("Name")->text()] = d.Find("Value")->text();
    }
    return dims["cmd"] + " " + dims["status"] + " " + dims["error_sub_type"] + " " +
           dims["error_type"];
  }
  return "no run metric: " + body;
}

// Why the network sandbox (WinHost::RunInSandbox) cannot run here: it needs
// root and ip netns. Nullptr when it can.
//
//   if (const char* why = e2e::SandboxMissing()) GTEST_SKIP() << why;
inline const char* SandboxMissing() {
  if (::geteuid() != 0) return "the sandbox needs root";
  if (std::system("ip netns list >/dev/null 2>&1") != 0) return "no ip netns here";
  return nullptr;
}

class WinHost {
 public:
  explicit WinHost(const std::string& fixture, const std::string& subdir = "host") {
    root_ = std::filesystem::path(tmp_.path()) / subdir;
    const std::filesystem::path fx = std::filesystem::path(tmp_.path()) / "fixture.json";
    std::ofstream(fx) << fixture;
    auto r = RunProcess({BX_PYTHON3, BX_SOURCE_DIR "/testing/winhost/make-host", fx.string(),
                         root_.string(), "--program", BX_BAXTREL_BINARY, "--settings"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Runs the program with the host's environment (and `env` over it),
  // killed after `time_limit` when that is not zero.
  Result Run(std::vector<std::string> args,
             const std::map<std::string, std::optional<std::string>>& env = {},
             std::chrono::milliseconds time_limit = {}) const {
    return RunUnder({}, std::move(args), env, time_limit);
  }

  // Run, with the program's command line after the `wrapper` command's.
  Result RunUnder(std::vector<std::string> wrapper, std::vector<std::string> args,
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  std::chrono::milliseconds time_limit = {}) const {
    args.insert(args.begin(), (root_ / "bin" / "baxtrel").string());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    Options options{.env = {{"SystemRoot", (root_ / "Windows").string()},
                            {"LOCALAPPDATA", (root_ / "LocalAppData").string()},
                            {"HOME", tmp_.path()},
                            {"ZARQ_NODRA_METADATA_DISABLED", "true"}},
                    .time_limit = time_limit};
    for (const auto& [k, v] : env) options.env[k] = v;
    return RunProcess(args, options);
  }

  // The argument vectors one stand-in received, in order.
  std::vector<std::vector<std::string>> Calls(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line :
         zarq::base::strings::Split(ReadFile((root_ / "calls.log").string()), "\n")) {
      auto parts = zarq::base::strings::Split(line, "\x1f");
      if (!line.empty() && parts[0] == program) out.emplace_back(parts.begin() + 1, parts.end());
    }
    return out;
  }

  // Replaces the settings: the workspace, profile "default", no terminal
  // niceties, and the JSON members `extra` (",k":v... without the comma).
  void WriteSettings(const std::string& extra) const {
    std::string text = R"({"q2VTemplateVersion":"1.0","workspace":")" + workspace().string() +
                       R"(","zarqProfile":"default","disableTermNiceties":true)";
    if (!extra.empty()) text += "," + extra;
    WriteFile(settings_file().string(), text + "}");
  }

  // Runs the bash script `script` inside the network sandbox with the fake
  // (testing/sandbox/run, with virtual-host names for `bucket`), its output
  // in root()/sandbox.log; true when it ended with status 0.
  bool RunInSandbox(const std::filesystem::path& script, const std::string& bucket) const {
    const std::string cmd = std::string(BX_SOURCE_DIR "/testing/sandbox/run --bucket ") + bucket +
                            " --fake " BX_BINARY_DIR "/testing/fakezarq/fakezarq -- bash " +
                            script.string() + " >" + (root_ / "sandbox.log").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // A script's line for the sandbox that exports the host's SystemRoot and
  // LOCALAPPDATA and the sandbox's CA bundle as the program's, to which a
  // caller adds its own " NAME=value" and the new line.
  std::string SandboxExports() const {
    return "export SystemRoot=" + (root_ / "Windows").string() +
           " LOCALAPPDATA=" + (root_ / "LocalAppData").string() +
           " SSL_CERT_FILE=\"$ZARQ_CA_BUNDLE\"";
  }

  std::filesystem::path root() const { return root_; }
  std::filesystem::path home() const { return tmp_.path(); }
  std::filesystem::path workspace() const { return root_ / "workspace"; }
  std::filesystem::path settings_file() const {
    return root_ / "LocalAppData" / ".baxtrel-config" / "baxtrel.conf";
  }
  std::filesystem::path inventory_file() const {
    return root_ / "LocalAppData" / ".baxtrel-config" / "inventory.json";
  }

  // Takes the inventory of a host of one application and returns its id;
  // empty, with a failure of the test, when the host has another number.
  std::string OnlyApplicationId() const {
    auto inv = zarq::base::json::Parse(Run({"inventory"}).out);
    EXPECT_TRUE(inv) << "the inventory is not JSON";
    if (!inv) return "";
    EXPECT_EQ(inv->members().size(), 1u);
    return inv->members().size() == 1 ? inv->members().front().key : "";
  }

 private:
  TempDir tmp_;
  std::filesystem::path root_;
};

}  // namespace e2e
