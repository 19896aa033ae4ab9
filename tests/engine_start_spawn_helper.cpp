// Starts "sleep 60" as a child, prints its process id and ends at once, without ending the
// child: the child must end with this program all the same.
#include <unistd.h>

#include <cstdio>

#include "platform/process/child.h"

int main() {
  auto child = platform::process::Child::spawn({.program = "sleep", .args = {"60"}});
  if (!child) {
    std::fprintf(stderr, "%s\n", child.message().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  ::_exit(0);
}
