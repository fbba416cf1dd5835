// A small stand-in engine for the supervisor's tests. Started as
// `<name> run -c <file>` (or `stdin`), it prints its command line and working directory
// to standard output and a line to standard error, then follows the words in
// <file>:
//   ignore-term   SIGTERM is ignored
//   termfile F    SIGTERM is ignored but creates the file F
//   piddir DIR    its pid is announced as the file DIR/<pid> (after the above)
//   after MS      wait MS milliseconds before exiting (default: no wait)
//   exit N        exit with code N (default: run until killed)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {
const char* g_termfile = nullptr;
void NoteTerm(int) {
  const int fd = ::open(g_termfile, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") {
    std::cerr << "usage: engine run -c FILE\n";
    return 64;
  }
  std::cout << "engine stdout args=" << argv[1] << " " << argv[2] << " " << argv[3]
            << " cwd=" << std::filesystem::current_path().string() << std::endl;
  std::cerr << "engine stderr" << std::endl;

  // "stdin" names no file, as for the real engine: the words come on
  // standard input.
  std::ifstream file;
  if (std::string(argv[3]) != "stdin") file.open(argv[3]);
  std::istream& config = std::string(argv[3]) == "stdin" ? std::cin : file;
  std::string word, piddir, termfile;
  long after_ms = 0;
  int exit_code = -1;
  while (config >> word) {
    if (word == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (word == "termfile") {
      config >> termfile;
      g_termfile = termfile.c_str();
      ::signal(SIGTERM, NoteTerm);
    } else if (word == "piddir") {
      config >> piddir;
    } else if (word == "after") {
      config >> after_ms;
    } else if (word == "exit") {
      config >> exit_code;
    }
  }
  if (!piddir.empty()) {
    std::string pid = std::to_string(::getpid());
    std::string tmp = piddir + "/." + pid;
    std::ofstream(tmp) << pid;
    std::filesystem::rename(tmp, piddir + "/" + pid);
  }
  if (exit_code < 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
  return exit_code;
}
