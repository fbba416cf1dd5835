// Preloaded into the client and so into every process it starts: the web
// view's own process stops itself as it starts, as a hung one would, so the
// page never loads. Every other process runs on as usual.
#include <signal.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void StallWebProcess() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  const char* name = strrchr(exe, '/');
  if (strcmp(name ? name + 1 : exe, "WebKitWebProcess") == 0) raise(SIGSTOP);
}
