#include "cli/cli.h"

int main(int argc, char** argv) { return vendrel::cli::Main(argc, argv); }
