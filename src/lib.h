// The program's entry (src/lib/entry_main.cpp): one instance per user, the frame built and run
// on the main thread.
#pragma once

namespace tarnwick {

int program_main(int argc, char** argv);

}  // namespace tarnwick
