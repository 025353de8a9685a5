/*
 * Hands the arguments after the program name to runClient, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/client_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvane::runClient(args);
}
