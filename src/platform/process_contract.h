// What the launcher and the process handle are held to on every platform,
// as one table of cases compiled into the test program of each
// implementation (POSIX here, Windows under wine). Each program says in
// Children which programs play the parts the cases need and how its
// platform words the ends they see.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace kestrelon::platform::contract {

struct Children {
  // Runs until it is ended.
  LaunchOptions sleeper;
  // Ends by itself after a fifth of a second with exit code 5.
  LaunchOptions endsWithFive;
  // Ends at once with exit code 0.
  LaunchOptions quick;
  // How the status of a child ended by Terminate, and by Kill, reads.
  std::string terminated;
  std::string killed;
  // What a program file's name ends with ("" or ".exe").
  std::string exeSuffix;
  // Writes into `dir` a file that is marked as a program but is none; its path.
  std::string (*garbage)(const kestrelon::testing::TempDir& dir);
  // The system's own words after "exec PROGRAM: " and "chdir DIR: " are
  // checked where they are stable (POSIX's strerror texts); Windows' differ
  // between versions.
  bool exactSystemTexts;
};
Children ThisPlatform();  // each test program's

// Launches, or fails the test and hands back no process.
inline Process MustLaunch(const LaunchOptions& options) {
  auto p = Launch(options);
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? std::move(*p) : Process();
}

}  // namespace kestrelon::platform::contract
