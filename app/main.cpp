#include "app/process.h"

int main(int argc, char** argv) { kormix::app::run_process(argc, argv); }
