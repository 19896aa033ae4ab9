// The program's entry.
#pragma once

namespace tarnwick {

int program_main(int argc, char** argv);

}  // namespace tarnwick
