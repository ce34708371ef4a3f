// The usage block at the top of upload.h compiles as written: the test
// takes the block's lines out of the header, puts them in the body of a
// function with the names it uses (client, path) and compiles that with the
// build's compiler and the SDK's include folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zarq::service::kvarn::kvarnmanager {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first block of lines indented in the header's opening comment
// ("//   code"), without the comment marks.
std::string UsageBlock(const std::string& header) {
  std::istringstream in(header);
  std::string line, block;
  while (std::getline(in, line) && line.starts_with("//")) {
    if (line.starts_with("//   ")) {
      block += line.substr(2) + "\n";
    } else if (!block.empty()) {
      break;
    }
  }
  return block;
}

TEST(UploadUsageTest, HeaderUsageBlockCompiles) {
  const std::filesystem::path dir =
      std::filesystem::path(BX_SOURCE_DIR) / "zarqsdk/service/kvarn/kvarnmanager";
  const std::string block = UsageBlock(ReadFile(dir / "upload.h"));
  ASSERT_NE(block, "");
  const std::filesystem::path out =
      std::filesystem::path(BX_BINARY_DIR) / "zarqsdk/service/kvarn/kvarnmanager/usage_sample";
  std::filesystem::create_directories(out);
  std::ofstream(out / "upload_usage.cc")
      << "#include <memory>\n#include <string>\n\n"
         "#include \"zarqsdk/service/kvarn/kvarnmanager/upload.h\"\n\n"
         "namespace kvarnmanager = zarq::service::kvarn::kvarnmanager;\n\n"
         "zarq::base::Error Sample(std::shared_ptr<zarq::service::kvarn::kvarniface::KvarnAPI> "
         "client,\n                         const std::string& path) {\n"
      << block << "  return nullptr;\n}\n";
  const std::string cmd =
      "'" BX_CXX "' -std=c++23 -fsyntax-only -Wall -Wextra -Werror " BX_SDK_INCLUDES " '" +
      (out / "upload_usage.cc").string() + "' >'" + (out / "compile.log").string() + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << "\n"
                                         << ReadFile(out / "compile.log") << "\n"
                                         << block;
}

}  // namespace
}  // namespace zarq::service::kvarn::kvarnmanager
