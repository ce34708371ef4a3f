// Loads a plugin with dlopen and calls its entry point:
//
//   plugin_host PLUGIN ENDPOINT BUCKET KEY BODY
//
// Prints the lines the plugin gives on standard output, its failure on
// standard error; exits with the plugin's status (3 when it does not load).
#include <dlfcn.h>

#include <cstdio>

namespace {

void Line(const char* text) { std::printf("%s\n", text); }
void Error(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: plugin_host PLUGIN ENDPOINT BUCKET KEY BODY\n");
    return 2;
  }
  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  using Entry = int (*)(const char*, const char*, const char*, const char*, void (*)(const char*),
                        void (*)(const char*));
  auto entry = reinterpret_cast<Entry>(dlsym(plugin, "kvarn_plugin_put_list"));
  if (!entry) {
    std::fprintf(stderr, "dlsym: %s\n", dlerror());
    return 3;
  }
  const int status = entry(argv[2], argv[3], argv[4], argv[5], Line, Error);
  dlclose(plugin);
  return status;
}
