#include "src/lib.h"

#include <cstdio>

namespace tarnwick {

int program_main(int, char**) {
  std::puts("Tarnwick 1.1.8");
  return 0;
}

}  // namespace tarnwick
