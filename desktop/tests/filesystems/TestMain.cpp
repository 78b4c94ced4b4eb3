// Test entry of the file-system tests. No Qt application: the moves need none,
// and the tests start this same program as a mover that they kill midway
// ("--move SOURCE TARGET", exit status 0 when the move succeeded).
#include "FileMoveUnit.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--move") == 0)
    return MoveFileNoReplace(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3])) ? 0 : 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
