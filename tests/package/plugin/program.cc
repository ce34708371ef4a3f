// A program that links the plugins' code and the SDK:
//
//   kvarn_program ENDPOINT BUCKET KEY BODY
//
// does what one plugin does, with the same output and status.
#include <cstdio>

extern "C" int kvarn_plugin_put_list(const char* endpoint, const char* bucket, const char* key,
                                     const char* body, void (*line)(const char*),
                                     void (*error)(const char*));

namespace {

void Line(const char* text) { std::printf("%s\n", text); }
void Error(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kvarn_program ENDPOINT BUCKET KEY BODY\n");
    return 2;
  }
  return kvarn_plugin_put_list(argv[1], argv[2], argv[3], argv[4], Line, Error);
}
