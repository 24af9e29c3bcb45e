// glentcfg, the rule editor: chooses what the expiration run does to expired users of each
// access definition and where it posts its report, and saves the rules in GLENTARO.CFG.
#include "editor/editor_driver.h"

int main(int argc, char** argv) { editor::RunEditor(argc, argv); }
