// Linked into the server's executables in the coverage build only. The server ends with
// std::_Exit, which skips the exit handlers, and with them the one that writes the coverage
// counts: the black-box tests' runs of the server would count for nothing. This _Exit, found
// before the C library's, writes the counts first.

#include <sys/syscall.h>
#include <unistd.h>

extern "C" void __gcov_dump();

extern "C" [[noreturn]] void _Exit(int status) noexcept {
  __gcov_dump();
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
