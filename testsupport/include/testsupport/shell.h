#pragma once
// Runs a shell command line for a test (OpenSSL's tools on the material under test) and gives
// back what it wrote on stdout and stderr.
//
//   int st = -1;
//   std::string out = zrs::testsupport::ShellOutput("openssl req -in r.pem -noout -verify", &st);
//   EXPECT_EQ(st, 0) << out;
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace zrs::testsupport {

// `exitCode` receives the command's exit code, or -1 when it did not run or did not exit.
inline std::string ShellOutput(const std::string& cmd, int* exitCode = nullptr) {
  std::string out;
  FILE* p = popen(("(" + cmd + ") 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = p ? pclose(p) : -1;
  if (exitCode) *exitCode = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace zrs::testsupport
