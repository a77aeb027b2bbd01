// rastertokorvane: CUPS raster to device data for Korvane printers.
#include "filter/jobloop.h"

int main(int argc, char *argv[]) {
  return FilterMain(argc, argv);
}
