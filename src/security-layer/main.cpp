/*
 * Passes the arguments to `layer::main` and exits with its result.
 */
#include "security-layer/container/router.h"

int main(int argc, char** argv) {
  return layer::main(argc, argv);
}
