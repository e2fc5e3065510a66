/*
 * Passes the command line to the application entry point and returns its status.
 */
#include "app/command_line.h"

int main(int argc, char** argv) { return kavro::app::Main(argc, argv); }
