// The self-extracting installer: run with no arguments in the directory that
// holds, or is to hold, the product.
#include "installer/driver.h"

int main() {
  return run_installation();
}
