#include <iostream>
#include <string>
#include <vector>

#include "cmd/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kelvane::cmd::Console console{std::cin, std::cout, std::cerr};
  const kelvane::Status status = kelvane::cmd::Execute(KELVANE_VERSION, args, console);
  std::cout.flush();
  if (!status) {
    std::cerr << "error: " << status.error().text() << '\n';
    return 1;
  }
  return 0;
}
