/*
 * Passes the arguments to run_application and exits with its result.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return norvelle::app::run_application(argc, argv); }
