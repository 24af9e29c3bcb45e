// glentaro: the nightly account-expiration run of the host BBS.
#include "run/run_driver.h"

int main(int argc, char** argv) { run::RunMain(argc, argv); }
