/*
 * Fills a Values record from environment variables: Read does so afresh on each call, while
 * StartupValues returns the record that static initialisation made with the same Read.
 */
#include "zarqsdk/service/fuviocontext/fuviocontext.h"

#include <charconv>
#include <cstdlib>

namespace zarq::service::fuviocontext {
namespace {

// An unset variable gives a null pointer, which must not reach std::string, so it becomes "".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Read during static initialisation, before the command line is read.
const Values kStartup = Read();

}  // namespace

Values Read() {
  Values v{.LogGroupName = Env("ZARQ_FUVIO_LOG_GROUP_NAME"),
           .LogStreamName = Env("ZARQ_FUVIO_LOG_STREAM_NAME"),
           .FunctionName = Env("ZARQ_FUVIO_FUNCTION_NAME"),
           .FunctionVersion = Env("ZARQ_FUVIO_FUNCTION_VERSION")};
  const std::string mem = Env("ZARQ_FUVIO_FUNCTION_MEMORY_SIZE");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(mem.data(), mem.data() + mem.size(), n);
  // The end check refuses trailing text: "512MB" parses as 512 but stops at the M, so the limit
  // stays 0. An overflow is reported in ec.
  if (!mem.empty() && ec == std::errc() && end == mem.data() + mem.size()) v.MemoryLimitInMB = n;
  return v;
}

const Values& StartupValues() { return kStartup; }

}  // namespace zarq::service::fuviocontext
