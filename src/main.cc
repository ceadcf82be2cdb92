/*
 * Hands the command line to qos::cli::Main, whose return value becomes the exit status.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return qos::cli::Main(argc, argv); }
