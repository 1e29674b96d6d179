#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "mongo/lingering.h"

// gtest's own main, with the program's way out: a ping that connect stopped
// waiting for may still be inside the client library, which cleans itself up
// as it is unloaded at exit and would be freed under that thread.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  if (kelvane::mongo::anyLingering()) {
    std::cout.flush();
    std::cerr.flush();
    (void)std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
