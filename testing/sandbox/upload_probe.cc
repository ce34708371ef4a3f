// Runs inside the network sandbox: uploads one local file to Kvarn with the
// application's upload helper, through the cloud session of the profile
// helper over the built-in endpoints, and prints the outcome:
//
//   location <the object's location>
//   error <catalogue entry name>: <text>
//
//   upload_probe PROFILE BUCKET KEY FILE [KMS-KEY]
//
// Exits 1 after an error line, 2 on bad arguments.
#include <cstdio>
#include <string>

#include "baxtrel/utils/errors/errors.h"
#include "baxtrel/utils/zarqutils/kvarn/kvarn.h"
#include "baxtrel/utils/zarqutils/zarqprofile/zarqprofile.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: upload_probe PROFILE BUCKET KEY FILE [KMS-KEY]\n");
    return 2;
  }
  using namespace baxtrel::zarqutils;
  auto report = [](const zarq::base::Error& err) {
    auto e = std::dynamic_pointer_cast<const baxtrel::errors::Err>(err);
    std::printf("error %s: %s\n", e ? e->Name().c_str() : "-", zarq::base::ErrorText(err).c_str());
    return 1;
  };
  zarqprofile::profileHelper profiles;
  auto session = profiles.CreateSess(zarq::Background(), argv[1]);
  if (!session) return report(session.error());
  kvarn::kvarn helper(std::make_shared<kvarn::clientGenImpl>(*session));
  auto location =
      helper.Upload(zarq::Background(), argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "");
  if (!location) return report(location.error());
  std::printf("location %s\n", location->c_str());
  return 0;
}
