// commandtokorvane: CUPS command files to device jobs for Korvane printers.
#include "cmdfilter/command.h"

int main(int argc, char *argv[]) {
  return CommandFilterMain(argc, argv);
}
