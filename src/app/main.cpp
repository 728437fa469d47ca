/*
 * Hands the command line to Run, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) { return kvr::app::Run(argc, argv); }
