// Stands in for a running game in the process-scan tests. With an argument it maps that file,
// as Wine maps the program it runs. It says "ready" on standard output once set up and runs
// until its standard input closes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1) {
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) return 2;
    if (::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) return 3;
  }
  if (::write(1, "ready\n", 6) != 6) return 4;
  char c = 0;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
