// The function-runtime context: values of the function runtime's
// environment, read once when the program starts (nothing uses them).
//
// Thread-safety: the values are written before main and only read after.
#pragma once

#include <cstdint>
#include <string>

namespace zarq::service::fuviocontext {

struct Values {
  std::string LogGroupName;     // ZARQ_FUVIO_LOG_GROUP_NAME
  std::string LogStreamName;    // ZARQ_FUVIO_LOG_STREAM_NAME
  std::string FunctionName;     // ZARQ_FUVIO_FUNCTION_NAME
  int64_t MemoryLimitInMB = 0;  // ZARQ_FUVIO_FUNCTION_MEMORY_SIZE; 0 unless a decimal integer
  std::string FunctionVersion;  // ZARQ_FUVIO_FUNCTION_VERSION
};

// The values as read at start-up.
const Values& StartupValues();
// Reads them from the environment now.
Values Read();

}  // namespace zarq::service::fuviocontext
