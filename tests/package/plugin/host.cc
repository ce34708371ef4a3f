// Loads plugins with dlopen and calls the entry point of each in turn:
//
//   plugin_host [--local|--global] ENDPOINT BUCKET KEY BODY PLUGIN...
//
// Every plugin is loaded before the first is called, with RTLD_LOCAL (the
// default) or RTLD_GLOBAL. Prints the lines the plugins give on
// standard output, their failures on standard error; exits with the first
// failing plugin's status, 0 when none fails (3 when one does not load).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void Line(const char* text) { std::printf("%s\n", text); }
void Error(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int main(int argc, char** argv) {
  int flags = RTLD_NOW | RTLD_LOCAL;
  if (argc > 1 && (std::strcmp(argv[1], "--local") == 0 || std::strcmp(argv[1], "--global") == 0)) {
    if (argv[1][2] == 'g') flags = RTLD_NOW | RTLD_GLOBAL;
    --argc;
    ++argv;
  }
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: plugin_host [--local|--global] ENDPOINT BUCKET KEY BODY PLUGIN...\n");
    return 2;
  }
  using Entry = int (*)(const char*, const char*, const char*, const char*, void (*)(const char*),
                        void (*)(const char*));
  std::vector<void*> plugins;
  std::vector<Entry> entries;
  for (int i = 5; i < argc; ++i) {
    void* plugin = dlopen(argv[i], flags);
    if (!plugin) {
      std::fprintf(stderr, "dlopen: %s\n", dlerror());
      return 3;
    }
    auto entry = reinterpret_cast<Entry>(dlsym(plugin, "kvarn_plugin_put_list"));
    if (!entry) {
      std::fprintf(stderr, "dlsym: %s\n", dlerror());
      return 3;
    }
    plugins.push_back(plugin);
    entries.push_back(entry);
  }
  int status = 0;
  for (Entry entry : entries) {
    const int s = entry(argv[1], argv[2], argv[3], argv[4], Line, Error);
    if (status == 0) status = s;
  }
  for (void* plugin : plugins) dlclose(plugin);
  return status;
}
